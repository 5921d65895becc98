"""pca: Kelvane.pca against the floor, a vectorised numpy version and scikit-learn, interleaved.

The floor builds the same result document from finished arrays with tolist, a distinct float per
value, as numpy's version builds it: what the document costs once every number is known. The
vectorised numpy version computes SPE as row sums of squared residuals with one BLAS call per
product. scikit-learn's PCA, where it is installed, does the same job with transform and
inverse_transform on the model's loadings.

Plant-like data follow scripts/make_plant_data.py (latent load, cooling, fuel and trim drivers,
values with 3 decimals); unrounded data are the plain random plant of tests/reference.py.
Targets, pca / floor: <= 0.6 at (8640, 27), <= 0.5 at (100000, 100), <= 0.25 at (1000000, 27)
plant-like, <= 1.0 at (288, 27) and on unrounded data; numpy / pca: >= 2 at (288, 27) and
(8640, 27), >= 3 at (100000, 100) and (1000000, 27) plant-like.

The arms run in a new order each round, so none always follows the same other arm. Every arm is
timed two ways: the document freed inside the timed call (as a host that drops each document
before the next) and outside it. The (1000000, 27) case runs with KELVANE_BENCH_LARGE=1.

Memory: the result document at (100000, 100) plant-like under tracemalloc, against the floor's
document of distinct floats (target <= 0.6); and a fresh interpreter's peak resident size during
one evaluation beyond its input and result, in n x m doubles (target <= 3).

Run with `env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_pca.py`.
"""

import gc
import json
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
import types

# One BLAS thread, like pca itself: idle BLAS threads spinning on a small machine would slow
# every arm of the comparison unevenly.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np
from scipy.signal import lfilter

sys.modules.setdefault("config", types.ModuleType("config"))
import Kelvane  # noqa: E402  (needs config first)

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [os.path.join(TOP, "tests"), os.path.join(TOP, "scripts")]
import make_plant_data  # noqa: E402
from reference import np_model, np_pca, plant  # noqa: E402

# n, m, rounds, pca / floor target on plant-like data, numpy / pca target
SIZES = [(288, 27, 200, 1.0, 2), (8640, 27, 15, 0.6, 2), (100000, 100, 3, 0.5, 3)]
LARGE = (1000000, 27, 3, 0.25, 3)


def drift(rng, n, tau, sd):
    """make_plant_data's stationary AR(1) process, filtered in one call."""
    a = np.exp(-1.0 / tau)
    shocks = rng.normal(0.0, sd * np.sqrt(1 - a * a), n)
    shocks[0] = rng.normal(0.0, sd)
    return lfilter([1.0], [1.0, -a], shocks)


def plant_like(n, m, seed):
    """n samples of m points as make_plant_data records them (its points, cycled past 27),
    with 3 decimals."""
    rng = np.random.default_rng(seed)
    day = 2 * np.pi * np.arange(n) * make_plant_data.STEP_S / 3600.0 / 24.0
    z = np.column_stack(
        [
            0.9 * np.sin(day - 2 * np.pi * 9 / 24) + drift(rng, n, 180, 0.7),
            0.5 * np.sin(day - 2 * np.pi * 15 / 24) + drift(rng, n, 900, 0.8),
            drift(rng, n, 360, 1.0),
            drift(rng, n, 20, 1.0),
        ]
    )
    z = (z - z.mean(axis=0)) / z.std(axis=0)
    points = [make_plant_data.POINTS[j % len(make_plant_data.POINTS)] for j in range(m)]
    base = np.array([p[1] for p in points])
    shares = np.array([p[3] for p in points])
    gains = np.array([p[2] for p in points])[:, None] * np.sign(shares) * np.sqrt(np.abs(shares))
    noise = np.array([p[4] for p in points])
    return np.round(base + z @ gains.T + rng.normal(size=(n, m)) * noise, 3)


