"""The AVX2/FMA engine build against the baseline build, both measured in this run.

pca's engine part (the products, rounding and sums that run without the interpreter lock, not the
result document) is timed by calling each build's table of entry points directly through ctypes,
both libraries loaded side by side in this process. Lars and whole pca calls are timed in two
worker processes, one per build (the module loads one build per process, KELVANE_ENGINE picks
it), in interleaved rounds. Each figure is the median over rounds of baseline time / AVX2 time.
Data are plant-like: correlated measurements in engineering units, rounded to 3 decimals.

Run with `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_engines.py`.
"""
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time
import types
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from reference import np_model, plant  # noqa: E402

ROUNDS = 7
PCA_ENGINE_SIZES = [(288, 27), (8640, 27), (100000, 100)]
PCA_CALL_SIZES = [(8640, 27)]
LARS_SIZES = [27, 100, 200]

Ssize = ctypes.c_ssize_t
Doubles = ctypes.POINTER(ctypes.c_double)


class Broadcast(ctypes.Structure):
    _fields_ = [("data", Doubles), ("row_step", Ssize), ("col_step", Ssize)]


class Samples(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("type", ctypes.c_int), ("rows", Ssize),
                ("cols", Ssize), ("row_stride", Ssize), ("col_stride", Ssize)]


class Model(ctypes.Structure):
    _fields_ = [("mean", Broadcast), ("std", Broadcast), ("std_again", Broadcast),
                ("mean_again", Broadcast), ("loadings", Doubles), ("loading_cols", Ssize),
                ("kept", Ssize), ("scalar_identity", ctypes.c_bool)]


class Outputs(ctypes.Structure):
    _fields_ = [("recon", ctypes.POINTER(Doubles)), ("error", ctypes.POINTER(Doubles)),
                ("spe", Doubles)]


class Failure(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("message", ctypes.c_char * 512)]


class EntryPoints(ctypes.Structure):
    _fields_ = [
        ("version", ctypes.c_uint), ("name", ctypes.c_char_p),
        ("evaluation_new", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.POINTER(Samples),
                                            ctypes.POINTER(Model), ctypes.POINTER(Failure))),
        ("evaluation_free", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
        ("chunk_rows", ctypes.CFUNCTYPE(Ssize, ctypes.c_void_p)),
        ("run", ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, Ssize, Ssize,
                                 ctypes.POINTER(Outputs), ctypes.POINTER(Failure))),
    ]


def plant_data(n, m, seed=5):
    sample = plant(m, seed)
    model = np_model(sample(max(2000, 3 * m)))
    return model, np.round(sample(n), 3)


def engine_tables():
    """Each build's table, from the libraries beside the module."""
    import Kelvane
    folder = Path(Kelvane.__file__).resolve().parent
    tables = {}
    for build in ("baseline", "avx2"):
        found = sorted(folder.glob(f"Kelvane-engine-{build}.*"))
        if not found:
            continue
        library = ctypes.CDLL(str(found[0]))
        library.kelvane_engine_entry_points.restype = ctypes.POINTER(EntryPoints)
        table = library.kelvane_engine_entry_points().contents
        assert table.version == 2 and table.name.decode() == build
        tables[build] = (library, table)
    return tables


