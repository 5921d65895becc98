"""Training, the command-line runner and the demo."""

import json
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy.stats import chi2

import Kelvane
from kelvane_tools import run, train
from records import correlated, model_of

ROOT = Path(__file__).resolve().parent.parent
PNG = b"\x89PNG\r\n\x1a\n"


def spe(model, X):
    V = np.array(model["featVec"])[:, : model["K"]]
    Z = (X - model["Train_X_mean"]) / model["Train_X_std"]
    R = Z - Z @ V @ V.T
    return (R * R).sum(axis=1)


class TestTraining:
    def test_decomposition(self):
        X = correlated(400)
        model = model_of(train.train_array(X))
        values, vectors = np.array(model["featValue"]), np.array(model["featVec"])
        corr = np.corrcoef(X, rowvar=False)
        np.testing.assert_allclose(model["Train_X_mean"], X.mean(axis=0))
        np.testing.assert_allclose(model["Train_X_std"], X.std(axis=0, ddof=1))
        np.testing.assert_allclose(vectors.T @ vectors, np.eye(6), atol=1e-12)
        np.testing.assert_allclose(corr @ vectors, vectors * values, atol=1e-10)
        assert np.all(np.diff(values) <= 0)
        assert values.sum() == pytest.approx(6.0)
        assert np.array(model["selectVec"]).shape == (6, model["K"])
        np.testing.assert_array_equal(model["selectVec"], vectors[:, : model["K"]])

    def test_reproducible_signs(self):
        X = correlated(300)
        shuffled = X[np.random.default_rng(5).permutation(len(X))]
        a, b = model_of(train.train_array(X)), model_of(train.train_array(shuffled))
        np.testing.assert_allclose(a["featVec"], b["featVec"], atol=1e-9)

    @pytest.mark.parametrize(
        "values, variance, k",
        [
            ([4, 3, 2, 1], 0.85, 3),
            ([4, 3, 2, 1], 0.7, 2),  # reaching the share exactly is enough
            ([4, 3, 2, 1], 0.71, 3),
            ([4, 3, 2, 1], 1.0, 4),
            ([4, 3, 2, 1], 0.01, 1),
            ([9, 1, 0, -1e-17], 0.95, 2),  # round-off negatives count as zero
        ],
    )
    def test_choose_k(self, values, variance, k):
        assert train.choose_k(values, variance) == k

    @pytest.mark.parametrize(
        "options, k", [({}, None), ({"variance": 0.99}, None), ({"k": 4}, 4), ({"k": 1}, 1)]
    )
    def test_k_in_record(self, options, k):
        model = model_of(train.train_array(correlated(300), **options))
        values = np.array(model["featValue"])
        expected = k if k is not None else train.choose_k(values, options.get("variance", 0.85))
        assert model["K"] == expected
        assert model["explained_variance"] == pytest.approx(values[:expected].sum() / values.sum())

    def test_limit_matches_chi_square_for_equal_residuals(self):
        # With r equal residual eigenvalues lambda, SPE / lambda is chi-square with r degrees.
        for r, lam in [(3, 1.0), (10, 0.2)]:
            values = [5.0, 4.0] + [lam] * r
            limit = train.spe_limit(values, 2, 0.99)
            assert limit == pytest.approx(lam * chi2.ppf(0.99, r), rel=0.02)
        assert train.spe_limit([3.0, 1.0], 2, 0.99) is None

    def test_limit_exceeded_at_its_rate_on_fresh_normal_data(self):
        model = model_of(train.train_array(correlated(20000, seed=1), k=2, confidence=0.99))
        rate = np.mean(spe(model, correlated(20000, seed=2)) > model["SPE_limit"])
        assert 0.005 < rate < 0.02

    def test_false_alarm_rates_on_the_training_data(self):
        X = correlated(20000, seed=3)
        rates = train.false_alarm_rates(train.train_array(X, k=2), X)
        assert 0.007 < rates["SPE"] < 0.013 and 0.007 < rates["T2"] < 0.013
        assert max(rates["SPE"], rates["T2"]) <= rates["either"] <= rates["SPE"] + rates["T2"]

    def test_record_accepted_by_pca(self):
        X = correlated(200)
        record = json.loads(json.dumps(train.train_array(X, tags=list("abcdef"))))
        model = model_of(record)
        result = Kelvane.pca(model, X[:50])
        np.testing.assert_allclose(result["SPE"], np.around(spe(model, X[:50]), 3), atol=1.5e-3)
        V = np.array(model["featVec"])[:, : model["K"]]
        recon = ((X[:50] - model["Train_X_mean"]) / model["Train_X_std"]) @ V @ V.T
        recon = recon * model["Train_X_std"] + model["Train_X_mean"]
        np.testing.assert_allclose(np.array(result["reconData"]).T, recon, atol=1.5e-3)

    @pytest.mark.parametrize(
        "X, options, message",
        [
            (np.c_[correlated(50)[:, :3], np.ones(50)], {}, "without spread"),
            (np.where(np.eye(5, 6, dtype=bool), np.nan, 1.0) + correlated(5), {}, "non-finite"),
            (correlated(1), {}, "at least 2 samples"),
            (correlated(50), {"k": 7}, "K must lie"),
            (correlated(50), {"k": 0}, "K must lie between 1 and 6"),
            (correlated(50), {"variance": 0.0}, "variance"),
            (correlated(50), {"tags": ["a"]}, "1 tags given for 6"),
            (correlated(50), {"confidence": 1.0}, "confidence"),
        ],
    )
    def test_bad_input(self, X, options, message):
        with pytest.raises(ValueError, match=message):
            train.train_array(X, **options)

    def test_command_line(self, tmp_path, capsys):
        import pandas as pd

        X = correlated(100)
        times = pd.date_range("2021-01-10", periods=100, freq="60s")
        frame = pd.DataFrame(X, columns=[f"T{j}" for j in range(6)])
        frame.insert(0, "time", times.strftime(train.TIME_FORMAT))
        frame.to_csv(tmp_path / "normal.csv", index=False)
        out = tmp_path / "record.json"
        assert (
            train.main(
                [
                    "--data",
                    str(tmp_path / "normal.csv"),
                    "--out",
                    str(out),
                    "--start",
                    "2021-01-10 00:10:00",
                    "--end",
                    "2021-01-10 01:00:00",
                    "--tags",
                    "T3",
                    "T0",
                    "T5",
                    "--k",
                    "1",
                    "--plot",
                    str(tmp_path / "train.png"),
                ]
            )
            == 0
        )
        model = model_of(json.loads(out.read_text()))
        assert model["tags"] == ["T3", "T0", "T5"] and model["K"] == 1 and model["samples"] == 50
        np.testing.assert_allclose(model["Train_X_mean"], X[10:60][:, [3, 0, 5]].mean(axis=0))
        assert model["limits"]["T2"]["0.99"] > model["limits"]["T2"]["0.95"] > 0
        text = capsys.readouterr().out
        assert "50 samples of 3 variables; K = 1" in text
        assert "on the training data the 99 % limits flag" in text and "(false alarms)" in text
        assert (tmp_path / "train.png").read_bytes().startswith(PNG)
        assert (
            train.main(["--data", str(tmp_path / "normal.csv"), "--out", str(out), "--tags", "T9"])
            == 2
        )
        assert "tags not in the training data: T9" in capsys.readouterr().err