def case(kind, n, m):
    """A model trained on normal operation and n samples to evaluate."""
    if kind == "plant-like":
        return np_model(plant_like(20000, m, seed=2)), plant_like(n, m, seed=3)
    sample = plant(m, seed=m)
    return np_model(sample(5000)), sample(n)


def pca_vectorised(model, Data_origin):
    """The evaluation as numpy code would be written for speed: the same document."""
    mean, std = np.asarray(model["Train_X_mean"]), np.asarray(model["Train_X_std"])
    select = np.asarray(model["featVec"])[:, : model["K"]]
    data = (Data_origin - mean) / std
    scores = data @ select
    residual = data - scores @ select.T
    recon = (scores @ select.T) * std + mean
    return document(Data_origin, recon, np.einsum("ij,ij->i", residual, residual))


def document(data, recon, spe):
    r = np.mean(
        np.einsum("ij,ij->j", data, recon)
        / (
            np.sqrt(np.einsum("ij,ij->j", data, data))
            * np.sqrt(np.einsum("ij,ij->j", recon, recon))
        )
    )
    return {
        "sampleData": data.T.tolist(),
        "reconData": np.around(recon.T, 3).tolist(),
        "errorData": np.around((data - recon).T, 3).tolist(),
        "R": float(np.around(r, 3)),
        "SPE": np.around(spe, 3).tolist(),
        "paraState": np.zeros(data.shape[::-1]).tolist(),
    }


def sklearn_arm(model):
    """scikit-learn's PCA fitted to the model's loadings, or None where it is not installed."""
    try:
        from sklearn.decomposition import PCA
    except ImportError:
        return None
    k, m = model["K"], len(model["Train_X_mean"])
    mean, std = np.asarray(model["Train_X_mean"]), np.asarray(model["Train_X_std"])
    pca = PCA(n_components=k).fit(np.random.default_rng(0).normal(size=(4 * m, m)))
    pca.components_ = np.asarray(model["featVec"])[:, :k].T.copy()
    pca.mean_ = np.zeros(m)

    def run(model, Data_origin):
        data = (Data_origin - mean) / std
        back = pca.inverse_transform(pca.transform(data))
        residual = data - back
        return document(Data_origin, back * std + mean, np.einsum("ij,ij->i", residual, residual))

    return run


def floor_arm(model, data):
    """The document built from finished arrays, laid out per variable so tolist runs fastest."""
    done = np_pca(model, data)
    sample_t = np.ascontiguousarray(data.T)
    recon_t, error_t = np.array(done["reconData"]), np.array(done["errorData"])
    spe, r = np.array(done["SPE"]), done["R"]
    zeros_t = np.zeros_like(sample_t)

    def floor(model, data):
        return {
            "sampleData": sample_t.tolist(),
            "reconData": recon_t.tolist(),
            "errorData": error_t.tolist(),
            "R": r,
            "SPE": spe.tolist(),
            "paraState": zeros_t.tolist(),
        }

    return floor


def timed(func, args, free_inside):
    gc.disable()
    start = time.perf_counter()
    result = func(*args)
    if free_inside:
        del result
    elapsed = time.perf_counter() - start
    result = None
    gc.enable()
    return elapsed


