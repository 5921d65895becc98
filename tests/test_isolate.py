"""Isolation of a window's alarmed samples in one native call, against today's road of one
Kelvane.Lars call per sample: the same corrections to the bit, its errors, its memory."""

import importlib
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
from hostile import quietly_set
from memory import assert_flat
from records import PLANT_DATA, model_of, plant_record
from kelvane_tools import diagnosis, train

# The build Kelvane loaded computes both roads, so they agree to the bit.
batch = importlib.import_module("_kelvane_isolate_" + Kelvane._engine)


def bits(a):
    return np.ascontiguousarray(a, dtype=float).view(np.uint64)


def assert_same_bits(ours, theirs):
    assert ours.dtype == np.float64 and ours.shape == theirs.shape
    differ = (bits(ours) != bits(theirs)).any(axis=1)
    assert not differ.any(), f"{differ.sum()} of {len(differ)} rows differ, first {differ.argmax()}"


@pytest.fixture(scope="module")
def window():
    """The bundled plant's samples with faults injected, standardised, and their SPE alarms:
    a bias on one sensor, a second sensor drifting away over part of it, two more biased."""
    record = plant_record()
    model = model_of(record)
    X = train.read_samples(PLANT_DATA).to_numpy(float).copy()
    std = np.asarray(model["Train_X_std"], float)
    X[4400:, 5] += 6 * std[5]
    X[5000:6000, 11] -= np.linspace(0, 8, 1000) * std[11]
    X[6000:, [2, 20]] += 3 * std[[2, 20]]
    Z = diagnosis.standardise(model, X.T.tolist())
    table, _ = diagnosis.limits(model)
    limit = table["SPE"]["0.99"]
    alarmed = Z[diagnosis.spe_of(model, Z) > limit]
    assert len(alarmed) > 2000
    return model, alarmed, limit


class Recording:
    """Kelvane.Lars, noting how many steps each path took."""

    def __init__(self):
        self.steps = []

    def __call__(self, *args):
        beta, mse = Kelvane.Lars(*args)
        self.steps.append(len(beta) - 1)
        return beta, mse


class TestAgainstPerSampleLars:
    # The record's alarm limit, one that leaves every path short of its end, and none: every
    # path then runs all m steps, the last on a singular Gram matrix (C has rank m - K).
    @pytest.mark.parametrize(
        "limit_of",
        [lambda limit: limit, lambda _: 1e-3, lambda _: 0.0],
        ids=["alarm-limit", "small-limit", "zero-limit"],
    )
    def test_every_alarmed_sample_of_a_window(self, window, limit_of):
        model, Z, alarm_limit = window
        limit = limit_of(alarm_limit)
        lars = Recording()
        theirs = diagnosis.isolate(model, Z, limit, lars=lars)
        ours = diagnosis.isolate(model, Z, limit)
        assert_same_bits(ours, theirs)
        m = Z.shape[1]
        if limit == 0.0:
            assert lars.steps.count(m) > len(Z) // 2
        else:
            assert max(lars.steps) < m

    def test_rows_are_independent_of_their_neighbours(self, window):
        model, Z, limit = window
        C = diagnosis.residual_projector(model)
        whole = batch.isolate(C, Z, limit)
        assert_same_bits(batch.isolate(C, np.ascontiguousarray(Z[::-1]), limit), whole[::-1])
        assert_same_bits(batch.isolate(C, Z[7:8].copy(), limit), whole[7:8])
        assert batch.isolate(C, Z[:0].copy(), limit).shape == (0, Z.shape[1])

    # Samples whose path raises on today's road, between two others.
    FAILING = [
        (np.diag([1e200, 1.0, 1.0]), [1.0, 1.0, 1.0], np.linalg.LinAlgError),
        (np.diag([np.inf, 1.0, 1.0]), [1.0, 1.0, 1.0], IndexError),
        (np.eye(3), [1e308, -1e308, 1e308], np.linalg.LinAlgError),
        (np.array([[1.0, 1, 0], [1, 1, 0], [0, 0, 1]]), [1e308, 1e308, 1.0], ValueError),
        (np.array([[0.5]]), [3.0], ValueError),  # one variable: no step table
    ]

    @staticmethod
    def per_sample(C, z):
        try:
            return Kelvane.Lars(C, z.copy(), np.eye(len(C)), C, 0, 0.5, 0)[0][-1]
        except (ValueError, IndexError, np.linalg.LinAlgError) as e:
            return e

    @pytest.mark.parametrize("C, failing, error", FAILING)
    def test_a_failing_path_is_a_nan_row(self, C, failing, error):
        ramp = np.linspace(0.0, 3.0, len(C))
        Z = np.array([ramp, failing, -ramp])
        with np.errstate(all="ignore"):
            theirs = [self.per_sample(C, z) for z in Z]
        assert isinstance(theirs[1], error)
        expected = np.array(
            [np.full(len(C), np.nan) if isinstance(t, Exception) else t for t in theirs]
        )
        assert_same_bits(batch.isolate(C, Z, 0.5), expected)

    def test_non_finite_samples_are_nan_rows(self, window):
        model, Z, limit = window
        Z = Z[:4].copy()
        Z[1, 3], Z[2, 0] = np.nan, -np.inf
        ours = diagnosis.isolate(model, Z, limit)
        assert np.isnan(ours[[1, 2]]).all() and np.isfinite(ours[[0, 3]]).all()
        assert_same_bits(ours, diagnosis.isolate(model, Z, limit, lars=Kelvane.Lars))