TAGS = ["PX_A:T1.PNT", "PX_A:T2.PNT", "PX_A:P1.PNT", "PX_A:F1.PNT"]


@pytest.fixture
def served(monkeypatch):
    """Kelvane's model lookups and historian client replaced by fixed answers."""
    X = correlated(600, m=4, factors=1, noise=0.2)
    record = train.train_array(X[:500], tags=TAGS, k=1)
    sample = X[500:].copy()
    sample[60:, 2] += 30.0  # a drifting sensor in the second half
    calls = []

    def by_id(model_id, version="v-test"):
        calls.append(("by_id", model_id))
        return record

    def by_version(model_id, version):
        calls.append(("by_version", model_id, version))
        return record

    monkeypatch.setattr(Kelvane, "get_model_by_ID", by_id)
    monkeypatch.setattr(Kelvane, "get_model_by_id_and_version", by_version)
    monkeypatch.setattr(Kelvane, "get_history_value", lambda points, time, interval: sample)
    request = {
        "Test_Data": {
            "points": ",".join(TAGS),
            "time": "2021-01-13 00:00:00,2021-01-13 08:15:00",
            "interval": 300000,
        },
        "Model_id": 7,
        "version": "v-test",
    }
    return {"record": record, "sample": sample, "calls": calls, "request": request}


