"""Out of memory anywhere in a call: the allocations of realistic calls fail one at a time, in a
child process, through an LD_PRELOAD shim failing the n-th malloc or operator new, and through
CPython's own allocator hooks (_testcapi.set_nomemory). The process must live, every failure
must be MemoryError, and the module must compute the same documents afterwards."""

import json
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import Kelvane

HERE = Path(__file__).resolve().parent
MODULE_DIR = Path(Kelvane.__file__).resolve().parent
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Failure points per case: every one up to this many, a sample beyond.
ALL_POINTS = 300 if UNDER_ASAN else 600
SAMPLED = 100

# The calls, each set up in the child as `call`. "pca" is a day of one-minute plant samples
# with 2-decimal readings (lists long enough to share their floats); the keyword cases are
# small, so most of their allocations are the argument binding's.
CASES = {
    "pca": """
        model, data = plant_case(8, 2100)
        call = lambda: Kelvane.pca(model, data)
    """,
    "pca by keyword": """
        model, data = plant_case(4, 6)
        call = lambda: Kelvane.pca(model=model, Data_origin=data)
    """,
    "Lars by keyword": """
        rng = np.random.default_rng(5)
        x, eye = rng.normal(size=(40, 6)), np.eye(6)
        y = rng.normal(size=6) * 10
        call = lambda: Kelvane.Lars(X=x, Y=y, D=eye, DIAG=eye, t=0, limit_line=1e-9, lamuta=0)
    """,
    "min_pos": """
        table = np.array([[3.0, -1.0], [0.5, 2.0], [0.5, 7.0]])
        call = lambda: Kelvane.min_pos(table.copy())
    """,
    "signature": """
        import inspect
        call = lambda: [str(inspect.signature(f)) for f in (Kelvane.pca, Kelvane.MSSQL.ExecQuery)]
    """,
    "lookup": """
        from fakes import FakeSqlClient
        Kelvane.pymssql = FakeSqlClient(rows=[('{"para": {"Model_info": {"K": 1}}}',)],
                                        record=False)
        call = lambda: Kelvane.get_model_by_ID(528)
    """,
    "main": """
        model, data = plant_case(8, 300)
        tags = ["T%02d" % j for j in range(8)]
        record = {"para": {"Model_info": dict(model, tags=tags)}}
        Kelvane.get_model_by_ID = lambda model_id: record
        Kelvane.get_history_value = lambda points, time, interval: data
        request = {"Model_id": "M1", "Test_Data": {"points": ",".join(tags),
                   "time": "2021-01-10 00:00:00,2021-01-10 05:00:00", "interval": 60000}}
        call = lambda: Kelvane.main(request)
    """,
}

PRELUDE = """
    import ctypes, gc, json, os, sys, types
    import numpy as np
    config = types.ModuleType("config")
    config.__dict__.update(_EXA_IP="127.0.0.1", _SQL_IP="127.0.0.1", _SQL_PWD="", _PORT=1433)
    sys.modules["config"] = config
    import Kelvane
    from reference import np_model, plant

    def plant_case(m, n):
        sample = plant(m, seed=7)
        model = json.loads(json.dumps(np_model(sample(3000))))
        return model, np.round(sample(n), 2)
"""

# Runs `call` with the n-th allocation failing, for the points `points(total)` gives, where
# `total` is how many the call makes; prints what each failure raised other than MemoryError.
SWEEP = """
    def outcome(n):
        arm(n)
        try:
            call()
            return "done"
        except MemoryError:
            return "MemoryError"
        except BaseException as e:
            return "%%s: %%s" %% (type(e).__name__, e)
        finally:
            disarm()

    def points(total):
        if total <= %(all)d:
            return range(1, total + 2)
        step = max(1, (total - %(all)d) // %(sampled)d)
        head, tail = %(all)d * 2 // 3, %(all)d // 3
        return [*range(1, head), *range(head, total - tail, step), *range(total - tail, total + 2)]

    text = lambda result: json.dumps(result, default=lambda array: array.tolist())
    expected = text(call())
    total = count()
    others, failed = {}, 0
    for n in points(total):
        result = outcome(n)
        if result != "done":
            failed += 1
            gc.collect()  # visits every container a failed call left behind
        if result not in ("done", "MemoryError"):
            others.setdefault(result, n)
    print(json.dumps({"total": total, "failed": failed, "others": others,
                      "same_after": text(call()) == expected}))
""" % {"all": ALL_POINTS, "sampled": SAMPLED}

