"""pca: Kelvane.pca against the plain numpy version and against the floor, interleaved.

The numpy version is the evaluation as plain Python would write it (one numpy.dot pair per
sample). The floor builds the same result document from precomputed arrays with tolist: what
the document alone costs once every number is known. Targets: pca at least 4x faster than
numpy at (288, 27), at least 2x at (8640, 27) and (100000, 100), and never slower than the floor.

Memory: a fresh interpreter loads the inputs, runs one evaluation and compares its peak resident
size with its size once the result is built; the difference is what the evaluation held beyond
its input and its result, printed in n x m x 8-byte units (the target is at most 3 at
(100000, 100)).

Run with `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_pca.py`.
"""
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import types

# One BLAS thread, like pca itself: idle BLAS threads spinning on a small machine would slow
# every arm of the comparison unevenly.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402  (after the thread count)

sys.modules.setdefault("config", types.ModuleType("config"))
import Kelvane  # noqa: E402  (needs config first)

TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
sys.path.insert(0, TESTS)
from reference import np_model, np_pca as pca_numpy, plant as make_process  # noqa: E402

SIZES = [(288, 27, 300, 4), (8640, 27, 20, 2), (100000, 100, 5, 2)]  # n, m, rounds, target


def make_model(sample, train_rows=5000):
    """Means, standard deviations and correlation eigenvectors of training data, K for 85 %."""
    return np_model(sample(train_rows))


def make_floor(model, data):
    """The document built from finished arrays, laid out per variable so tolist runs fastest."""
    done = pca_numpy(model, data)
    sample_t = np.ascontiguousarray(data.T)
    recon_t, error_t = np.array(done["reconData"]), np.array(done["errorData"])
    spe, r = np.array(done["SPE"]), done["R"]
    zeros_t = np.zeros_like(sample_t)

    def floor(model, data):
        return {"sampleData": sample_t.tolist(), "reconData": recon_t.tolist(),
                "errorData": error_t.tolist(), "R": r, "SPE": spe.tolist(),
                "paraState": zeros_t.tolist()}

    return floor


def timed(func, *args):
    gc.disable()
    start = time.perf_counter()
    result = func(*args)
    elapsed = time.perf_counter() - start
    gc.enable()
    del result
    return elapsed


def speed():
    for n, m, rounds, target in SIZES:
        sample = make_process(m, seed=m)
        model = make_model(sample)
        data = sample(n)
        floor = make_floor(model, data)
        arms = {"pca": Kelvane.pca, "numpy": pca_numpy, "floor": floor}
        times = {name: [] for name in arms}
        for name, func in arms.items():
            timed(func, model, data)  # warm up
        for _ in range(rounds):
            for name, func in arms.items():
                times[name].append(timed(func, model, data))
        med = {name: statistics.median(t) for name, t in times.items()}
        print(f"pca (n, m) = ({n}, {m}), K = {model['K']}: "
              f"pca/numpy = {med['pca'] / med['numpy']:.3f} "
              f"({med['numpy'] / med['pca']:.1f}x faster, target >= {target}x), "
              f"pca/floor = {med['pca'] / med['floor']:.3f} (target <= 1) "
              f"[median of {rounds}: pca {med['pca'] * 1e3:.2f} ms, "
              f"numpy {med['numpy'] * 1e3:.2f} ms, floor {med['floor'] * 1e3:.2f} ms]")


CHILD = r"""
import json, sys, types
import numpy as np
sys.modules.setdefault("config", types.ModuleType("config"))
import Kelvane
sys.path.insert(0, sys.argv[3])
from reference import np_pca as pca_numpy

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * __import__("os").sysconf("SC_PAGE_SIZE")

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

func = Kelvane.pca if sys.argv[4] == "pca" else pca_numpy
model = json.load(open(sys.argv[1]))
data = np.load(sys.argv[2])
before = rss()
with open("/proc/self/clear_refs", "w") as f:  # restart the peak from here
    f.write("5")
res = func(model, data)
print(peak() - rss(), rss() - before)
"""


def memory(n=100000, m=100):
    if not os.path.exists("/proc/self/status"):
        print("pca memory: not measured on this platform (needs /proc)")
        return
    sample = make_process(m, seed=m)
    unit = n * m * 8
    with tempfile.TemporaryDirectory() as tmp:
        model_path, data_path = os.path.join(tmp, "model.json"), os.path.join(tmp, "data.npy")
        with open(model_path, "w") as f:
            json.dump(make_model(sample), f)
        np.save(data_path, sample(n))
        figures = {}
        for arm in ("pca", "numpy"):
            out = subprocess.run([sys.executable, "-c", CHILD, model_path, data_path,
                                  TESTS, arm],
                                 capture_output=True, text=True, check=True)
            figures[arm] = [int(v) / unit for v in out.stdout.split()]
    print(f"pca memory at (n, m) = ({n}, {m}), in n x m x 8-byte units ({unit / 2**20:.0f} MiB): "
          f"held beyond input and result: pca {figures['pca'][0]:.2f}, "
          f"numpy {figures['numpy'][0]:.2f}; result document: pca {figures['pca'][1]:.2f}, "
          f"numpy {figures['numpy'][1]:.2f}")


if __name__ == "__main__":
    speed()
    memory()
