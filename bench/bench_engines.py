"""The AVX2/FMA engine build against the baseline build, both measured in this run.

pca's engine part (the products, rounding and sums that run without the interpreter lock, not the
result document) is timed in C++ by bench/engine_bench.cpp, built once per engine build
(scripts/devbuild engine-bench), both binaries reading the same data. Lars and whole pca calls are
timed in two worker processes, one per build (the module loads one build per process,
KELVANE_ENGINE picks it). Both run in interleaved rounds; each figure is the median over rounds
of baseline time / AVX2 time.
Data are plant-like: correlated measurements in engineering units, rounded to 3 decimals.

Run with `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_engines.py`.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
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


def plant_data(n, m, seed=5):
    sample = plant(m, seed)
    model = np_model(sample(max(2000, 3 * m)))
    return model, np.round(sample(n), 3)


def engine_benches():
    """The engine_bench binary of each build, built here (None where the processor lacks AVX2)."""
    env = dict(os.environ, JOBS=os.environ.get("JOBS", "4"))
    folder = subprocess.run(
        [
            str(HERE.parent / "scripts" / "devbuild"),
            "engine-bench",
            "-DKELVANE_ENGINE_BENCH=ON",
            "-DKELVANE_MODULE=OFF",
        ],
        env=env,
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    folder = Path(folder.strip().splitlines()[-1])
    flags = Path("/proc/cpuinfo").read_text() if Path("/proc/cpuinfo").exists() else ""
    fast = " avx2" in flags and " fma" in flags
    return {
        "baseline": folder / "engine_bench_baseline",
        "avx2": folder / "engine_bench_avx2" if fast else None,
    }


def engine_data(model, data, path):
    """The file engine_bench reads: n, m, k, then the samples, mean, std and loadings."""
    n, m = data.shape
    with open(path, "wb") as f:
        f.write(np.array([n, m, model["K"]], dtype=np.int64).tobytes())
        for values in (data, model["Train_X_mean"], model["Train_X_std"], model["featVec"]):
            f.write(np.ascontiguousarray(values, dtype=np.float64).tobytes())


def engine_time(binary, path, calls):
    out = subprocess.run(
        [str(binary), str(path), str(calls), "1"], check=True, capture_output=True, text=True
    ).stdout
    return float(out.split()[0])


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
            [sys.executable, "-c", WORKER, str(HERE), str(HERE.parent / "tests")],
            env=env,
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
        )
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
    benches = engine_benches()
    if benches["avx2"] is None:
        print("this processor runs no AVX2/FMA engine build: nothing to compare")
        return
    with tempfile.TemporaryDirectory() as tmp:
        for n, m in PCA_ENGINE_SIZES:
            path = Path(tmp) / f"plant-{n}-{m}.bin"
            engine_data(*plant_data(n, m), path)
            once = engine_time(benches["baseline"], path, 1)
            calls = max(1, int(0.05 / max(once, 1e-7)))
            r = ratio(
                lambda: engine_time(benches["baseline"], path, calls),
                lambda: engine_time(benches["avx2"], path, calls),
            )
            print(f"pca engine ({n}, {m}): AVX2 build {r:.2f}x the baseline's speed")

    workers = {build: Worker(build) for build in ("baseline", "avx2")}
    try:
        cases = [("pca", size) for size in PCA_CALL_SIZES] + [("lars", m) for m in LARS_SIZES]
        for kind, size in cases:
            once = workers["baseline"].time(kind, size, 1)
            calls = max(1, int(0.05 / max(once, 1e-7)))
            r = ratio(
                lambda: workers["baseline"].time(kind, size, calls),
                lambda: workers["avx2"].time(kind, size, calls),
            )
            what = f"pca whole call {tuple(size)}" if kind == "pca" else f"Lars m = {size}"
            print(f"{what}: AVX2 build {r:.2f}x the baseline's speed")
    finally:
        for worker in workers.values():
            worker.close()


if __name__ == "__main__":
    main()