def speed(kind, n, m, rounds, floor_target, numpy_target):
    model, data = case(kind, n, m)
    arms = {"pca": Kelvane.pca, "floor": floor_arm(model, data), "numpy": pca_vectorised}
    if (learn := sklearn_arm(model)) is not None:
        arms["sklearn"] = learn
    for free_inside in (True, False):
        times = {name: [] for name in arms}
        for func in arms.values():
            timed(func, (model, data), free_inside)  # warm up
        # A new order each round: an arm that always ran after the same other arm would always
        # meet what that one leaves (numpy's version gives its buffers back to the system, so the
        # next arm's memory comes freshly zeroed).
        order, shuffle = list(arms.items()), random.Random(n * m).shuffle
        for _ in range(rounds):
            shuffle(order)
            for name, func in order:
                times[name].append(timed(func, (model, data), free_inside))
        med = {name: statistics.median(t) for name, t in times.items()}
        spread = (max(times["pca"]) - min(times["pca"])) / med["pca"]
        targets = (f" (target <= {floor_target})", f" (target >= {numpy_target})")
        if kind != "plant-like":
            targets = (" (target <= 1.0)", "")
        line = (
            f"pca {kind} (n, m) = ({n}, {m}), K = {model['K']}, document freed "
            f"{'inside' if free_inside else 'outside'}: "
            f"pca/floor = {med['pca'] / med['floor']:.3f}{targets[0]}, "
            f"numpy/pca = {med['numpy'] / med['pca']:.2f}{targets[1]}"
        )
        if "sklearn" in med:
            line += f", sklearn/pca = {med['sklearn'] / med['pca']:.2f}"
        print(
            line + f" [median of {rounds}, pca {med['pca'] * 1e3:.2f} ms +-{spread * 50:.0f} %]",
            flush=True,
        )
    if "sklearn" not in arms:
        print("pca against scikit-learn: not installed, skipped")


def traced(func, *args):
    gc.collect()
    tracemalloc.start()
    before = tracemalloc.get_traced_memory()[0]
    result = func(*args)
    size = tracemalloc.get_traced_memory()[0] - before
    tracemalloc.stop()
    del result
    return size


def memory(n=100000, m=100):
    model, data = case("plant-like", n, m)
    pca_bytes = traced(Kelvane.pca, model, data)
    floor_bytes = traced(floor_arm(model, data), model, data)
    print(
        f"pca document memory at (n, m) = ({n}, {m}) plant-like: {pca_bytes / 2**20:.0f} MiB, "
        f"{pca_bytes / floor_bytes:.2f} of the distinct floats' {floor_bytes / 2**20:.0f} MiB "
        f"(target <= 0.6)"
    )


CHILD = r"""
import json, sys, types
import numpy as np
sys.modules.setdefault("config", types.ModuleType("config"))
import Kelvane
sys.path.insert(0, sys.argv[3])
from reference import np_pca

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * __import__("os").sysconf("SC_PAGE_SIZE")

def peak():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

func = Kelvane.pca if sys.argv[4] == "pca" else np_pca
model = json.load(open(sys.argv[1]))
data = np.load(sys.argv[2])
before = rss()
with open("/proc/self/clear_refs", "w") as f:  # restart the peak from here
    f.write("5")
res = func(model, data)
print(peak() - rss())
"""


def held(n=100000, m=100):
    """Peak resident size beyond input and result, in a fresh interpreter, in n x m doubles."""
    if not os.path.exists("/proc/self/status"):
        print("pca memory held: not measured on this platform (needs /proc)")
        return
    model, data = case("plant-like", n, m)
    unit = n * m * 8
    figures = {}
    with tempfile.TemporaryDirectory() as tmp:
        model_path, data_path = os.path.join(tmp, "model.json"), os.path.join(tmp, "data.npy")
        with open(model_path, "w") as f:
            json.dump(model, f)
        np.save(data_path, data)
        for arm in ("pca", "numpy"):
            out = subprocess.run(
                [
                    sys.executable,
                    "-c",
                    CHILD,
                    model_path,
                    data_path,
                    os.path.join(TOP, "tests"),
                    arm,
                ],
                capture_output=True,
                text=True,
                check=True,
            )
            figures[arm] = int(out.stdout) / unit
    print(
        f"pca memory held beyond input and result at (n, m) = ({n}, {m}), in n x m doubles: "
        f"pca {figures['pca']:.2f}, plain numpy version {figures['numpy']:.2f} (target <= 3)"
    )


if __name__ == "__main__":
    sizes = SIZES + ([LARGE] if os.environ.get("KELVANE_BENCH_LARGE") == "1" else [])
    for n, m, rounds, floor_target, numpy_target in sizes:
        speed("plant-like", n, m, rounds, floor_target, numpy_target)
    for n, m, rounds, _, _ in SIZES:
        speed("unrounded", n, m, rounds, None, None)
    memory()
    held()