# The n-th malloc, calloc, realloc, aligned allocation or operator new of this thread fails.
SHIM = """
    shim = ctypes.CDLL(os.environ["FAILING_MALLOC"])
    arm = shim.failing_malloc_arm
    arm.argtypes = [ctypes.c_long]
    disarm = lambda: arm(0)

    def count():
        arm(1 << 60)
        call()
        seen = shim.failing_malloc_seen()
        disarm()
        return seen
"""

# The n-th allocation through any of the interpreter's allocators fails. Their count comes from
# the first point that fails none, found by halving.
NOMEMORY = """
    import _testcapi
    arm = lambda n: _testcapi.set_nomemory(n, n + 1)
    disarm = _testcapi.remove_mem_hooks

    def count():
        def fails(n):
            arm(n)
            try:
                call()
                return False
            except BaseException:  # what else it raised is the sweep's to report
                return True
            finally:
                disarm()
        low, high = 1, 2
        while fails(high):
            low, high = high, high * 2
        while high - low > 1:
            middle = (low + high) // 2
            low, high = (middle, high) if fails(middle) else (low, middle)
        return high
"""


@pytest.fixture(scope="module")
def failing_malloc(tmp_path_factory):
    if not sys.platform.startswith("linux"):
        pytest.skip("the allocation-failing shim is loaded with LD_PRELOAD")
    compiler = shutil.which(os.environ.get("CXX", "c++")) or shutil.which("g++")
    if compiler is None:
        pytest.skip("no C++ compiler to build the allocation-failing shim")
    out = tmp_path_factory.mktemp("shim") / "failing_malloc.so"
    subprocess.run(
        [
            compiler,
            "-O2",
            "-shared",
            "-fPIC",
            "-o",
            str(out),
            str(HERE / "failing_malloc.cpp"),
            "-ldl",
        ],
        check=True,
        timeout=120,
    )
    return out


def sweep(case, injector, env):
    code = "\n".join(textwrap.dedent(part) for part in (PRELUDE, CASES[case], injector, SWEEP))
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [str(MODULE_DIR), str(HERE), env.get("PYTHONPATH", "")] if p
    )
    env["OPENBLAS_NUM_THREADS"] = "1"
    done = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, (
        f"{case}: the process died ({done.returncode}):\n" + done.stderr[-3000:]
    )
    out = json.loads(done.stdout.splitlines()[-1])
    assert out["failed"] > 0, out
    assert out["others"] == {}, f"{case}: failures other than MemoryError (at n): {out}"
    assert out["same_after"], f"{case}: another document once memory came back"
    return out


# inspect.signature makes only small objects, which the interpreter's allocator serves without
# malloc.
@pytest.mark.parametrize("case", [case for case in CASES if case != "signature"])
def test_every_failing_malloc_raises_memory_error(case, failing_malloc):
    env = dict(os.environ)
    # The shim comes first so that it sees every allocation; below it a sanitizer's allocator
    # serves what it passes on.
    env["LD_PRELOAD"] = ":".join(p for p in [str(failing_malloc), env.get("LD_PRELOAD", "")] if p)
    if UNDER_ASAN:
        env["ASAN_OPTIONS"] = ":".join(
            p for p in [env.get("ASAN_OPTIONS", ""), "verify_asan_link_order=0"] if p
        )
    env["FAILING_MALLOC"] = str(failing_malloc)
    sweep(case, SHIM, env)


@pytest.mark.parametrize("case", CASES)
def test_every_failing_interpreter_allocation_raises_memory_error(case):
    pytest.importorskip("_testcapi")
    if case == "signature" and sys.version_info >= (3, 13):
        pytest.skip(
            "3.13's inspect.signature does not finish under set_nomemory, even for a "
            "plain Python function"
        )
    sweep(case, NOMEMORY, dict(os.environ))
