"""Fleets on a Dask cluster against the project's servers, and those servers under many clients."""

import csv
import datetime
import io
import json
import pickle
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import types

import pymssql
import pytest
import requests

import Kelvane
from kelvane_tools import fleet, run
from kelvane_tools.constants import TIME_FORMAT
from kelvane_tools.historian import ENDPOINT, HistorianServer
from fixtures_modelstore import PASSWORD
from kelvane_tools.modelstore import ModelStoreServer
from records import plant_record

distributed = pytest.importorskip("distributed")

MODELS = {901: 3, 902: 5, 903: 8}  # id: K
UNKNOWN = 999
# Four windows over the injected faults, the last one shorter: episodes to isolate.
BACKFILL = {
    "start": "2021-01-13 12:00:00",
    "end": "2021-01-14 10:00:00",
    "window_s": 6 * 3600,
    "interval": 300000,
}


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    """The model store holding models 901-903 and the historian, plus a config file for them."""
    folder = tmp_path_factory.mktemp("fleet-servers")
    store = ModelStoreServer(folder / "modelstore.sqlite", PASSWORD)
    with store, HistorianServer() as historian:
        tags = None
        for model_id, k in MODELS.items():
            record = plant_record(k)
            store.store(model_id, json.dumps(record))
            tags = record["para"]["Model_info"]["tags"]
        config = folder / "config.py"
        config.write_text(
            f"_EXA_IP = {historian.host!r}\n_SQL_IP = {store.host!r}\n"
            f"_PORT = {store.port!r}\n_SQL_PWD = {PASSWORD!r}\n"
        )
        yield types.SimpleNamespace(
            store=store, historian=historian, config=config, points=",".join(tags)
        )


@pytest.fixture(scope="module")
def cluster():
    """A cluster of two worker processes started apart from the fleet, as a real one would be."""
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        silence_logs=50,
        scheduler_kwargs=fleet.LOOPBACK_SCHEDULER,
    ) as started:
        yield started


@pytest.fixture
def client(cluster):
    with distributed.Client(cluster) as c:
        yield c


def fleet_file(path, model_ids, points, **backfill):
    doc = {
        "models": [{"Model_id": m, "points": points} for m in model_ids],
        "backfill": {**BACKFILL, **backfill},
    }
    path.write_text(json.dumps(doc))
    return path


def lines(out):
    return [json.loads(text) for text in (out / "results.jsonl").read_text().splitlines()]


def summary(out):
    with open(out / "summary.csv", newline="") as f:
        return list(csv.DictReader(f))


@pytest.fixture(scope="module")
def backfill(servers, cluster, tmp_path_factory):
    """One fleet run over --scheduler: 3 models and an unknown one, 4 windows each."""
    folder = tmp_path_factory.mktemp("fleet-backfill")
    path = fleet_file(folder / "fleet.json", [*MODELS, UNKNOWN], servers.points)
    out = folder / "out"
    code = fleet.main(
        [
            str(path),
            "--out",
            str(out),
            "--scheduler",
            cluster.scheduler_address,
            "--config",
            str(servers.config),
            "--retries",
            "0",
        ]
    )
    return types.SimpleNamespace(code=code, out=out, path=path, lines=lines(out))


