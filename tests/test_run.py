"""The tools' road of one request: parsed once, its record looked up once, `main`'s result."""

import datetime
import io
import json
import re
import sys

import numpy as np
import pytest

import Kelvane
from kelvane_tools import cli, deployment, diagnosis, fleet, historian, pipeline, train
from kelvane_tools.request import DEFAULT_VERSION, Request
from records import correlated, plant_record

TWO_WINDOWS = "2021-01-13 12:00:00,2021-01-13 14:00:00;2021-01-14 00:00:00,2021-01-14 01:00:00"


class Terminal(io.StringIO):
    def isatty(self):
        return True


def plant_request(points, version=None, time=TWO_WINDOWS):
    doc = {"Test_Data": {"points": points, "time": time, "interval": 300000}, "Model_id": 528}
    if version is not None:
        doc["version"] = version
    return doc


@pytest.fixture
def lookups(monkeypatch):
    """The module's two lookups, counted and still the module's own."""
    calls = []
    for name in ("get_model_by_ID", "get_model_by_id_and_version"):
        real = getattr(Kelvane, name)

        def counted(*args, real=real, name=name):
            calls.append((name, args))
            return real(*args)

        monkeypatch.setattr(Kelvane, name, counted)
    return calls


@pytest.fixture
def plant(modelstore_config, historian_config):
    """Model 528 stored as its current record and as version "v2" on the stand-in servers."""
    record = plant_record(3)
    modelstore_config.store(528, json.dumps(record))
    modelstore_config.store(528, json.dumps(plant_record(5)), version="v2")
    return ",".join(record["para"]["Model_info"]["tags"]), historian_config


class TestRequest:
    @pytest.mark.parametrize(
        "doc, message",
        [
            ([], "the request must be a JSON object"),
            ({"Test_Data": {}}, "Model_id missing"),
            ({"Model_id": 1}, "Test_Data missing"),
            ({"Model_id": 1, "Test_Data": "x"}, "Test_Data is not an object"),
            ({"Model_id": 1, "Test_Data": {"points": "A", "time": "a,b"}}, "interval missing"),
            ({"Model_id": 1, "Test_Data": {"points": 5, "time": "a,b", "interval": 1}}, "points"),
            (
                {"Model_id": 1, "Test_Data": {"points": "A", "time": "a,b;c", "interval": 1}},
                "window 2 ('c') has no ','",
            ),
        ],
    )
    def test_refused_in_words(self, doc, message):
        with pytest.raises(diagnosis.RequestError, match="^request: .*" + re.escape(message)):
            Request.parse(doc)

    @pytest.mark.parametrize(
        "version, current",
        [(None, True), ("v-test", True), ("V-TEST", False), (" v-test", False), (1, False)],
    )
    def test_version_rule_of_main(self, version, current):
        doc = plant_request("A,B", version)
        request = Request.parse(doc)
        assert request.version == (DEFAULT_VERSION if version is None else version)
        assert request.current is current
        assert request.document is doc and Request.parse(request) is request
        assert (request.points, request.exchanges, request.start) == (
            ("A", "B"),
            4,
            "2021-01-13 12:00:00",
        )


