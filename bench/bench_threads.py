"""pca from several threads and from several processes, against one thread in the same run.

8 threads each calling Kelvane.pca on plant-like data at (288, 27) and (8640, 27): throughput
(calls per second, all threads together) against one thread doing all the calls (target >= 1.0:
threads must not lose). 8 processes doing the same, for comparison: most of a call is building
Python floats under the GIL, which only processes run side by side. The floor of bench_pca (the
same document built from finished arrays with tolist, the GIL held throughout) runs one thread
against 8 the same way: what the interpreter itself loses when threads take turns at the GIL.

Each way is timed with the document freed inside the timed loop (a host drops each document
before the next) and outside it (the documents kept until the clock stops). The ways run in a new,
seeded order each round, so none always follows the same other way, and each size, freed each
way, runs in an interpreter of its own.

Run with `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_threads.py`.
"""

import multiprocessing
import os
import random
import statistics
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_pca import Kelvane, case, floor_arm

WORKERS = 8
SIZES = [(288, 27, 800), (8640, 27, 48)]  # n, m, calls per round (all workers together)
ROUNDS = 7


def calls(func, model, data, count, free_inside):
    kept = []
    for _ in range(count):
        result = func(model, data)
        if not free_inside:
            kept.append(result)
        del result
    return kept


def one_thread(func, model, data, count, free_inside):
    start = time.perf_counter()
    kept = calls(func, model, data, count, free_inside)
    elapsed = time.perf_counter() - start
    del kept
    return elapsed


def threads(func, model, data, count, free_inside):
    barrier = threading.Barrier(WORKERS + 1)
    kept = []

    def work():
        barrier.wait()
        kept.append(calls(func, model, data, count // WORKERS, free_inside))

    pool = [threading.Thread(target=work) for _ in range(WORKERS)]
    for t in pool:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    elapsed = time.perf_counter() - start
    kept.clear()
    return elapsed


def process_work(args):
    model, data, count, free_inside, start_at = args
    while time.perf_counter() < start_at:  # every process starts its calls at the same moment
        time.sleep(0.001)
    calls(Kelvane.pca, model, data, count, free_inside)
    return time.perf_counter()


def processes(pool, model, data, count, free_inside):
    start_at = time.perf_counter() + 0.5
    ends = pool.map(
        process_work, [(model, data, count // WORKERS, free_inside, start_at)] * WORKERS
    )
    return max(ends) - start_at


def run_case(n, m, count, free_inside):
    """One size, freed one way, measured in this interpreter and printed as one line."""
    # fork shares the clock's origin with the children; elsewhere the processes are skipped.
    context = multiprocessing.get_context("fork") if hasattr(os, "fork") else None
    pool = context.Pool(WORKERS) if context else None
    try:
        model, data = case("plant-like", n, m)
        floor = floor_arm(model, data)
        ways = {
            "one": lambda: one_thread(Kelvane.pca, model, data, count, free_inside),
            "threads": lambda: threads(Kelvane.pca, model, data, count, free_inside),
            "floor one": lambda: one_thread(floor, model, data, count, free_inside),
            "floor threads": lambda: threads(floor, model, data, count, free_inside),
        }
        if pool:
            ways["processes"] = lambda: processes(pool, model, data, count, free_inside)
        times = {way: [] for way in ways}
        for func in (Kelvane.pca, floor):  # warm up
            one_thread(func, model, data, count // 8, free_inside)
        order, shuffle = list(ways), random.Random(n * m + free_inside).shuffle
        for _ in range(ROUNDS):
            shuffle(order)
            for way in order:
                times[way].append(ways[way]())
        med = {k: statistics.median(v) for k, v in times.items() if v}
        line = (
            f"pca (n, m) = ({n}, {m}), {WORKERS} workers, document freed "
            f"{'inside' if free_inside else 'outside'}: throughput of threads / one "
            f"thread = {med['one'] / med['threads']:.2f} (target >= 1.0) "
            f"[{min(times['one']) / max(times['threads']):.2f}-"
            f"{max(times['one']) / min(times['threads']):.2f} over {ROUNDS} rounds]"
        )
        if "processes" in med:
            line += f", processes / one thread = {med['one'] / med['processes']:.2f}"
        line += (
            f"; the floor's threads / one thread = {med['floor one'] / med['floor threads']:.2f}"
        )
        print(line, flush=True)
    finally:
        if pool:
            pool.close()
            pool.join()


def main():
    if len(sys.argv) == 5:
        n, m, count, free_inside = (int(a) for a in sys.argv[1:])
        run_case(n, m, count, bool(free_inside))
        return
    # Each case in a fresh interpreter: after an earlier case kept its documents, the main
    # thread's heap was no longer trimmed when a document went, so one thread stopped paying for
    # fresh pages while the threads' own heaps still paid, and (8640, 27) read 0.74-0.82 instead
    # of 1.1-1.4.
    for n, m, count in SIZES:
        for free_inside in (True, False):
            subprocess.run(
                [
                    sys.executable,
                    os.path.abspath(__file__),
                    str(n),
                    str(m),
                    str(count),
                    str(int(free_inside)),
                ],
                check=True,
            )


if __name__ == "__main__":
    main()