class TestBackfill:
    def test_each_task_agrees_with_run_report(self, backfill, servers, tmp_path, capsys):
        done = [line for line in backfill.lines if line["status"] == "done"]
        assert sorted((line["model"], line["window"]) for line in done) == sorted(
            (m, w)
            for m in MODELS
            for w in fleet.windows(BACKFILL["start"], BACKFILL["end"], BACKFILL["window_s"])
        )
        for n, line in enumerate(done):
            (tmp_path / "request.json").write_text(json.dumps(line["request"]))
            report, result = tmp_path / f"report{n}.json", tmp_path / f"result{n}.json"
            assert (
                run.main(
                    [
                        str(tmp_path / "request.json"),
                        "--out",
                        str(result),
                        "--report",
                        str(report),
                        "--config",
                        str(servers.config),
                    ]
                )
                == 0
            )
            assert line["report"] == json.loads(report.read_text())
            spe = json.loads(result.read_text())["SPE"]
            assert line["summary"]["samples"] == len(spe) and line["summary"]["spe_max"] == max(spe)
        capsys.readouterr()
        assert {line["summary"]["samples"] for line in done} == {72, 48}
        assert any(line["report"]["episodes"] for line in done)

    def test_unknown_model_fails_alone(self, backfill, servers, tmp_path, capsys):
        failed = [line for line in backfill.lines if line["status"] == "failed"]
        assert backfill.code == 1
        assert {line["model"] for line in failed} == {UNKNOWN} and len(failed) == 4
        # The fleet says what `run` says of the same request.
        (tmp_path / "request.json").write_text(json.dumps(failed[0]["request"]))
        capsys.readouterr()
        assert (
            run.main(
                [
                    str(tmp_path / "request.json"),
                    "--out",
                    str(tmp_path / "result.json"),
                    "--config",
                    str(servers.config),
                ]
            )
            == 2
        )
        said = capsys.readouterr().err
        assert said.startswith(f"run: request: model {UNKNOWN} has no record in Model_CFG")
        assert {line["error"] for line in failed} == {said[len("run: ") : -1]}
        assert all(line["attempts"] == 1 and "report" not in line for line in failed)
        assert PASSWORD not in (backfill.out / "results.jsonl").read_text()

    def test_summary_table(self, backfill):
        rows = summary(backfill.out)
        assert [(int(r["model"]), r["window_start"]) for r in rows] == [
            (m, w.split(",")[0])
            for m in [*MODELS, UNKNOWN]
            for w in fleet.windows(BACKFILL["start"], BACKFILL["end"], BACKFILL["window_s"])
        ]
        by_window = {(line["model"], line["window"].split(",")[0]): line for line in backfill.lines}
        for row in rows:
            line = by_window[(int(row["model"]), row["window_start"])]
            if row["status"] == "failed":
                assert row["error"] == line["error"] and row["samples"] == ""
                continue
            report = line["report"]
            assert int(row["samples"]) == len(report["samples"]["SPE"])
            assert float(row["t2_max"]) == max(report["samples"]["T2"])
            assert int(row["alarmed"]) == sum(report["samples"]["alarm"])
            assert int(row["episodes"]) == len(report["episodes"])
            spe_episodes = [
                e for e in report["episodes"] if "SPE" in e["statistics"] and e["isolated"]
            ]
            top = (
                max(spe_episodes, key=lambda e: e["peak"]["SPE"])["isolated"][0]["tag"]
                if spe_episodes
                else ""
            )
            assert row["top_isolated"] == top

    def test_resume_runs_only_what_is_missing(self, backfill, servers, cluster, tmp_path):
        out = tmp_path / "out"
        out.mkdir()
        earlier = (backfill.out / "results.jsonl").read_text().splitlines(keepends=True)
        done = [text for text in earlier if json.loads(text)["status"] == "done"]
        failed = [text for text in earlier if text not in done]
        # Half the finished lines, the failures, and a line cut short by a killed run.
        kept = done[::2] + failed
        (out / "results.jsonl").write_text("".join(kept) + done[1][:40])
        code = fleet.main(
            [
                str(backfill.path),
                "--out",
                str(out),
                "--scheduler",
                cluster.scheduler_address,
                "--config",
                str(servers.config),
                "--retries",
                "0",
            ]
        )
        assert code == 1
        texts = (out / "results.jsonl").read_text().splitlines()
        assert texts[len(kept)] == done[1][:40]
        again = [json.loads(text) for text in texts[len(kept) + 1 :]]
        skipped = {json.loads(text)["key"] for text in done[::2]}
        assert sorted(line["key"] for line in again) == sorted(
            line["key"] for line in backfill.lines if line["key"] not in skipped
        )
        assert summary(out) == summary(backfill.out)

    def test_interrupt_keeps_what_finished(self, servers, client, tmp_path, monkeypatch):
        monkeypatch.setattr(fleet.Progress, "every", 0)  # a redraw after every task

        class Terminal:
            """A terminal where the user presses Ctrl-C once the first task is in."""

            text, pressed = "", False

            def isatty(self):
                return True

            def write(self, text):
                self.text += text
                if "fleet: 1/" in text and not self.pressed:
                    self.pressed = True
                    raise KeyboardInterrupt

            def flush(self):
                pass

        config = fleet.ship_config(run.load_config(str(servers.config)))
        requests_ = fleet.requests_of(
            {"models": [{"Model_id": 901, "points": servers.points}], "backfill": BACKFILL}
        )
        outcome = fleet.run_fleet(requests_, tmp_path, client, config, stream=Terminal())
        assert outcome.interrupted and outcome.exit_code == 130 and outcome.done == 1
        assert len(lines(tmp_path)) == 1 and len(summary(tmp_path)) == 1
        assert not [f for f in client.futures.values() if f.status == "pending"]
        outcome = fleet.run_fleet(requests_, tmp_path, client, config, stream=io.StringIO())
        assert (outcome.skipped, outcome.done, outcome.exit_code) == (1, 3, 0)

    def test_embedded_cluster_with_config_from_the_import_path(
        self, servers, config, tmp_path, capsys
    ):
        config._EXA_IP, config._SQL_IP = servers.historian.host, servers.store.host
        config._PORT, config._SQL_PWD = servers.store.port, PASSWORD
        windows = fleet.windows("2021-01-13 12:00:00", "2021-01-13 14:00:00", 3600)
        docs = [
            {
                "Test_Data": {"points": servers.points, "time": w, "interval": 300000},
                "Model_id": 902,
            }
            for w in windows
        ]
        (tmp_path / "fleet.json").write_text(json.dumps({"requests": docs}))
        assert (
            fleet.main(
                [str(tmp_path / "fleet.json"), "--out", str(tmp_path / "out"), "--workers", "2"]
            )
            == 0
        )
        assert sorted(line["window"] for line in lines(tmp_path / "out")) == windows
        assert {line["status"] for line in lines(tmp_path / "out")} == {"done"}
        assert "fleet: 2 tasks: 2 done, 0 failed" in capsys.readouterr().out


