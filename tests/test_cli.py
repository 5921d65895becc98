"""The tools' shared conventions: --version, exit codes, one-line messages, Ctrl-C."""

import contextlib
import json
import os
import signal
import socket
import sqlite3
import subprocess
import sys
import time

import numpy as np
import pytest

import kelvane_tools
from kelvane_tools import demo, fleet, historian, run, train
from kelvane_tools.modelstore.__main__ import main as modelstore_main
from test_historian import loopback_socket

TOOLS = [train.main, run.main, modelstore_main, historian.main, demo.main, fleet.main]
TAGS = [
    "PX_K1_10DCS01A:HAD10CT101.PNT",
    "PX_K1_10DCS01A:HAD10CT102.PNT",
    "PX_K1_10DCS01A:HAD10CP101.PNT",
]
WINDOW = "2021-01-13 00:00:00,2021-01-13 02:00:00"


@pytest.mark.parametrize("main", TOOLS, ids=lambda m: m.__module__)
def test_version(main, capsys):
    with pytest.raises(SystemExit) as stop:
        main(["--version"])
    assert stop.value.code == 0
    name = main.__module__.split(".")[1].replace("__main__", "modelstore")
    assert capsys.readouterr().out == f"kelvane-{name} {kelvane_tools.__version__}\n"


@pytest.mark.parametrize(
    "main, argv",
    [
        (train.main, ["--data"]),
        (run.main, ["request.json", "--persistence", "0"]),
        (historian.main, ["--port", "70000"]),
        (modelstore_main, ["load", "FILE"]),
        (fleet.main, ["fleet.json", "--out", "o", "--retries", "-1"]),
    ],
)
def test_usage_errors_exit_2_under_the_tool_prefix(main, argv, capsys):
    with pytest.raises(SystemExit) as stop:
        main(argv)
    assert stop.value.code == 2
    last = capsys.readouterr().err.splitlines()[-1]
    assert last.startswith(main.__module__.split(".")[1].replace("__main__", "modelstore") + ": ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def closed_historian():
    """A loopback address whose port 9000 is bound but not listening: connections are refused."""
    with loopback_socket(listen=False) as s:
        yield s.getsockname()[0]


@pytest.fixture
def deployment(modelstore_config, historian_config, config, tmp_path):
    """Both servers, the config pointed at them, model 5 stored and a request for it."""
    rows = historian_config.data
    X = np.array([rows.columns[t] for t in TAGS]).T[:2000]
    record = train.train_array(X, tags=TAGS, k=1)
    odd = train.train_array(X, tags=TAGS[:2] + ["PX_X:NOPE.PNT"], k=1)
    for model_id, rec in ((5, record), (6, odd)):
        path = tmp_path / f"record{model_id}.json"
        train.write_record(rec, path)
        assert modelstore_main(["load", "--model-id", str(model_id), str(path)]) == 0
    request = {
        "Test_Data": {"points": ",".join(TAGS), "time": WINDOW, "interval": 300000},
        "Model_id": 5,
    }
    return {"config": config, "tmp": tmp_path, "request": request, "store": modelstore_config}


def _request(deployment, **changes):
    request = json.loads(json.dumps(deployment["request"]))
    for key, value in changes.items():
        if key == "points":
            request["Test_Data"]["points"] = value
        else:
            request[key] = value
    path = deployment["tmp"] / "request.json"
    path.write_text(json.dumps(request))
    return str(path)


def _one_line(err, prefix):
    assert err.count("\n") == 1 and err.startswith(prefix), err
    assert "Traceback" not in err
    return err


@pytest.mark.parametrize(
    "case, code, fragments",
    [
        (
            "unknown model",
            2,
            [
                "run: request: model 99 has no record in Model_CFG",
                "kelvane-modelstore load --model-id 99",
            ],
        ),
        ("unknown version", 2, ["model 5 has no version 'v9' in model_version", "--version v9"]),
        (
            "wrong password",
            1,
            [
                "refused the login of user 'sa' (error 18456)",
                "config._SQL_PWD",
                "KELVANE_MODELSTORE_PASSWORD",
            ],
        ),
        (
            "store down",
            1,
            [
                "cannot reach the model store at 127.0.0.1:",
                "(config._SQL_IP, config._PORT)",
                "Connection refused",
            ],
        ),
        (
            "historian down",
            1,
            [
                ":9000 (config._EXA_IP; the port is fixed)",
                "Connection refused",
                "kelvane-historian",
            ],
        ),
        (
            "unknown tag",
            1,
            [
                "answered 404 for 'PX_X:NOPE.PNT' from 2021-01-13 00:00:00",
                "unknown tag 'PX_X:NOPE.PNT'",
            ],
        ),
        (
            "missing setting",
            2,
            ["run: the deployment config has no _EXA_IP (the historian's host)"],
        ),
        ("setting of the wrong type", 2, ["run: deployment config: config._SQL_PWD must be text"]),
        (
            "no tables",
            1,
            [
                "refused the statement (error 208): Invalid object name",
                "create the tables with 'kelvane-modelstore init'",
            ],
        ),
    ],
)
def test_run_failures_in_one_line(
    deployment, closed_historian, monkeypatch, capsys, case, code, fragments
):
    config = deployment["config"]
    path = _request(deployment)
    if case == "unknown model":
        path = _request(deployment, Model_id=99)
    elif case == "unknown version":
        path = _request(deployment, version="v9")
    elif case == "wrong password":
        monkeypatch.setattr(config, "_SQL_PWD", "not-the-password")
    elif case == "store down":
        monkeypatch.setattr(config, "_PORT", free_port())
    elif case == "historian down":
        monkeypatch.setattr(config, "_EXA_IP", closed_historian)
    elif case == "unknown tag":
        path = _request(deployment, Model_id=6, points=",".join(TAGS[:2] + ["PX_X:NOPE.PNT"]))
    elif case == "missing setting":
        monkeypatch.delattr(config, "_EXA_IP")
    elif case == "setting of the wrong type":
        monkeypatch.setattr(config, "_SQL_PWD", 1234)
    elif case == "no tables":
        with contextlib.closing(sqlite3.connect(deployment["store"].db_path)) as db, db:
            db.execute("DROP TABLE Model_CFG")
    out = deployment["tmp"] / "result.json"
    assert run.main([path, "--out", str(out)]) == code
    err = _one_line(capsys.readouterr().err, "run: ")
    for fragment in fragments:
        assert fragment in err
    assert not out.exists()


def test_run_succeeds_on_the_same_deployment(deployment, capsys):
    out = deployment["tmp"] / "result.json"
    assert run.main([_request(deployment), "--out", str(out)]) == 0
    assert len(json.loads(out.read_text())["SPE"]) == 24


@pytest.mark.parametrize(
    "argv, fragments",
    [
        (
            ["{req}", "--plot", "{tmp}/no/chart.png"],
            ["run: --plot ", "does not exist; create it first"],
        ),
        (["{req}", "--config", "{tmp}/absent.py"], ["run: --config ", "no such file"]),
        (["{tmp}/absent.json"], ["run: cannot read ", "No such file or directory"]),
        (["{tmp}/bad.json"], ["run: ", "bad.json is not JSON"]),
    ],
)
def test_run_input_refused_before_any_work(tmp_path, capsys, argv, fragments):
    (tmp_path / "req.json").write_text("{}")
    (tmp_path / "bad.json").write_text("{")
    argv = [a.format(req=tmp_path / "req.json", tmp=tmp_path) for a in argv]
    assert run.main(argv + ["--out", str(tmp_path / "r.json")]) == 2
    err = _one_line(capsys.readouterr().err, "run: ")
    assert all(f in err for f in fragments)


def test_train_out_into_a_missing_folder(tmp_path, capsys):
    data = tmp_path / "d.csv"
    data.write_text("time,A,B\n2021-01-10 00:00:00,1,2\n2021-01-10 00:01:00,2,1\n")
    assert train.main(["--data", str(data), "--out", str(tmp_path / "no" / "r.json")]) == 2
    err = _one_line(capsys.readouterr().err, "train: --out ")
    assert "does not exist; create it first" in err


def test_modelstore_load_login_failure(modelstore_config, config, tmp_path, capsys):
    config._SQL_PWD = "nope"
    path = tmp_path / "r.json"
    train.write_record(train.train_array(np.random.default_rng(0).normal(size=(20, 3)), k=1), path)
    assert modelstore_main(["load", "--model-id", "1", str(path)]) == 1
    err = _one_line(capsys.readouterr().err, "modelstore: ")
    assert "refused the login of user 'sa' (error 18456)" in err


@pytest.mark.parametrize(
    "setting, code, fragment",
    [
        ((1, 300), 1, "cannot reach the model store at 127.0.0.1:"),
        (0, 2, "config._SQL_TIMEOUT must be a positive number of seconds"),
    ],
)
def test_modelstore_init_waits_as_configured(config, monkeypatch, capsys, setting, code, fragment):
    """A store that accepts and never answers costs the login timeout, not a hang."""
    with socket.create_server(("127.0.0.1", 0)) as silent:
        config._SQL_IP, config._PORT = silent.getsockname()
        monkeypatch.setattr(config, "_SQL_TIMEOUT", setting, raising=False)
        started = time.monotonic()
        assert modelstore_main(["init"]) == code
        assert time.monotonic() - started < 20
    assert fragment in _one_line(capsys.readouterr().err, "modelstore: ")


def _env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))