class TestRun:
    @pytest.mark.parametrize(
        "version, call",
        [
            (None, ("by_id", 7)),
            ("v-test", ("by_id", 7)),
            ("V-TEST", ("by_version", 7, "V-TEST")),
            ("v2", ("by_version", 7, "v2")),
        ],
    )
    def test_record_chosen_like_main(self, served, version, call):
        request = dict(served["request"])
        if version is None:
            del request["version"]
        else:
            request["version"] = version
        assert run.fetch_record(Kelvane, request) is served["record"]
        assert served["calls"] == [call]

    def test_summary_json_report_and_plot(self, served, tmp_path, capsys):
        model = model_of(served["record"])
        (tmp_path / "request.json").write_text(json.dumps(served["request"]))
        out, png, doc = tmp_path / "result.json", tmp_path / "chart.png", tmp_path / "report.json"
        assert (
            run.main(
                [
                    str(tmp_path / "request.json"),
                    "--out",
                    str(out),
                    "--plot",
                    str(png),
                    "--report",
                    str(doc),
                    "--xlsx",
                    str(tmp_path / "report.xlsx"),
                ]
            )
            == 0
        )
        text = capsys.readouterr().out
        result = json.loads(out.read_text())
        expected = np.around(spe(model, served["sample"]), 3)
        np.testing.assert_allclose(result["SPE"], expected, atol=1.5e-3)
        assert result["time"] == "2021-01-13 00:00:00"
        above = int(np.sum(np.array(result["SPE"]) > model["limits"]["SPE"]["0.99"]))
        assert above >= 30
        assert "100 samples of 4 variables" in text
        assert "99 % limits stored in the record (calibrated on cross-validation" in text
        assert f"{above} samples above" in text
        scaled = np.abs(result["errorData"]).mean(axis=1) / model["Train_X_std"]
        listed = text.split("(in training standard deviations):\n")[1].splitlines()[:4]
        assert [line.split()[0] for line in listed] == [TAGS[j] for j in np.argsort(-scaled)]
        assert listed[0].split()[1] == f"{scaled.max():.3g}"
        # The drifting sensor leads the last episode, in the printed summary and in the report.
        report = json.loads(doc.read_text())
        last = report["episodes"][-1]
        assert "SPE" in last["statistics"] and last["end"] == "2021-01-13 08:15:00"
        assert last["isolated"][0]["tag"] == TAGS[2]
        assert last["isolated"][0]["magnitude"] == pytest.approx(30.0, rel=0.2)
        assert f"isolated {TAGS[2]}: +{last['isolated'][0]['magnitude']:.4g}" in text
        assert len(report["samples"]["T2"]) == 100
        assert png.read_bytes().startswith(PNG)
        assert (tmp_path / "report.xlsx").read_bytes().startswith(b"PK")

    def test_limits_computed_or_from_record_file_and_nan_as_null(self, served, tmp_path, capsys):
        stored = model_of(served["record"]).pop("limits_theoretical")
        del model_of(served["record"])["limits"]
        served["sample"][:, 0] = 0.0  # an all-zero series makes R not-a-number
        (tmp_path / "request.json").write_text(json.dumps(served["request"]))
        out = tmp_path / "result.json"
        assert run.main([str(tmp_path / "request.json"), "--out", str(out)]) == 0
        text = capsys.readouterr().out
        assert "99 % limits computed from featValue, K and 500 training samples:" in text
        assert f"SPE limit {stored['SPE']['0.99']:.4g}" in text
        assert json.loads(out.read_text())["R"] is None
        other = {"SPE": {"0.95": 1.5, "0.99": 2.5}, "T2": {"0.95": 7.5, "0.99": 9.5}}
        fallback = {"para": {"Model_info": {"limits": other}}}
        (tmp_path / "record.json").write_text(json.dumps(fallback))
        assert (
            run.main(
                [
                    str(tmp_path / "request.json"),
                    "--out",
                    "-",
                    "--record",
                    str(tmp_path / "record.json"),
                ]
            )
            == 0
        )
        captured = capsys.readouterr()
        assert json.loads(captured.out)["R"] is None
        assert "99 % limits from --record:" in captured.err and "SPE limit 2.5:" in captured.err

    def test_failure_reported_without_traceback(self, served, tmp_path, capsys):
        request = served["request"]
        del request["Test_Data"]["interval"]
        (tmp_path / "request.json").write_text(json.dumps(request))
        assert run.main([str(tmp_path / "request.json"), "--out", str(tmp_path / "r.json")]) == 2
        assert capsys.readouterr().err == "run: request: Test_Data.interval missing\n"
        assert not (tmp_path / "r.json").exists()

    @pytest.mark.parametrize(
        "change, message",
        [
            (lambda r, q: model_of(r).update(K=9), "run: model record: K is 9, outside 1 … 4"),
            (
                lambda r, q: model_of(r).pop("featValue"),
                "run: model record: member featValue missing",
            ),
            (
                lambda r, q: q["Test_Data"].update(points=",".join(TAGS[::-1])),
                "run: request: points differ from the model's tags at position 0",
            ),
            (
                lambda r, q: q["Test_Data"].update(points=",".join(TAGS[:3])),
                "at position 3: request has 3 points",
            ),
            (
                lambda r, q: q["Test_Data"].update(points=" , ".join(TAGS)),
                "request has 'PX_A:T1.PNT '",
            ),
            (
                lambda r, q: q["Test_Data"].update(time="2021-01-13 00:00:00,2021-01-13 01:00:00"),
                "run: the historian gave 100 samples where the windows hold 12",
            ),
        ],
    )
    def test_refused_before_the_historian(
        self, served, tmp_path, capsys, monkeypatch, change, message
    ):
        fetched = []
        monkeypatch.setattr(
            Kelvane, "get_history_value", lambda *args: fetched.append(args) or served["sample"]
        )
        change(served["record"], served["request"])
        (tmp_path / "request.json").write_text(json.dumps(served["request"]))
        assert run.main([str(tmp_path / "request.json"), "--out", str(tmp_path / "r.json")]) == 2
        err = capsys.readouterr().err
        assert message in err and len(err.splitlines()) == 1
        # Only samples that cannot be placed in time are found out after the exchanges.
        assert len(fetched) == ("historian gave" in message)

    @pytest.mark.parametrize(
        "options, message",
        [
            (
                ["--out", "request.json"],
                "--out request.json would replace the request request.json; give another file",
            ),
            (
                ["--out", "x.json", "--report", "x.json"],
                "--out x.json and --report x.json are the same file; give each its own",
            ),
            (
                ["--out", "x.json", "--report", "sub/../x.json"],
                "--out x.json and --report sub/../x.json are the same file",
            ),
            (
                ["--report", "link.json"],
                "--report link.json would replace the request request.json",
            ),
            (
                ["--out", "r.json", "--xlsx", "r.xlsx", "--plot", "r.xlsx"],
                "--xlsx r.xlsx and --plot r.xlsx are the same file",
            ),
            (
                ["--out", "-", "--report", "-"],
                "--out - and --report - both write to standard output; send one of them to a file",
            ),
            (
                ["--out", "r.json", "--record", "record.json", "--report", "record.json"],
                "--report record.json would replace --record record.json",
            ),
            (
                ["--out", "r.json", "--config", "config.py", "--xlsx", "config.py"],
                "--xlsx config.py would replace --config config.py",
            ),
            (
                ["--out", "r.json", "--plot", "chart.bin"],
                "--plot chart.bin: cannot draw a .bin file; give a name ending in .png",
            ),
            (["--out", "r.json", "--plot", "-"], "--plot -: a chart cannot go to standard output"),
            (
                ["--out", "r.json", "--xlsx", "-"],
                "--xlsx -: a workbook cannot go to standard output",
            ),
        ],
    )
    def test_outputs_refused_before_any_work(
        self, served, tmp_path, capsys, monkeypatch, options, message
    ):
        monkeypatch.chdir(tmp_path)
        text = json.dumps(served["request"])
        (tmp_path / "request.json").write_text(text)
        (tmp_path / "record.json").write_text("{}")
        (tmp_path / "config.py").write_text("")
        (tmp_path / "sub").mkdir()
        (tmp_path / "link.json").symlink_to(tmp_path / "request.json")
        assert run.main(["request.json", *options]) == 2
        err = capsys.readouterr().err
        assert err.startswith(f"run: {message}") and err.count("\n") == 1
        assert served["calls"] == []
        assert (tmp_path / "request.json").read_text() == text
        assert sorted(p.name for p in tmp_path.iterdir()) == [
            "config.py",
            "link.json",
            "record.json",
            "request.json",
            "sub",
        ]

    def test_report_to_standard_output(self, served, tmp_path, capsys, monkeypatch):
        monkeypatch.chdir(tmp_path)
        (tmp_path / "request.json").write_text(json.dumps(served["request"]))
        assert run.main(["request.json", "--out", "result.json", "--report", "-"]) == 0
        captured = capsys.readouterr()
        report = json.loads(captured.out)
        assert report["model_id"] == 7 and len(report["samples"]["SPE"]) == 100
        assert "100 samples of 4 variables" in captured.err
        assert captured.err.splitlines()[-1] == "wrote result.json"
        assert sorted(p.name for p in tmp_path.iterdir()) == ["request.json", "result.json"]