def test_largest_fleet_starts_at_once_and_stops_on_sigint(servers, tmp_path):
    """A fleet of as many windows as a fleet may hold gets its first results within the time
    limit below, and SIGINT ends it soon after with what finished written down."""
    start = datetime.datetime(2021, 1, 13, 12)
    end = start + datetime.timedelta(minutes=fleet.MAX_TASKS)
    path = fleet_file(
        tmp_path / "fleet.json",
        [901],
        servers.points,
        start=f"{start:{TIME_FORMAT}}",
        end=f"{end:{TIME_FORMAT}}",
        window_s=60,
        interval=60000,
    )
    out = tmp_path / "out"
    command = subprocess.Popen(
        [
            sys.executable,
            "-m",
            "kelvane_tools.fleet",
            str(path),
            "--out",
            str(out),
            "--config",
            str(servers.config),
            "--workers",
            "2",
        ],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        start_new_session=True,
    )
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and command.poll() is None:
            if (out / "results.jsonl").exists() and (out / "results.jsonl").read_text().count(
                "\n"
            ) >= 3:
                break
            time.sleep(0.2)
        assert command.poll() is None and (out / "results.jsonl").read_text().count("\n") >= 3
        command.send_signal(signal.SIGINT)
        said, err = command.communicate(timeout=30)
    finally:
        if command.poll() is None:
            command.kill()
            command.communicate()
    assert command.returncode == 130, err
    finished = lines(out)
    assert {line["status"] for line in finished} == {"done"}
    assert said.startswith(f"fleet: interrupted: {fleet.MAX_TASKS} tasks: {len(finished)} done")
    assert [row["window_start"] for row in summary(out)] == sorted(
        line["window"].split(",")[0] for line in finished
    )