class TestThreads:
    """Rows split into blocks over threads give the rows of one thread, to the bit."""

    # Three threads split the rows unevenly; eight is the most there are.
    @pytest.mark.parametrize("threads", [2, 3, 8, None])
    @pytest.mark.parametrize(
        "limit_of", [lambda limit: limit, lambda _: 0.0], ids=["alarm", "zero"]
    )
    def test_blocks_change_no_bit(self, window, threads, limit_of):
        model, Z, limit = window
        C = diagnosis.residual_projector(model)
        Z = Z.copy()
        Z[[0, 1500, -1], 4] = np.nan  # a non-finite row at each end and inside a block
        Z[700] = 1e308 * (-1.0) ** np.arange(Z.shape[1])  # a path that fails
        limit = limit_of(limit)
        with np.errstate(all="ignore"):
            one = batch.isolate(C, Z, limit, threads=1)
            assert_same_bits(batch.isolate(C, Z, limit, threads=threads), one)
        assert np.isnan(one[[0, 700, 1500, -1]]).all()

    def test_more_threads_than_rows(self, window):
        model, Z, limit = window
        C = diagnosis.residual_projector(model)
        rows = Z[:3].copy()
        assert_same_bits(batch.isolate(C, rows, limit, threads=8), batch.isolate(C, rows, limit))

    @pytest.mark.parametrize(
        "threads, error, message",
        [
            (0, ValueError, "threads must be at least 1, not 0"),
            (-2, ValueError, "threads must be at least 1, not -2"),
            (2.0, TypeError, "threads must be None or an integer, not float"),
            ("2", TypeError, "threads must be None or an integer, not str"),
        ],
    )
    def test_bad_thread_counts_are_refused(self, threads, error, message):
        with pytest.raises(error, match=f"^{message}$"):
            batch.isolate(TestInputs.C, TestInputs.Z, 1.0, threads=threads)


# Every operator new of a thread other than the one that armed it fails: the workers' workspaces.
# (A thread's own start-up takes its thread-local storage from malloc, and aborts without it.)
OTHER_THREADS_FAIL = r"""
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <new>

static std::atomic<bool> armed{false};
static pthread_t owner;

extern "C" void others_fail(int on) {
  owner = pthread_self();
  armed.store(on != 0);
}

void* operator new(std::size_t n) {
  void* p = armed.load() && !pthread_equal(pthread_self(), owner) ? nullptr : malloc(n ? n : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }
void operator delete[](void* p, std::size_t) noexcept { free(p); }
"""

IN_A_WORKER = """
    import ctypes, importlib, json, os, sys, types
    import numpy as np
    sys.modules["config"] = types.ModuleType("config")
    import Kelvane
    batch = importlib.import_module("_kelvane_isolate_" + Kelvane._engine)
    shim = ctypes.CDLL(os.environ["OTHER_THREADS_FAIL"])
    rng = np.random.default_rng(2)
    P, _ = np.linalg.qr(rng.normal(size=(12, 3)))
    C = np.eye(12) - P @ P.T
    Z = rng.normal(size=(2000, 12)) * 3
    expected = batch.isolate(C, Z, 1.0, threads=1)
    shim.others_fail(1)
    try:
        batch.isolate(C, Z, 1.0, threads=4)
        outcome = "done"
    except MemoryError:
        outcome = "MemoryError"
    finally:
        shim.others_fail(0)
    again = batch.isolate(C, Z, 1.0, threads=4)
    print(json.dumps({"outcome": outcome, "same_after": bool(
        (again.view(np.uint64) == expected.view(np.uint64)).all())}))
"""


def test_memory_running_out_in_a_worker_is_memory_error(tmp_path):
    if not sys.platform.startswith("linux") or "libasan" in os.environ.get("LD_PRELOAD", ""):
        pytest.skip("the shim replaces operator new through LD_PRELOAD")
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the shim")
    source, shim = tmp_path / "others_fail.cpp", tmp_path / "others_fail.so"
    source.write_text(OTHER_THREADS_FAIL)
    subprocess.run(
        [compiler, "-O2", "-shared", "-fPIC", "-o", str(shim), str(source)],
        check=True,
        timeout=120,
    )
    env = dict(os.environ, OTHER_THREADS_FAIL=str(shim), OPENBLAS_NUM_THREADS="1")
    env["LD_PRELOAD"] = ":".join(p for p in [str(shim), env.get("LD_PRELOAD", "")] if p)
    module_dir = Path(Kelvane.__file__).resolve().parent
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [str(module_dir), env.get("PYTHONPATH", "")] if p
    )
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(IN_A_WORKER)],
        env=env,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    assert json.loads(done.stdout.splitlines()[-1]) == {
        "outcome": "MemoryError",
        "same_after": True,
    }