def test_ctrl_c_in_run_ends_with_one_line_and_130(modelstore_config, tmp_path):
    """SIGINT while the historian holds the exchange open."""
    with loopback_socket(listen=True) as stall:
        stall.settimeout(60)
        store = modelstore_config
        (tmp_path / "config.py").write_text(
            f"_EXA_IP = {stall.getsockname()[0]!r}\n_EXA_TIMEOUT = 120\n_SQL_IP = {store.host!r}\n"
            f"_PORT = {store.port}\n_SQL_PWD = {store.password!r}\n"
        )
        record = tmp_path / "record.json"
        train.write_record(
            train.train_array(np.random.default_rng(1).normal(size=(50, 3)), tags=TAGS, k=1), record
        )
        assert modelstore_main(["load", "--model-id", "5", str(record)]) == 0
        (tmp_path / "request.json").write_text(
            json.dumps(
                {
                    "Test_Data": {"points": ",".join(TAGS), "time": WINDOW, "interval": 300000},
                    "Model_id": 5,
                }
            )
        )
        proc = subprocess.Popen(
            [sys.executable, "-m", "kelvane_tools.run", "request.json", "--config", "config.py"],
            cwd=tmp_path,
            env=_env(),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            conn, _ = stall.accept()  # the run is now waiting for the historian's answer
            with conn:
                proc.send_signal(signal.SIGINT)
                try:
                    out, err = proc.communicate(timeout=15)
                except subprocess.TimeoutExpired:
                    # A signal that lands between the interpreter's check and the blocking read
                    # waits for the read; a second Ctrl-C, as a user would press, interrupts it.
                    proc.send_signal(signal.SIGINT)
                    out, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert proc.returncode == 130
    assert err == "run: interrupted\n"
