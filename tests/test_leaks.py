"""Many thousands of calls, good and bad, must leave Python memory and the process size flat."""
import gc
import io
import json
import os
import tracemalloc
from contextlib import redirect_stdout

import numpy as np
import pytest

import Kelvane

CALLS = 3000


def rss_bytes():
    # AddressSanitizer keeps freed blocks in quarantine, so the process size says nothing there.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return None
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def model(m=20, k=5, seed=0):
    rng = np.random.default_rng(seed)
    vecs, _ = np.linalg.qr(rng.normal(size=(m, m)))
    return {"Train_X_mean": rng.normal(size=m).tolist(), "Train_X_std": (1 + rng.random(m)).tolist(),
            "featValue": sorted(rng.random(m).tolist(), reverse=True), "K": k,
            "featVec": vecs.tolist(), "selectVec": vecs[:, :k].tolist()}


MODEL = model()
DATA = np.random.default_rng(1).normal(size=(200, 20))
EYE3 = np.eye(3)


class Reply:
    def __init__(self, text):
        self.text = text
        self.status_code = 200

    def raise_for_status(self):
        pass


def fake_get(url, headers=None, params=None, timeout=None):
    return Reply('"[[1610513560000, 1.5], [1610513860000, 2.5]]"')


class FakeCursor:
    def __init__(self, rows):
        self.rows = rows

    def execute(self, sql, params=None):
        if "fail" in sql:
            raise ValueError("statement refused")

    def fetchall(self):
        return list(self.rows)


class FakeConnection:
    def __init__(self, rows):
        self.rows = rows

    def cursor(self):
        return FakeCursor(self.rows)

    def commit(self):
        pass

    def close(self):
        pass


class FakeClient:
    rows = [(json.dumps({"para": {"Model_info": MODEL}}),)]

    def connect(self, **kwargs):
        return FakeConnection(self.rows)


def expect(exc, func, *args, **kwargs):
    try:
        func(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{func} did not raise {exc}")


CASES = {
    "pca": lambda: Kelvane.pca(MODEL, DATA),
    "pca errors": lambda: (expect(KeyError, Kelvane.pca, {"Train_X_mean": [0.0]}, DATA),
                           expect(TypeError, Kelvane.pca, MODEL, DATA.tolist()),
                           expect(TypeError, Kelvane.pca, dict(MODEL, K=1.5), DATA),
                           expect(ValueError, Kelvane.pca, MODEL, DATA[:, :3])),
    "Lars": lambda: Kelvane.Lars(EYE3, np.array([3.0, 2.0, 1.0]), EYE3, EYE3, 0, 1.5, 0),
    "Lars errors": lambda: (expect(ValueError, Kelvane.Lars, EYE3, np.array([3.0, 2.0, 1.0]),
                                   EYE3, EYE3, 0, 0.5, 0),
                            expect(AttributeError, Kelvane.Lars, [[1.0]], [1.0], EYE3, EYE3, 0, 1, 0)),
    "min_pos": lambda: Kelvane.min_pos(np.array([[3.0, -1.0], [0.0, 2.0]])),
    "min_pos errors": lambda: (expect(ValueError, Kelvane.min_pos, np.zeros((0, 2))),
                               expect(IndexError, Kelvane.min_pos, np.array([1.0, 2.0]))),
    "get_history_value": lambda: Kelvane.get_history_value("A,B", "s,e;s2,e2", 300000),
    "get_history_value errors": lambda: expect(IndexError, Kelvane.get_history_value, "A", "s,e;", 1),
    "lookups": lambda: (Kelvane.get_model_by_ID(528), Kelvane.get_model_by_id_and_version(528, "v1")),
    "MSSQL errors": lambda: (expect(ValueError, Kelvane.MSSQL("h", "u", "p", "d").ExecNonQuery, "fail"),
                             expect(NameError, Kelvane.MSSQL("h", "u", "p", "").ExecQuery, "x")),
    "main": lambda: Kelvane.main({"Test_Data": {"points": "A,B", "time": "s,e", "interval": 1},
                                  "Model_id": 528}),
    "argument errors": lambda: (expect(TypeError, Kelvane.main),
                                expect(TypeError, Kelvane.pca, 1, 2, model=3),
                                expect(TypeError, Kelvane.get_model_by_ID, 1, 2, 3),
                                expect(TypeError, Kelvane.Lars, nope=1)),
}


@pytest.fixture
def fakes(monkeypatch, config):
    monkeypatch.setattr(Kelvane, "requests", type("R", (), {"get": staticmethod(fake_get)}))
    monkeypatch.setattr(Kelvane, "pymssql", FakeClient())
    small = {"para": {"Model_info": model(2, 1)}}
    monkeypatch.setattr(FakeClient, "rows", [(json.dumps(small),)])


@pytest.mark.parametrize("name", list(CASES))
def test_memory_stays_flat(name, fakes):
    case = CASES[name]
    with redirect_stdout(io.StringIO()):
        for _ in range(200):
            case()
        gc.collect()
        tracemalloc.start()
        base_py = tracemalloc.get_traced_memory()[0]
        base_rss = rss_bytes()
        for _ in range(CALLS):
            case()
        gc.collect()
        grown_py = tracemalloc.get_traced_memory()[0] - base_py
        tracemalloc.stop()
    assert grown_py < 64 * 1024, f"{name}: {grown_py} bytes of Python objects kept"
    if base_rss is not None:
        grown_rss = rss_bytes() - base_rss
        assert grown_rss < 8 * 1024 * 1024, f"{name}: process grew by {grown_rss} bytes"