def engine_call(table, model, data):
    """One evaluation of every row, as the module runs it, through the build's table."""
    def vector(values):
        return np.ascontiguousarray(values, dtype=float)
    mean, std = vector(model["Train_X_mean"]), vector(model["Train_X_std"])
    loadings = vector(model["featVec"])
    n, m = data.shape
    # The places for the results, per variable, as the module gives its lists' storage.
    recon, error, spe = np.empty((m, n)), np.empty((m, n)), np.empty(n)
    rows = [(Doubles * m)(*(a[j].ctypes.data_as(Doubles) for j in range(m)))
            for a in (recon, error)]
    outputs = Outputs(rows[0], rows[1], spe.ctypes.data_as(Doubles))
    keep = (data, mean, std, loadings, recon, error, spe, rows)

    def per_variable(a):
        return Broadcast(a.ctypes.data_as(Doubles), 0, 1)
    samples = Samples(data.ctypes.data, 0, n, m, data.strides[0], data.strides[1])
    mdl = Model(per_variable(mean), per_variable(std), per_variable(std), per_variable(mean),
                loadings.ctypes.data_as(Doubles), loadings.shape[1], model["K"], False)

    def call():
        failure = Failure()
        handle = table.evaluation_new(ctypes.byref(samples), ctypes.byref(mdl),
                                      ctypes.byref(failure))
        assert handle, failure.message
        chunk = table.chunk_rows(handle)
        for first in range(0, n, chunk):
            assert table.run(handle, first, min(chunk, n - first), ctypes.byref(outputs),
                             ctypes.byref(failure)) == 0
        table.evaluation_free(handle)
    call.buffers = keep  # the engine reads them in place: they live as long as the call
    return call


def per_call(func, calls):
    start = time.perf_counter()
    for _ in range(calls):
        func()
    return (time.perf_counter() - start) / calls


def calls_for(func, budget=0.05):
    once = per_call(func, 1)
    return max(1, int(budget / max(once, 1e-7)))


WORKER = r"""
import json, sys, time, types, warnings
sys.modules.setdefault("config", types.ModuleType("config"))
sys.path[:0] = sys.argv[1:]
import numpy as np
import Kelvane
from bench_engines import plant_data, per_call
from bench_lars import lars_problem
warnings.simplefilter("ignore", RuntimeWarning)
print(json.dumps(Kelvane._engine), flush=True)
for line in sys.stdin:
    kind, size, calls = json.loads(line)
    if kind == "lars":
        args = lars_problem(size)
        func = lambda: Kelvane.Lars(*args)
    else:
        model, data = plant_data(*size)
        func = lambda: Kelvane.pca(model, data)
    func()
    print(json.dumps(per_call(func, calls)), flush=True)
"""


class Worker:
    def __init__(self, build):
        env = dict(os.environ, KELVANE_ENGINE=build)
        self.process = subprocess.Popen(
            [sys.executable, "-c", WORKER, str(HERE), str(HERE.parent / "tests")], env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert json.loads(self.process.stdout.readline()) == build

    def time(self, kind, size, calls):
        self.process.stdin.write(json.dumps([kind, size, calls]) + "\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=60)


def ratio(time_baseline, time_avx2):
    """Median over interleaved rounds of the baseline's time over the AVX2 build's."""
    return statistics.median(time_baseline() / time_avx2() for _ in range(ROUNDS))


def main():
    sys.modules.setdefault("config", types.ModuleType("config"))
    tables = engine_tables()
    if "avx2" not in tables:
        print("no AVX2 engine build beside the module: nothing to compare")
        return
    for n, m in PCA_ENGINE_SIZES:
        model, data = plant_data(n, m)
        base, fast = (engine_call(tables[b][1], model, data) for b in ("baseline", "avx2"))
        calls = calls_for(base)
        r = ratio(lambda: per_call(base, calls), lambda: per_call(fast, calls))
        print(f"pca engine ({n}, {m}): AVX2 build {r:.2f}x the baseline's speed")

    workers = {build: Worker(build) for build in ("baseline", "avx2")}
    try:
        cases = [("pca", size) for size in PCA_CALL_SIZES] + [("lars", m) for m in LARS_SIZES]
        for kind, size in cases:
            once = workers["baseline"].time(kind, size, 1)
            calls = max(1, int(0.05 / max(once, 1e-7)))
            r = ratio(lambda: workers["baseline"].time(kind, size, calls),
                      lambda: workers["avx2"].time(kind, size, calls))
            what = f"pca whole call {tuple(size)}" if kind == "pca" else f"Lars m = {size}"
            print(f"{what}: AVX2 build {r:.2f}x the baseline's speed")
    finally:
        for worker in workers.values():
            worker.close()


if __name__ == "__main__":
    main()