def quick_task():
    """A task that answers at once with a line of the shape run_task writes (made here so the
    cluster receives it by value)."""

    def task(request, config, persistence, retries, backoff, onset, max_missing):
        from kelvane_tools.fleet import task as shipped

        line = shipped._head(request, persistence)
        line.update(
            status="done",
            attempts=1,
            options=[retries, backoff],
            summary={"samples": 1, "spe_max": 0.5, "t2_max": -1.5},
            report={"samples": {"alarm": [True]}, "episodes": []},
        )
        return json.dumps(line)

    return task


class TestHandOver:
    """Tasks reach the cluster a few at a time; the results file of an earlier run is trusted
    only where its lines have a task's shape."""

    FLEET = {
        "models": [{"Model_id": 901, "points": "A,B"}],
        "backfill": {
            "start": "2021-01-13 00:00:00",
            "end": "2021-01-13 05:00:00",
            "window_s": 60,
            "interval": 60000,
        },
    }

    @pytest.fixture
    def quick(self, monkeypatch):
        monkeypatch.setattr(fleet.runner, "run_task", quick_task())

    def test_in_flight_bounded_by_the_workers_not_the_fleet(
        self, client, quick, tmp_path, monkeypatch
    ):
        requests_ = fleet.requests_of(self.FLEET)
        seen, row = [], fleet.summary_row

        def counted(line):
            seen.append(len(client.futures))
            return row(line)

        monkeypatch.setattr(fleet.runner, "summary_row", counted)
        outcome = fleet.run_fleet(
            requests_,
            tmp_path,
            client,
            fleet.ShippedConfig({}, {}),
            retries=0,
            backoff=0.25,
            stream=io.StringIO(),
        )
        assert (outcome.done, outcome.exit_code) == (300, 0)
        assert {tuple(line["options"]) for line in lines(tmp_path)} == {(0, 0.25)}
        assert len(seen) == 300 and max(seen) <= fleet._in_flight(client) < 300
        assert sorted(line["window"] for line in lines(tmp_path)) == fleet.windows(
            "2021-01-13 00:00:00", "2021-01-13 05:00:00", 60
        )
        assert len(summary(tmp_path)) == 300

    @pytest.mark.parametrize(
        "bad",
        [
            {"key": []},
            {"key": "K", "status": "done", "persistence": 3, "summary": [1], "report": {}},
            {"key": "K", "status": "done"},
            {
                "key": "K",
                "status": "done",
                "persistence": 3,
                "summary": {"samples": 1, "spe_max": 0.5, "t2_max": 0.5},
                "report": {"samples": {"alarm": []}, "episodes": [{"peak": "high"}]},
            },
            {"key": "K", "status": "failed", "error": {"text": "x"}},
            ["K"],
        ],
        ids=[
            "unhashable-key",
            "summary-list",
            "bare-done",
            "episode-shape",
            "error-object",
            "list",
        ],
    )
    def test_lines_of_the_wrong_shape_run_again(self, client, quick, tmp_path, bad):
        requests_ = fleet.requests_of(self.FLEET)[:4]
        key = fleet.task_key(requests_[0])
        text = json.dumps(bad).replace('"K"', json.dumps(key))
        (tmp_path / "results.jsonl").write_text(text + "\n")
        outcome = fleet.run_fleet(
            requests_, tmp_path, client, fleet.ShippedConfig({}, {}), stream=io.StringIO()
        )
        assert (outcome.skipped, outcome.done, outcome.exit_code) == (0, 4, 0)
        assert [row["status"] for row in summary(tmp_path)] == ["done"] * 4
        outcome = fleet.run_fleet(
            requests_, tmp_path, client, fleet.ShippedConfig({}, {}), stream=io.StringIO()
        )
        assert (outcome.skipped, outcome.done) == (4, 0)