class _Stream:
    def __init__(self, tty):
        self.tty, self.text = tty, ""

    def isatty(self):
        return self.tty

    def write(self, text):
        self.text += text

    def flush(self):
        pass


DATA = ROOT / "python" / "kelvane_tools" / "data" / "plant.csv"
DRIFTING = ("PX_K1_10DCS01A:HAD10CT102.PNT", "PX_K1_10DCS01A:HBK10CQ101.PNT")


def test_progress_on_a_terminal_changes_nothing(historian_config, monkeypatch):
    tags = ",".join(train.read_samples(DATA).columns[:3])
    windows = "2021-01-13 00:00:00,2021-01-13 01:00:00;2021-01-14 00:00:00,2021-01-14 01:00:00"
    request = {"Test_Data": {"points": tags, "time": windows, "interval": 300000}, "Model_id": 1}
    X = Kelvane.get_history_value(tags, windows, 300000)
    record = train.train_array(np.vstack([X, X * 1.01 + 0.1]), tags=tags.split(","), k=1)
    monkeypatch.setattr(Kelvane, "get_model_by_ID", lambda model_id, version="v-test": record)
    real = Kelvane.requests
    terminal, pipe = _Stream(True), _Stream(False)
    shown = run.run_request(Kelvane, request, stream=terminal)
    plain = run.run_request(Kelvane, request, stream=pipe)
    assert Kelvane.requests is real
    assert run.to_json(shown) == run.to_json(plain)
    assert "historian 6/6" in terminal.text and terminal.text.endswith("\n")
    assert pipe.text == ""


