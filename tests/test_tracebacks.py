"""The traceback entries each callable adds: its module-qualified name, the file "Kelvane" and
the line of the statement that failed, for one failing input at each line a test can reach."""

import json
import traceback

import numpy as np
import pytest

import Kelvane
from fakes import FakeRequests, FakeSqlClient
from records import model_of, trained

MODEL = model_of(trained(m=3, k=1))
DATA = np.zeros((4, 3))
REPLY = '"[[1610513560000, 1.5], [1610513860000, 2.5]]"'
POINTS = ",".join(MODEL["tags"])
REQUEST = {"Model_id": 1, "Test_Data": {"points": POINTS, "time": "s,e", "interval": 1}}


def entries(call):
    """The (name, line) entries that the module added while call() failed."""
    with pytest.raises(Exception) as info:
        call()
    return [(f.name, f.lineno) for f in traceback.extract_tb(info.tb) if f.filename == "Kelvane"]


def without(mapping, key):
    return {k: v for k, v in mapping.items() if k != key}


def main_with(**request):
    return lambda: Kelvane.main(dict(REQUEST, **request))


def failing(exc):
    def call(*args, **kwargs):
        raise exc

    return call


@pytest.fixture
def clients(monkeypatch, config):
    sql = FakeSqlClient(rows=[(json.dumps({"para": {"Model_info": MODEL}}),)])
    monkeypatch.setattr(Kelvane, "pymssql", sql)
    monkeypatch.setattr(Kelvane, "requests", FakeRequests({tag: REPLY for tag in MODEL["tags"]}))
    return sql


CASES = {
    # main: each step of the request
    "main Model_id": (lambda: Kelvane.main({}), [("Kelvane.main", 2)]),
    "main Test_Data": (lambda: Kelvane.main(without(REQUEST, "Test_Data")), [("Kelvane.main", 9)]),
    "main points": (main_with(Test_Data={"time": "s,e", "interval": 1}), [("Kelvane.main", 10)]),
    "main time": (main_with(Test_Data={"points": POINTS, "interval": 1}), [("Kelvane.main", 11)]),
    "main interval": (
        main_with(Test_Data={"points": POINTS, "time": "s,e"}),
        [("Kelvane.main", 12)],
    ),
    "main points checked": (
        main_with(Test_Data={"points": "A", "time": "s,e", "interval": 1}),
        [("Kelvane.main", 14)],
    ),
    # pca: the model's members in the order they are read
    "pca mean": (lambda: Kelvane.pca({}, DATA), [("Kelvane.pca", 2)]),
    "pca std": (lambda: Kelvane.pca(without(MODEL, "Train_X_std"), DATA), [("Kelvane.pca", 4)]),
    "pca featValue": (lambda: Kelvane.pca(without(MODEL, "featValue"), DATA), [("Kelvane.pca", 6)]),
    "pca K": (lambda: Kelvane.pca(without(MODEL, "K"), DATA), [("Kelvane.pca", 7)]),
    "pca featVec": (lambda: Kelvane.pca(without(MODEL, "featVec"), DATA), [("Kelvane.pca", 8)]),
    "pca selectVec": (lambda: Kelvane.pca(without(MODEL, "selectVec"), DATA), [("Kelvane.pca", 9)]),
    # min_pos and Lars
    "min_pos empty": (lambda: Kelvane.min_pos(np.zeros((0, 2))), [("Kelvane.min_pos", 2)]),
    "min_pos one axis": (lambda: Kelvane.min_pos(np.array([1.0, 2.0])), [("Kelvane.min_pos", 7)]),
    "Lars shape": (
        lambda: Kelvane.Lars([[1.0]], [1.0], np.eye(3), np.eye(3), 0, 1, 0),
        [("Kelvane.Lars", 2)],
    ),
    # the historian client
    "history windows": (
        lambda: Kelvane.get_history_value("x0", "s,e;", 1),
        [("Kelvane.get_history_value", 8)],
    ),
    "history reply": (
        lambda: Kelvane.get_history_value("nope", "s,e", 1),
        [("Kelvane.get_history_value", 10)],
    ),
    # MSSQL and the lookups
    "MSSQL no database": (
        lambda: Kelvane.MSSQL("h", "u", "p", "").ExecQuery("x"),
        [("Kelvane.MSSQL.ExecQuery", 16), ("Kelvane.MSSQL.__GetConnect", 6)],
    ),
    "MSSQL execute": (
        lambda: Kelvane.MSSQL("h", "u", "p", "d").ExecNonQuery(None),
        [("Kelvane.MSSQL.ExecNonQuery", 32)],
    ),
}


@pytest.mark.parametrize("name", list(CASES))
def test_entries_name_the_failing_line(name, clients):
    call, expected = CASES[name]
    if name == "MSSQL execute":
        clients.fail["execute"] = ValueError("refused")
    assert entries(call) == expected


def test_lookup_without_a_row_fails_at_its_first_row(clients):
    clients.rows = []
    assert entries(lambda: Kelvane.get_model_by_ID(1)) == [("Kelvane.get_model_by_ID", 4)]


@pytest.mark.parametrize(
    "version, lookup",
    [
        ("v-test", [("Kelvane.main", 6), ("Kelvane.get_model_by_ID", 3)]),
        ("v2", [("Kelvane.main", 8), ("Kelvane.get_model_by_id_and_version", 3)]),
    ],
)
def test_main_names_the_lookup_it_called(clients, version, lookup):
    clients.fail["execute"] = ValueError("refused")
    assert entries(main_with(version=version)) == lookup + [("Kelvane.MSSQL.ExecQuery", 17)]


@pytest.mark.parametrize("replaced, line", [("get_history_value", 14), ("pca", 15)])
def test_main_marks_the_step_whose_callable_failed(clients, monkeypatch, replaced, line):
    monkeypatch.setattr(Kelvane, replaced, failing(ValueError(replaced)))
    assert entries(main_with()) == [("Kelvane.main", line)]


def test_main_marks_its_last_step(clients, monkeypatch):
    monkeypatch.setattr(Kelvane, "get_history_value", lambda *args: DATA)
    assert entries(main_with(Test_Data={"points": POINTS, "time": "se", "interval": 1})) == [
        ("Kelvane.main", 16)
    ]