class TestPipeline:
    @pytest.mark.parametrize("version", [None, "v2"])
    @pytest.mark.parametrize("terminal", [False, True], ids=["plain", "terminal"])
    def test_result_is_mains_with_one_lookup(self, plant, lookups, version, terminal):
        points, server = plant
        doc = plant_request(points, version)
        expected = Kelvane.main(doc)
        main_asked = [r.params for r in server.requests]
        del lookups[:]
        stream = Terminal() if terminal else io.StringIO()
        before = len(server.requests)
        done = pipeline.monitor(Kelvane, doc, progress=pipeline.progress_on(stream, doc))
        assert done.result == expected and list(done.result) == list(expected)
        assert json.dumps(done.result) == json.dumps(expected)
        assert [r.params for r in server.requests[before:]] == main_asked  # the same exchanges
        name = "get_model_by_ID" if version is None else "get_model_by_id_and_version"
        assert lookups == [(name, (528,) if version is None else (528, version))]
        if terminal:
            assert f"historian {len(main_asked)}/{len(main_asked)} " in stream.getvalue()
        else:
            assert stream.getvalue() == ""

    def test_fleet_task_looks_its_record_up_once(self, plant, lookups, monkeypatch):
        points, _ = plant
        # The task binds the shipped config as the worker's own; undo that afterwards.
        monkeypatch.setitem(sys.modules, "config", sys.modules["config"])
        monkeypatch.setattr(Kelvane, "config", Kelvane.config)
        line = json.loads(fleet.run_task(plant_request(points), fleet.ship_config(Kelvane.config)))
        assert line["status"] == "done", line.get("error")
        assert lookups == [("get_model_by_ID", (528,))]

    def test_gaps_on_a_terminal_are_placed_without_fetching_again(
        self, tmp_path, config, monkeypatch
    ):
        tags = [f"PX_R:V{j}.PNT" for j in range(4)]
        X = correlated(48, seed=2, m=4)
        X[10:20, 1] = np.nan  # nulls: the module's pca refuses the matrix
        X[40:, 3] = np.nan  # a tag whose recording stops early: fewer values than the others
        path = tmp_path / "recording.csv"
        start = datetime.datetime(2021, 1, 13)
        with open(path, "w") as f:
            f.write("time," + ",".join(tags) + "\n")
            for i, row in enumerate(X):
                stamp = start + datetime.timedelta(minutes=5 * i)
                cells = ("" if np.isnan(v) else f"{v:.6f}" for v in row)
                f.write(f"{stamp:%Y-%m-%d %H:%M:%S}," + ",".join(cells) + "\n")
        record = train.train_array(correlated(500, seed=1, m=4), tags=tags, k=1)
        monkeypatch.setattr(Kelvane, "get_model_by_ID", lambda model_id: record)
        doc = {
            "Test_Data": {
                "points": ",".join(tags),
                "time": "2021-01-13 00:00:00,2021-01-13 02:00:00;"
                "2021-01-13 02:00:00,2021-01-13 04:00:00",
                "interval": 300000,
            },
            "Model_id": 9,
        }
        with historian.HistorianServer(str(path), gaps="null") as server:
            config._EXA_IP = server.host
            plain = pipeline.monitor(Kelvane, doc).result
            before = len(server.requests)
            shown = pipeline.monitor(Kelvane, doc, progress=pipeline.Progress(8, Terminal()))
            asked = server.requests[before:]
        assert len(asked) == 8  # each point and window once, none fetched again
        assert json.dumps(diagnosis.to_json(shown.result)) == json.dumps(diagnosis.to_json(plain))
        assert shown.summary["unscored"] == 0 and shown.diagnosis.report["data_quality"]


class TestDeployment:
    def test_bound_for_the_block_only(self, tmp_path):
        path = tmp_path / "config.py"
        path.write_text("_EXA_IP = '127.0.0.42'\n")
        own, registered = Kelvane.config, sys.modules["config"]
        with pytest.raises(RuntimeError):
            with deployment.bound(str(path)) as kelvane:
                assert kelvane.config._EXA_IP == "127.0.0.42"
                assert sys.modules["config"] is kelvane.config
                raise RuntimeError("the work failed")
        assert Kelvane.config is own and sys.modules["config"] is registered

    @pytest.mark.parametrize(
        "text, message",
        [
            (None, "no such file"),
            ("_SQL_IP = 'unclosed\n", "SyntaxError: "),
            ("_PORT = int('x')\n", "ValueError: invalid literal"),
        ],
    )
    def test_load_refuses_in_one_line(self, tmp_path, text, message):
        path = tmp_path / "config.py"
        if text is not None:
            path.write_text(text)
        with pytest.raises(cli.InputError, match=f"^--config {re.escape(str(path))}: .*{message}"):
            deployment.load(str(path))
