"""The engine builds: the module loads the one the processor runs best, or the one KELVANE_ENGINE
names, and every build gives the same results within the rounding the evaluation allows."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pytest

import Kelvane

HERE = Path(__file__).resolve().parent
MODULE_DIR = Path(Kelvane.__file__).resolve().parent

# Computes in a fresh interpreter and prints which build it loaded, which engine libraries the
# process has mapped (where the platform tells), and the results.
COMPUTE = """
    import json, os, sys
    import numpy as np
    import Kelvane
    from reference import np_model, plant

    sample = plant(27, seed=11)
    model = np_model(sample(3000))
    docs = [Kelvane.pca(model, sample(n)) for n in (288, 5000)]
    rng = np.random.default_rng(3)
    x = rng.normal(size=(60, 20))
    beta, mse = Kelvane.Lars(x, rng.normal(size=20) * 10, np.eye(20), np.eye(20), 0, 1e-9, 0)
    mapped = None
    if sys.platform.startswith("linux"):
        with open("/proc/self/maps") as maps:
            mapped = sorted({os.path.basename(line.split()[-1]) for line in maps
                             if "Kelvane-engine-" in line})
    print(json.dumps({"engine": Kelvane._engine, "mapped": mapped, "docs": docs,
                      "beta": beta.tolist(), "mse": [float(v) for v in mse]}))
"""


def run(code, engine=None, path=None):
    env = dict(os.environ)
    env.pop("KELVANE_ENGINE", None)
    if engine is not None:
        env["KELVANE_ENGINE"] = engine
    env["PYTHONPATH"] = os.pathsep.join(
        str(p) for p in [path or MODULE_DIR, HERE, env.get("PYTHONPATH", "")] if p
    )
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    (tmp_path / "config.py").write_text("_EXA_IP = '127.0.0.1'\n")
    monkeypatch.setenv(
        "PYTHONPATH", os.pathsep.join(p for p in [str(tmp_path), os.environ.get("PYTHONPATH")] if p)
    )
    return tmp_path


def engine_file(build):
    found = sorted(MODULE_DIR.glob(f"Kelvane-engine-{build}.*"))
    return found[0].name if found else None


def computed(build):
    done = run(COMPUTE, engine=build)
    if build == "avx2" and ("lacks AVX2" in done.stderr or "has no avx2" in done.stderr):
        pytest.skip(done.stderr.strip().splitlines()[-1])
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def cpu_flags():
    with open("/proc/cpuinfo") as info:
        for line in info:
            if line.startswith("flags"):
                return set(line.split(":", 1)[1].split())
    return set()


def test_each_build_is_the_one_that_runs_and_all_agree(config_dir):
    baseline, avx2 = computed("baseline"), computed("avx2")
    for build, out in (("baseline", baseline), ("avx2", avx2)):
        assert out["engine"] == build
        if out["mapped"] is not None:
            assert out["mapped"] == [engine_file(build)]
    for theirs, ours in zip(baseline["docs"], avx2["docs"]):
        assert list(ours) == list(theirs)
        assert ours["sampleData"] == theirs["sampleData"]
        assert ours["paraState"] == theirs["paraState"]
        for key in ("reconData", "errorData", "SPE", "R"):
            a, e = np.array(ours[key], dtype=float), np.array(theirs[key], dtype=float)
            # One step of the 3-decimal grid, where a fused multiply-add moved a rounding tie.
            np.testing.assert_allclose(a, e, rtol=0, atol=1.5e-3, equal_nan=True)
            assert (a != e).mean() <= 1e-3, key
    np.testing.assert_allclose(avx2["beta"], baseline["beta"], rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(avx2["mse"], baseline["mse"], rtol=1e-9)


# SPE where the quadratic form is zero or all but zero, and where it lies within the last bits of
# a rounding tie (see test_pca): as JSON text, as a host would pass it on.
EXACT_SPE = """
    import json
    import numpy as np
    import Kelvane
    from reference import np_model, plant

    sample = plant(27, seed=7)
    every_component = dict(np_model(sample(4000)), K=27)
    zero_projector = {"Train_X_mean": [5.0], "Train_X_std": [2.0], "featValue": [1.0], "K": 1,
                      "featVec": [[1.0]], "selectVec": [[1.0]]}
    tie = {"Train_X_mean": [0.0] * 5, "Train_X_std": [1.0] * 5, "featValue": [1.0] * 5, "K": 0,
           "featVec": np.eye(5).tolist(), "selectVec": []}
    cases = [(every_component, sample(2000)),
             (zero_projector, np.tile([[1.0], [7.0], [3.0], [-2.5]], (50, 1))),
             (tie, np.tile([0.25] + [2.0 ** -29] * 4, (301, 1)))]
    print(json.dumps([Kelvane.pca(model, data)["SPE"] for model, data in cases]))
"""


def test_both_builds_write_the_same_spe_text(config_dir):
    texts = {}
    for build in ("baseline", "avx2"):
        done = run(EXACT_SPE, engine=build)
        if build == "avx2" and "lacks AVX2" in done.stderr:
            pytest.skip(done.stderr.strip().splitlines()[-1])
        assert done.returncode == 0, done.stderr
        texts[build] = done.stdout
    assert "-0.0" not in texts["baseline"]
    assert texts["avx2"] == texts["baseline"]


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc/cpuinfo")
def test_default_is_the_best_build_the_processor_runs(config_dir):
    best = "avx2" if {"avx2", "fma"} <= cpu_flags() and engine_file("avx2") else "baseline"
    done = run("import Kelvane; print(Kelvane._engine)")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == [best]


def test_unknown_build_refuses_to_import(config_dir):
    done = run("import Kelvane", engine="fastest")
    assert "ImportError: KELVANE_ENGINE must be baseline or avx2, not 'fastest'" in done.stderr


def test_module_without_its_engines_refuses_to_import(config_dir, tmp_path):
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(Kelvane.__file__, alone)
    done = run("import Kelvane", engine="baseline", path=alone)
    assert done.returncode != 0
    assert "ImportError: cannot load the engine" in done.stderr, done.stderr