@pytest.mark.parametrize(
    "doc, message",
    [
        ([], "must hold a JSON object"),
        ({"models": []}, 'needs "requests"'),
        ({"requests": [{}], "models": []}, "not both"),
        ({"requests": [5]}, r"requests\[0\] must be an object"),
        ({"models": [{"points": "A"}], "backfill": BACKFILL}, r"models\[0\]: Model_id missing"),
        ({"models": [{"Model_id": 1, "points": ""}], "backfill": BACKFILL}, r"models\[0\]: points"),
        (
            {"models": [{"Model_id": 1, "points": "A"}], "backfill": {**BACKFILL, "window_s": 0}},
            "window_s",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": {**BACKFILL, "interval": True},
            },
            "interval",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": {**BACKFILL, "end": BACKFILL["start"]},
            },
            "start must lie before end",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": {**BACKFILL, "start": "13.01.2021"},
            },
            "is not a time",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": {**BACKFILL, "window_s": 1, "end": "2099-01-01 00:00:00"},
            },
            "more than",
        ),
        (
            {"models": [{"Model_id": 1, "points": "A"}], "backfill": {"start": BACKFILL["start"]}},
            "end missing",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": {**BACKFILL, "window_s": 10**30},
            },
            "window_s must be a whole number of seconds from 1 to 1000000000$",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": {**BACKFILL, "window_s": 1e300},
            },
            "window_s must be a whole number",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": {**BACKFILL, "interval": 10**30},
            },
            "interval must be a whole number of milliseconds",
        ),
        (
            {"models": [{"Model_id": 1, "points": "A", "Version": "v2"}], "backfill": BACKFILL},
            r"models\[0\]: unknown key 'Version'; a model takes Model_id, version, points$",
        ),
        (
            {"models": [{"Model_id": 1, "points": "A"}], "backfill": {**BACKFILL, "Start": 1}},
            "backfill: unknown key 'Start'; a backfill takes start, end, window_s, interval$",
        ),
        (
            {
                "models": [{"Model_id": 1, "points": "A"}],
                "backfill": BACKFILL,
                "comment": "",
                "x": 1,
            },
            "the fleet file: unknown keys 'comment', 'x'; a fleet file holds \"requests\", or "
            '"models" with "backfill"$',
        ),
        ({"requests": [{}], "Models": []}, "the fleet file: unknown key 'Models'"),
    ],
)
def test_refused_fleet_files(doc, message, tmp_path, capsys):
    (tmp_path / "fleet.json").write_text(json.dumps(doc))
    assert fleet.main([str(tmp_path / "fleet.json"), "--out", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert err.startswith("fleet: ") and err.count("\n") == 1
    assert re.search(message, err)


def test_windows_and_requests_of_a_backfill():
    assert fleet.windows("2021-01-13 00:00:00", "2021-01-14 02:00:00", 43200) == [
        "2021-01-13 00:00:00,2021-01-13 12:00:00",
        "2021-01-13 12:00:00,2021-01-14 00:00:00",
        "2021-01-14 00:00:00,2021-01-14 02:00:00",
    ]
    docs = fleet.requests_of(
        {
            "models": [
                {"Model_id": 5, "version": "v2", "points": "A,B"},
                {"Model_id": 6, "points": "C"},
            ],
            "backfill": {
                "start": "2021-01-13 00:00:00",
                "end": "2021-01-13 01:00:00",
                "window_s": 3600,
                "interval": 60000,
            },
        }
    )
    assert list(docs) == [
        {
            "Test_Data": {
                "points": "A,B",
                "time": "2021-01-13 00:00:00,2021-01-13 01:00:00",
                "interval": 60000,
            },
            "Model_id": 5,
            "version": "v2",
        },
        {
            "Test_Data": {
                "points": "C",
                "time": "2021-01-13 00:00:00,2021-01-13 01:00:00",
                "interval": 60000,
            },
            "Model_id": 6,
        },
    ]
    assert fleet.task_key(docs[0]) == fleet.task_key(json.loads(json.dumps(docs[0])))
    assert fleet.task_key(docs[0]) != fleet.task_key(docs[1])
    # The largest window near the end of the calendar: one window, no overflow.
    assert fleet.windows("9999-12-31 00:00:00", "9999-12-31 23:59:59", 10**9) == [
        "9999-12-31 00:00:00,9999-12-31 23:59:59"
    ]


def test_summary_cells_never_start_a_formula(tmp_path):
    """Text from a fleet file or a record that a spreadsheet would take for a formula is led by
    a single quote; numbers, negative ones too, stay numbers."""
    rows = {
        "a": (
            '=HYPERLINK("http://x","y")',
            "+v2",
            "2021-01-13 00:00:00",
            "done",
            12,
            -1.5,
            0.25,
            0,
            1,
            "@SUM(A1)",
            "-err",
        ),
        "b": (-5, "\tv", "", "failed", None, None, None, None, None, "a;=1+1", "\rx"),
        "c": (528, "v-test", "2021-01-13 00:00:00", "done", 3, 2.0, 1e-05, 0, 0, "PX_T:V1.PNT", ""),
    }
    fleet.write_summary(tmp_path / "summary.csv", ["a", "b", "c"], rows)
    text = (tmp_path / "summary.csv").read_bytes().decode()
    assert text.split("\r\n")[1:] == [
        '"\'=HYPERLINK(""http://x"",""y"")","\'+v2","2021-01-13 00:00:00","done",12,-1.5,0.25,0,1,'
        '"\'@SUM(A1)","\'-err"',
        '-5,"\'\tv","","failed","","","","","","a;=1+1","\'\rx"',
        '528,"v-test","2021-01-13 00:00:00","done",3,2.0,1e-05,0,0,"PX_T:V1.PNT",""',
        "",
    ]
    with open(tmp_path / "summary.csv", newline="") as f:
        read = list(csv.DictReader(f))
    assert [r["model"] for r in read] == ['\'=HYPERLINK("http://x","y")', "-5", "528"]


def test_usage_errors(tmp_path, capsys):
    (tmp_path / "fleet.json").write_text(json.dumps({"requests": [{}]}))
    assert (
        fleet.main(
            [
                str(tmp_path / "fleet.json"),
                "--out",
                str(tmp_path / "o"),
                "--config",
                str(tmp_path / "absent.py"),
            ]
        )
        == 2
    )
    assert capsys.readouterr().err == (
        f"fleet: --config {tmp_path / 'absent.py'}: no such file (see examples/config.example.py)\n"
    )
    with pytest.raises(SystemExit) as stop:
        fleet.main(
            [
                str(tmp_path / "fleet.json"),
                "--out",
                "o",
                "--workers",
                "2",
                "--scheduler",
                "tcp://x:1",
            ]
        )
    assert stop.value.code == 2
    capsys.readouterr()
    assert (
        fleet.main(
            [
                str(tmp_path / "fleet.json"),
                "--out",
                str(tmp_path / "o"),
                "--scheduler",
                "not-an-address",
            ]
        )
        == 2
    )
    assert capsys.readouterr().err.startswith("fleet: --scheduler: ")


class TestShippedConfig:
    def test_values_read_here_and_secret_kept_out_of_its_repr(self, monkeypatch):
        monkeypatch.setenv("FLEET_TEST_PWD", "s3cret-pw")
        module = types.ModuleType("config")
        exec(
            "import os\n_EXA_IP = '127.0.0.9'\n_PORT = 1433\n_EXA_TIMEOUT = (5, 60)\n"
            "def helper(): pass\n"
            "def __getattr__(name):\n"
            "    if name == '_SQL_PWD':\n"
            "        return os.environ['FLEET_TEST_PWD']\n"
            "    raise AttributeError(f'config.{name}: not set here')\n",
            module.__dict__,
        )
        shipped = fleet.ship_config(module)
        assert "s3cret-pw" not in repr(shipped)
        monkeypatch.delenv("FLEET_TEST_PWD")
        worker = pickle_round_trip(shipped).module()
        assert (worker._SQL_PWD, worker._PORT, worker._EXA_TIMEOUT) == ("s3cret-pw", 1433, (5, 60))
        assert not hasattr(worker, "helper") and not hasattr(worker, "os")
        with pytest.raises(AttributeError, match=r"^config\._SQL_IP: not set here$"):
            worker._SQL_IP  # noqa: B018 (the lookup is what fails)

    def test_worker_binds_kelvane_to_the_shipped_config(self, monkeypatch):
        monkeypatch.setitem(sys.modules, "config", sys.modules["config"])
        monkeypatch.setattr(Kelvane, "config", Kelvane.config)
        module = types.ModuleType("config")
        module._EXA_IP = "127.0.0.9"
        kelvane = fleet._kelvane(fleet.ship_config(module))
        assert kelvane is Kelvane and Kelvane.config is sys.modules["config"]
        assert Kelvane.config._EXA_IP == "127.0.0.9"


def pickle_round_trip(value):
    return pickle.loads(pickle.dumps(value))


def _operational(code):
    return pymssql.OperationalError((code, b"DB-Lib error message %d" % code))


def _chained():
    try:
        raise ConnectionResetError(104, "Connection reset by peer")
    except ConnectionResetError as e:
        try:
            raise RuntimeError("the exchange broke") from e
        except RuntimeError as outer:
            return outer


@pytest.mark.parametrize(
    "error, retried",
    [
        (ConnectionRefusedError(111, "Connection refused"), True),
        (ConnectionResetError(104, "Connection reset by peer"), True),
        (requests.ConnectionError("refused"), True),
        (_operational(20009), True),
        (_operational(17809), True),
        (_chained(), True),
        (requests.ConnectTimeout("slow"), False),
        (requests.ReadTimeout("slow"), False),
        (_operational(18456), False),
        (IndexError("list index out of range"), False),
        (KeyError("interval"), False),
    ],
)
def test_which_failures_are_retried(error, retried):
    assert fleet.transient(error) is retried


class TestAttempts:
    @pytest.fixture
    def shipped(self, servers, monkeypatch):
        # run_task binds the test process's Kelvane to what it ships: undone afterwards.
        monkeypatch.setitem(sys.modules, "config", sys.modules["config"])
        monkeypatch.setattr(Kelvane, "config", Kelvane.config)
        waits = []
        monkeypatch.setattr(fleet.task, "_sleep", waits.append)
        return fleet.ship_config(run.load_config(str(servers.config))), waits

    def request(self, servers):
        return {
            "Test_Data": {
                "points": servers.points,
                "time": "2021-01-13 12:00:00,2021-01-13 13:00:00",
                "interval": 300000,
            },
            "Model_id": 901,
        }

    @pytest.mark.parametrize(
        "failures, retries, status, attempts, waits, error",
        [
            ([ConnectionResetError(104, "reset")], 3, "done", 2, [0.5], None),
            ([_operational(20009)] * 2, 3, "done", 3, [0.5, 1.0], None),
            (
                [_operational(20009)] * 4,
                2,
                "failed",
                3,
                [0.5, 1.0],
                "cannot reach the model store at 127.0.0.1:",
            ),
            (
                [IndexError("list index out of range")],
                3,
                "failed",
                1,
                [],
                "request: model 901 has no record in Model_CFG; store one with "
                "'kelvane-modelstore load --model-id 901 RECORD.json'",
            ),
        ],
    )
    def test_bounded_retries_with_backoff(
        self, servers, shipped, monkeypatch, failures, retries, status, attempts, waits, error
    ):
        config, slept = shipped
        real = Kelvane.get_model_by_ID
        left = list(failures)

        def lookup(model_id):
            if left:
                raise left.pop(0)
            return real(model_id)

        monkeypatch.setattr(Kelvane, "get_model_by_ID", lookup)
        line = json.loads(
            fleet.run_task(self.request(servers), config, retries=retries, backoff=0.5)
        )
        assert (line["status"], line["attempts"], slept) == (status, attempts, waits)
        if status == "failed":
            assert line["error"].startswith(error)

    def test_refused_model_store_is_retried_then_recorded(self, servers, shipped):
        config, slept = shipped
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))  # bound, never listening: connections are refused
        try:
            config.values["_PORT"] = closed.getsockname()[1]
            line = json.loads(
                fleet.run_task(self.request(servers), config, retries=2, backoff=0.25)
            )
        finally:
            closed.close()
        assert (line["status"], line["attempts"], slept) == ("failed", 3, [0.25, 0.5])
        assert "Connection refused" in line["error"]