class TestRoad:
    """The module's own Lars and min_pos go in one call; a substitute of either is called per
    sample, as before."""

    @pytest.fixture
    def calls(self, monkeypatch):
        made, real = [], batch.isolate
        monkeypatch.setattr(batch, "isolate", lambda *args: made.append(args) or real(*args))
        return made

    @staticmethod
    def counting(function, count):
        def counted(*args):
            count.append(1)
            return function(*args)

        return counted

    @pytest.mark.parametrize("lars", [None, Kelvane.Lars], ids=["default", "passed"])
    def test_the_modules_own_lars_is_one_call(self, window, calls, lars):
        model, Z, limit = window
        diagnosis.isolate(model, Z[:50], limit, lars)
        assert len(calls) == 1

    @pytest.mark.parametrize("name", ["Lars", "min_pos"])
    def test_a_substitute_is_called_per_sample(self, window, calls, monkeypatch, name):
        model, Z, limit = window
        Z = Z[:50]
        count = []
        monkeypatch.setattr(Kelvane, name, self.counting(getattr(Kelvane, name), count))
        theirs = diagnosis.isolate(model, Z, limit, None if name == "Lars" else Kelvane.Lars)
        assert not calls and len(count) >= len(Z)
        monkeypatch.undo()
        assert_same_bits(diagnosis.isolate(model, Z, limit), theirs)


class TestInputs:
    C = np.eye(3) - np.full((3, 3), 1 / 3)
    Z = np.arange(12.0).reshape(4, 3)

    @pytest.mark.parametrize(
        "C, Z, limit, error, message",
        [
            ([[1.0, 0], [0, 1]], Z, 1.0, TypeError, "C must be a numpy array of float64, not list"),
            (
                C,
                Z.astype(np.float32),
                1.0,
                TypeError,
                "Z must be a numpy array of float64, not of float32",
            ),
            (C, Z.astype(">f8"), 1.0, TypeError, "Z must be a numpy array of float64, not of >f8"),
            (C, Z.astype(np.int64), 1.0, TypeError, "not of int64"),
            (C, Z[0], 1.0, ValueError, "Z must be two-dimensional, not of shape (3,)"),
            (C, Z[None], 1.0, ValueError, "Z must be two-dimensional, not of shape (1,4,3)"),
            (C[:2], Z, 1.0, ValueError, "C must be square, not of shape (2,3)"),
            (C, Z[:, :2].copy(), 1.0, ValueError, "Z's rows must have C's 3 values, not 2"),
            (C, np.asfortranarray(Z), 1.0, ValueError, "Z must be C-contiguous"),
            (C.T, Z, 1.0, ValueError, "C must be C-contiguous"),
            (C, Z, "1.0", TypeError, "must be real number, not str"),
        ],
    )
    def test_bad_input_is_refused(self, C, Z, limit, error, message):
        with pytest.raises(error) as info:
            batch.isolate(C, Z, limit)
        assert message in str(info.value)

    def test_read_only_and_integer_limits_are_fine(self):
        Z = self.Z.copy()
        Z.flags.writeable = False
        assert_same_bits(batch.isolate(self.C, Z, 1), batch.isolate(self.C, self.Z, 1.0))


class TestArraysUnderTheCall:
    """The limit's conversion is the last Python code the call runs: the arrays are read after
    it, as they then stand, and the engine works on copies no other code can reach."""

    class Limit:
        def __init__(self, hook):
            self.hook = hook

        def __float__(self):
            self.hook()
            return 1.0

    def test_a_resize_in_the_limit_is_seen(self):
        C = TestInputs.C.copy()
        Z = np.arange(3000.0).reshape(1000, 3).copy()
        expected = batch.isolate(C, Z[:1].copy(), 1.0)
        ours = batch.isolate(C, Z, self.Limit(lambda: Z.resize((1, 3), refcheck=False)))
        assert_same_bits(ours, expected)

    def test_a_retyped_array_is_refused(self):
        Z = TestInputs.Z.copy()
        hook = self.Limit(lambda: quietly_set(Z, "dtype", np.int64))
        with pytest.raises(TypeError, match="Z must be a numpy array of float64, not of int64"):
            batch.isolate(TestInputs.C, Z, hook)


def test_memory_stays_flat(window):
    model, Z, limit = window
    C = diagnosis.residual_projector(model)
    rows = Z[:200].copy()
    rows[3] = np.nan
    rows[4] = 1e308  # a path that fails
    with np.errstate(all="ignore"):
        assert_flat(
            lambda: batch.isolate(C, rows, limit),
            "isolate",
            300,
            python_bytes=64 * 1024,
            process_bytes=4 << 20,
            shared=(C, rows),
            warmup=20,
        )
