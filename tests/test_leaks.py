"""Many thousands of calls, good and bad, must leave Python memory and the process size flat."""

import io
import json
from contextlib import redirect_stdout

import numpy as np
import pytest

import Kelvane
from fakes import FakeRequests, FakeSqlClient
from memory import assert_flat
from records import model_of, trained

CALLS = 3000


MODEL = model_of(trained(m=20, k=5))
DATA = np.random.default_rng(1).normal(size=(200, 20))
EYE3 = np.eye(3)
REPLY = '"[[1610513560000, 1.5], [1610513860000, 2.5]]"'
SQL = FakeSqlClient(record=False)


def refused_statement():
    SQL.fail["execute"] = lambda: ValueError("statement refused")
    try:
        expect(ValueError, Kelvane.MSSQL("h", "u", "p", "d").ExecNonQuery, "x")
    finally:
        del SQL.fail["execute"]


def quiet(func, *args):
    """func(*args) with numpy's floating-point warnings off: that Lars failure warns first."""
    with np.errstate(all="ignore"):
        return func(*args)


def expect(exc, func, *args, **kwargs):
    try:
        func(*args, **kwargs)
    except exc:
        return
    raise AssertionError(f"{func} did not raise {exc}")


CASES = {
    "pca": lambda: Kelvane.pca(MODEL, DATA),
    "pca errors": lambda: (
        expect(KeyError, Kelvane.pca, {"Train_X_mean": [0.0]}, DATA),
        expect(TypeError, Kelvane.pca, MODEL, DATA.tolist()),
        expect(TypeError, Kelvane.pca, dict(MODEL, K=1.5), DATA),
        expect(ValueError, Kelvane.pca, MODEL, DATA[:, :3]),
    ),
    "Lars": lambda: Kelvane.Lars(EYE3, np.array([3.0, 2.0, 1.0]), EYE3, EYE3, 0, 1.5, 0),
    "Lars errors": lambda: (
        quiet(
            expect, ValueError, Kelvane.Lars, EYE3, np.array([3.0, 2.0, 1.0]), EYE3, EYE3, 0, 0.5, 0
        ),
        expect(AttributeError, Kelvane.Lars, [[1.0]], [1.0], EYE3, EYE3, 0, 1, 0),
    ),
    "min_pos": lambda: Kelvane.min_pos(np.array([[3.0, -1.0], [0.0, 2.0]])),
    "min_pos errors": lambda: (
        expect(ValueError, Kelvane.min_pos, np.zeros((0, 2))),
        expect(IndexError, Kelvane.min_pos, np.array([1.0, 2.0])),
    ),
    "get_history_value": lambda: Kelvane.get_history_value("A,B", "s,e;s2,e2", 300000),
    "get_history_value errors": lambda: expect(
        IndexError, Kelvane.get_history_value, "A", "s,e;", 1
    ),
    "lookups": lambda: (
        Kelvane.get_model_by_ID(528),
        Kelvane.get_model_by_id_and_version(528, "v1"),
    ),
    "MSSQL errors": lambda: (
        refused_statement(),
        expect(NameError, Kelvane.MSSQL("h", "u", "p", "").ExecQuery, "x"),
    ),
    "main": lambda: Kelvane.main(
        {"Test_Data": {"points": "A,B", "time": "s,e", "interval": 1}, "Model_id": 528}
    ),
    "argument errors": lambda: (
        expect(TypeError, Kelvane.main),
        expect(TypeError, Kelvane.pca, 1, 2, model=3),
        expect(TypeError, Kelvane.get_model_by_ID, 1, 2, 3),
        expect(TypeError, Kelvane.Lars, nope=1),
    ),
}


@pytest.fixture
def fakes(monkeypatch, config):
    monkeypatch.setattr(Kelvane, "requests", FakeRequests({"A": REPLY, "B": REPLY}, record=False))
    monkeypatch.setattr(Kelvane, "pymssql", SQL)
    monkeypatch.setattr(SQL, "rows", [(json.dumps(trained(m=2, k=1, tags=["A", "B"])),)])


@pytest.mark.parametrize("name", list(CASES))
def test_memory_stays_flat(name, fakes):
    with redirect_stdout(io.StringIO()):
        assert_flat(
            CASES[name],
            name,
            CALLS,
            python_bytes=64 * 1024,
            process_bytes=8 * 1024 * 1024,
            warmup=200,
        )
