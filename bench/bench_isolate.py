"""Isolation of a month's alarmed samples: diagnosis.isolate's one native call against the loop
it ran before, one Kelvane.Lars call per sample (a substituted Lars still takes that road).

The model is trained on the bundled plant data's normal period (27 tags); the month is 8640
samples of that plant's data with faults injected, every one of them above the SPE alarm limit:
a bias on one sensor, a drift on another, two sensors biased together. Both roads run in
interleaved rounds on the same rows, and agree to the bit; the figure is the median over rounds
of the per-sample road's time over the batch's. Target: at least 10x.

Run with `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_isolate.py`.
"""

import importlib
import os
import statistics
import sys
import time
import types
from pathlib import Path

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np

sys.modules.setdefault("config", types.ModuleType("config"))
import Kelvane  # noqa: E402  (needs config first)

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))
from records import PLANT_DATA, model_of, plant_record  # noqa: E402

from kelvane_tools import diagnosis, train  # noqa: E402

SAMPLES = 8640
ROUNDS = 7
TARGET = 10


def alarmed_month():
    """(model, Z, limit): SAMPLES standardised samples, all SPE-alarmed."""
    model = model_of(plant_record())
    plant = train.read_samples(PLANT_DATA).to_numpy(float)
    std = np.asarray(model["Train_X_std"], float)
    X = np.resize(plant, (2 * SAMPLES, plant.shape[1]))
    quarter = len(X) // 4
    X[:quarter, 5] += 6 * std[5]
    X[quarter : 2 * quarter, 11] -= np.linspace(3, 10, quarter) * std[11]
    X[2 * quarter : 3 * quarter, [2, 20]] += 4 * std[[2, 20]]
    X[3 * quarter :, 17] += 5 * std[17]
    Z = diagnosis.standardise(model, X.T.tolist())
    table, _ = diagnosis.limits(model)
    limit = table["SPE"]["0.99"]
    Z = Z[diagnosis.spe_of(model, Z) > limit]
    assert len(Z) >= SAMPLES, len(Z)
    # Every fault in the month, in its order of the plant's time.
    return model, np.ascontiguousarray(Z[np.linspace(0, len(Z) - 1, SAMPLES).astype(int)]), limit


def per_sample_isolate(model, Z, limit):
    """The loop diagnosis.isolate ran before: one Kelvane.Lars call per sample."""
    C = diagnosis.residual_projector(model)
    identity = np.eye(C.shape[0])
    out = np.full((len(Z), C.shape[0]), np.nan)
    for i, z in enumerate(np.asarray(Z, float)):
        if not np.isfinite(z).all():
            continue
        try:
            beta, _ = Kelvane.Lars(C, np.ascontiguousarray(z), identity, C, 0, float(limit), 0)
        except (ValueError, IndexError, np.linalg.LinAlgError):
            continue
        out[i] = beta[-1]
    return out


def timed(func):
    start = time.perf_counter()
    func()
    return time.perf_counter() - start


def main():
    model, Z, limit = alarmed_month()
    per_sample = lambda: per_sample_isolate(model, Z, limit)  # noqa: E731
    batch = lambda: diagnosis.isolate(model, Z, limit)  # noqa: E731
    theirs, ours = per_sample(), batch()
    assert np.array_equal(ours.view(np.uint64), theirs.view(np.uint64))
    # The native call alone, on one thread: what the paths cost without the cores beside.
    native = importlib.import_module("_kelvane_isolate_" + vars(Kelvane)["_engine"])
    C = np.ascontiguousarray(diagnosis.residual_projector(model))
    one = lambda: native.isolate(C, Z, float(limit), threads=1)  # noqa: E731
    ratios, single = [], []
    for _ in range(ROUNDS):
        mine, alone = timed(batch), timed(one)
        loop = timed(per_sample)
        ratios.append(loop / mine)
        single.append(loop / alone)
    print(
        f"isolating {SAMPLES} alarmed samples, m = {Z.shape[1]} ({Kelvane._engine} engine): "
        f"{statistics.median(ratios):.1f}x faster than one Lars call per sample "
        f"(target {TARGET}x); on one thread {statistics.median(single):.1f}x"
    )


if __name__ == "__main__":
    main()