# ---------------------------------------------------------------------------- servers under load

CLIENTS = 12


def run_clients(work):
    """`work(n)` on CLIENTS threads at once; their exceptions, once all have finished."""
    errors, barrier = [], threading.Barrier(CLIENTS)

    def client(n):
        try:
            barrier.wait(timeout=30)
            work(n)
        except Exception as e:  # gathered for the assertion; a thread's own would be lost
            errors.append(e)

    threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(CLIENTS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(120)
    assert not any(thread.is_alive() for thread in threads)
    return errors


# A stalled client holds its connection open far longer than the normal clients' own time
# limits, so a server that served it first would fail them.
STALLS = [b"", b"GET /exawebapi/exa", b"\x12\x01\x00\x40\x00\x00"]


@pytest.mark.parametrize("stall", STALLS, ids=["silent", "half-request", "half-packet"])
def test_historian_serves_many_clients_beside_a_stalled_one(stall):
    with HistorianServer(timeout=300) as server:
        held = socket.create_connection((server.host, server.port), timeout=10)
        held.sendall(stall)
        url = f"http://{server.host}:{server.port}{ENDPOINT}"
        tags = list(server.data.columns)

        def work(n):
            reply = requests.get(
                url,
                params={
                    "ItemName": tags[n % len(tags)],
                    "StartingTime": "2021-01-13 00:00:00",
                    "TerminalTime": "2021-01-14 00:00:00",
                    "SamplingPeriod": "300000",
                },
                timeout=(5, 20),
            )
            reply.raise_for_status()
            assert len(json.loads(json.loads(reply.text))) == 288

        try:
            assert run_clients(work) == []
        finally:
            held.close()


@pytest.mark.parametrize("stall", STALLS, ids=["silent", "half-request", "half-packet"])
def test_model_store_serves_many_clients_beside_a_stalled_one(stall, tmp_path):
    with ModelStoreServer(
        tmp_path / "store.sqlite", PASSWORD, login_timeout=300, idle_timeout=300
    ) as store:
        store.store(7, json.dumps({"para": {"n": 7}}))
        held = socket.create_connection((store.host, store.port), timeout=10)
        held.sendall(stall)

        def work(n):
            with pymssql.connect(
                host=store.host,
                port=store.port,
                user="sa",
                password=PASSWORD,
                database="alert",
                login_timeout=20,
                timeout=20,
            ) as conn:
                cursor = conn.cursor()
                cursor.execute("SELECT Model_info FROM Model_CFG WHERE model_id = %s", (7,))
                assert json.loads(cursor.fetchall()[0][0]) == {"para": {"n": 7}}

        try:
            assert run_clients(work) == []
        finally:
            held.close()
        assert store.logins == CLIENTS


def test_results_line_is_strict_json_when_the_result_is_not(servers, monkeypatch):
    """A not-a-number in the result reaches the line as null, never as NaN."""
    monkeypatch.setitem(sys.modules, "config", sys.modules["config"])
    monkeypatch.setattr(Kelvane, "config", Kelvane.config)
    real = Kelvane.pca

    def pca(model, data):
        result = real(model, data)
        result["R"] = float("nan")
        return result

    monkeypatch.setattr(Kelvane, "pca", pca)
    request = {
        "Test_Data": {
            "points": servers.points,
            "time": "2021-01-13 12:00:00,2021-01-13 13:00:00",
            "interval": 300000,
        },
        "Model_id": 901,
    }
    text = fleet.run_task(request, fleet.ship_config(run.load_config(str(servers.config))))
    assert "NaN" not in text and json.loads(text)["summary"]["R"] is None
