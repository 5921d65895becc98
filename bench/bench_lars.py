"""Lars and min_pos: the native callables against the plain numpy versions, interleaved.

The numpy versions are those the tests hold the callables to (tests/reference.py): the routine
step by step with numpy.dot and numpy.linalg.pinv. Lars runs on X = S D' with S'S = DIAG, a large
sample and a limit it never reaches, so every one of the m steps runs; min_pos searches a 100 x 2
table of candidate step lengths, copied before every call in both arms since it writes into it.
Targets: Lars at least 25x faster than numpy at m = 27, 10x at m = 100 and 8x at m = 200 (the
native path grows as m^3 like numpy's, so its lead must hold at large m); min_pos at least 5x.
numpy's BLAS runs on one thread, like the native engine: on a shared machine its idle threads
otherwise wait for cores and inflate the baseline many times over at m = 100.

Run with `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_lars.py`.
"""

import os
import statistics
import sys
import time
import types
import warnings

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

sys.modules.setdefault("config", types.ModuleType("config"))
import Kelvane  # noqa: E402  (needs config first)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from reference import np_lars, np_min_pos  # noqa: E402

# m, rounds, native calls and numpy calls per round.
LARS_SIZES = [(27, 15, 40, 2), (100, 5, 4, 1), (200, 3, 4, 1)]
TARGETS = {27: 25, 100: 10, 200: 8}


def lars_problem(m, seed=0):
    rng = np.random.default_rng(seed)
    d, _ = np.linalg.qr(rng.normal(size=(m, m)))
    lam = np.sort(rng.uniform(0.1, 10.0, size=m))[::-1]
    q, _ = np.linalg.qr(rng.normal(size=(2 * m, m)))
    x = (q * np.sqrt(lam)) @ d.T
    return x, 100 * rng.normal(size=m), d, np.diag(lam), 0, 1e-9, 0


def per_call(func, calls):
    start = time.perf_counter()
    for _ in range(calls):
        func()
    return (time.perf_counter() - start) / calls


def compare(ours, theirs, rounds, our_calls, their_calls):
    """Median over interleaved rounds of the numpy time per call over ours."""
    ours(), theirs()
    ratios = []
    for _ in range(rounds):
        mine = per_call(ours, our_calls)
        base = per_call(theirs, their_calls)
        ratios.append(base / mine)
    return statistics.median(ratios)


def main():
    warnings.simplefilter("ignore", RuntimeWarning)
    for m, rounds, our_calls, their_calls in LARS_SIZES:
        args = lars_problem(m)
        beta, mse = Kelvane.Lars(*args)
        assert beta.shape == (m + 1, m) and len(mse) == m
        ratio = compare(
            lambda: Kelvane.Lars(*args), lambda: np_lars(*args), rounds, our_calls, their_calls
        )
        print(f"Lars m = {m} ({m} steps): {ratio:.1f}x faster than numpy (target {TARGETS[m]}x)")

    table = np.random.default_rng(1).normal(size=(100, 2))
    ratio = compare(
        lambda: Kelvane.min_pos(table.copy()),
        lambda: np_min_pos(table.copy()),
        rounds=15,
        our_calls=20000,
        their_calls=2000,
    )
    print(f"min_pos 100 x 2: {ratio:.1f}x faster than numpy (target 5x)")


if __name__ == "__main__":
    main()