def test_progress_keeps_the_historian_deadline(config, monkeypatch):
    """On a terminal the exchange is still bounded by config._EXA_TIMEOUT."""
    import threading
    import time

    import requests

    from test_historian import loopback_socket

    peer = loopback_socket(listen=True)
    host = peer.getsockname()[0]
    peer.settimeout(10)

    def stall():  # takes the request and answers nothing for 10 s, then hangs up
        try:
            conn, _ = peer.accept()
        except OSError:
            return
        with conn:
            time.sleep(10)

    thread = threading.Thread(target=stall, daemon=True)
    thread.start()
    monkeypatch.setattr(config, "_EXA_IP", host)
    monkeypatch.setattr(config, "_EXA_TIMEOUT", 0.5, raising=False)
    record = train.train_array(correlated(20, m=1), tags=["PX_A:T1.PNT"], k=1)
    monkeypatch.setattr(Kelvane, "get_model_by_ID", lambda model_id, version="v-test": record)
    request = {
        "Test_Data": {
            "points": "PX_A:T1.PNT",
            "time": "2021-01-13 00:00:00,2021-01-13 01:00:00",
            "interval": 300000,
        },
        "Model_id": 1,
    }
    started = time.monotonic()
    try:
        with pytest.raises(requests.Timeout):
            run.run_request(Kelvane, request, stream=_Stream(True))
        assert time.monotonic() - started < 5
    finally:
        peer.close()


def test_demo(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run(
        [sys.executable, "-m", "kelvane_tools.demo", "--out", str(tmp_path / "out")],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert done.returncode == 0, done.stderr
    text = done.stdout
    assert "model 528 (v-test), from 2021-01-13 12:52:40: " in text
    above = int(text.split(" samples above")[0].rsplit(" ", 1)[1])
    samples = int(text.split(" samples of 27 variables")[0].rsplit(" ", 1)[1])
    # Normal operation exceeds a 99 % limit about once in a hundred samples; the fault far more,
    # and the drifting sensors lead the errors.
    assert above > 5 * 0.01 * samples
    first = text.split("(in training standard deviations):\n")[1].split()[0]
    assert first in DRIFTING
    # The fault's episode names the sensor that drifts first at its onset, and both drifting
    # sensors first over the whole episode, with their magnitudes.
    # ... each under its description and unit, as the bundled names file gives them.
    isolated = re.findall(r"(PX_\S+) \([^)]+\): [+-][0-9.]+ \S+ \([+-][0-9.]+ sd\)", text)
    assert "HAD10CT102.PNT (main steam temperature B, °C): +" in text
    report = json.loads((tmp_path / "out" / "report.json").read_text())
    fault = max(report["episodes"], key=lambda e: e["peak"]["SPE"])
    assert fault["isolated"][0]["tag"] == DRIFTING[0] and fault["agree"] is True
    assert {e["tag"] for e in fault["isolated_episode"][:2]} == set(DRIFTING)
    assert all(e["magnitude"] > 0 for e in fault["isolated_episode"][:2])
    assert set(DRIFTING) <= set(isolated)
    for name in ("chart.png", "train.png"):
        assert (tmp_path / "out" / name).read_bytes().startswith(PNG)
    assert (tmp_path / "out" / "report.xlsx").exists()
    result = json.loads((tmp_path / "out" / "result.json").read_text())
    assert result["time"] == "2021-01-13 12:52:40"


class TestCsvReader:
    def test_bundled_data_reads_exactly_as_text(self):
        import csv

        from kelvane_tools import csvread

        times, tags, values, _ = csvread.read(DATA)
        with open(DATA, newline="") as f:
            rows = list(csv.reader(f))
        assert tags == rows[0][1:]
        # Bit for bit what float() reads, so training and the historian agree on every value.
        want = np.array([[float(v) for v in row[1:]] for row in rows[1:]])
        assert values.tobytes() == want.tobytes()
        assert str(times[0])[:19] == rows[1][0].replace(" ", "T")

    @pytest.mark.parametrize(
        "text, options, message",
        [
            ("", {}, "empty file"),
            ("time,A,A\n", {}, "line 1: tag 'A' heads more than one column"),
            ("time,A,\n", {}, "line 1, column 3: no tag"),
            ("time;A\n2021-01-10 00:00:00;1\n", {}, "is the separator ','? give it with --sep"),
            (
                "time,A\n2021-01-10 00:00:00,1\n\n2021-01-10 00:02:00,x\n",
                {},
                "line 4, column 'A': 'x' is not a finite number",
            ),
            ("time,A\n2021-01-10 00:00:00,inf\n", {}, "'inf' is not a finite number"),
            (
                "time,A\n2021-01-10 00:00:00,1\n2021-01-10 00:01:00,1,2\n",
                {},
                "line 3: 3 fields, expected 2",
            ),
            ("time,A\n2021-01-10 00:00:00,1,2\n", {}, "first data line has more fields"),
            (
                "time,A\n2021-01-10T00:00,1\n",
                {},
                "line 2, column 'time': '2021-01-10T00:00' is not a "
                "time like '2021-01-13 12:52:40'",
            ),
            ("time,A\n,1\n", {}, "line 2, column 'time': no time"),
            (
                "time;A\n2021-01-10 00:00:00;1.5\n",
                {"sep": ";", "decimal": ","},
                "'1.5' is not a finite",
            ),
        ],
    )
    def test_refused_with_line_and_column(self, tmp_path, text, options, message):
        from kelvane_tools import csvread

        (tmp_path / "d.csv").write_text(text)
        with pytest.raises(csvread.CsvError, match=re.escape(message)):
            csvread.read(tmp_path / "d.csv", **options)

    @pytest.mark.parametrize(
        "text, options",
        [
            (
                "when;B;A\n10.01.2021 00:00;1,5;\n10.01.2021 00:01;;-2,25\n",
                {"sep": ";", "decimal": ",", "time_format": "%d.%m.%Y %H:%M"},
            ),
            (
                "B,A,time\n1.5,,2021-01-10T01:00:00+01:00\n,-2.25,2021-01-10T00:01:00Z\n",
                {"time_format": "ISO8601"},
            ),
        ],
    )
    def test_options_gaps_and_zones(self, tmp_path, text, options):
        from kelvane_tools import csvread

        (tmp_path / "d.csv").write_text(text)
        times, tags, values, _ = csvread.read(tmp_path / "d.csv", **options)
        assert tags == ["B", "A"]
        assert csvread.epoch_ms(times).tolist() == [1610236800000, 1610236860000]
        np.testing.assert_array_equal(values, [[1.5, np.nan], [np.nan, -2.25]])

    def test_train_drops_rows_with_gaps_only_when_asked(self, tmp_path, capsys):
        X = correlated(60, m=3)
        lines = ["time;T0;T1;T2"]
        for i, row in enumerate(X):
            cells = [f"{v:.6f}".replace(".", ",") for v in row]
            if i in (7, 30):
                cells[i % 3] = ""
            lines.append(f"2021-01-10 {i // 60:02d}:{i % 60:02d};" + ";".join(cells))
        (tmp_path / "gaps.csv").write_text("\n".join(lines) + "\n")
        argv = [
            "--data",
            str(tmp_path / "gaps.csv"),
            "--out",
            str(tmp_path / "r.json"),
            "--k",
            "1",
            "--sep",
            ";",
            "--decimal",
            ",",
            "--time-format",
            "%Y-%m-%d %H:%M",
        ]
        assert train.main(argv) == 2
        assert capsys.readouterr().err == (
            "train: the training data has gaps in 2 of 60 rows, the "
            "first at 2021-01-10 00:07:00 in T1; leave those rows "
            "out with --dropna\n"
        )
        assert train.main(argv + ["--dropna"]) == 0
        assert "58 samples of 3 variables (2 rows with gaps left out)" in capsys.readouterr().out
        model = model_of(json.loads((tmp_path / "r.json").read_text()))
        kept = np.delete(np.round(X, 6), [7, 30], axis=0)
        np.testing.assert_allclose(model["Train_X_mean"], kept.mean(axis=0), rtol=1e-12)
