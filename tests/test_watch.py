"""The watcher against the project's servers: state that survives kills, episodes across cycles,
alerts to a webhook receiver, services that go down and come back."""

import http.server
import contextlib
import json
import operator
import os
import random
import signal
import socket
import sqlite3
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

from fixtures_modelstore import PASSWORD
from kelvane_tools import diagnosis, run
from kelvane_tools.historian import HistorianServer
from kelvane_tools.modelstore import ModelStoreServer
from kelvane_tools.watch import __main__ as watch_main
from kelvane_tools.watch import alerts, cycle, episodes, state, watchfile
from fixtures_watch import (
    FAULTS,
    INTERVAL,
    MODEL_ID,
    SINCE,
    UNTIL,
    alert_lines,
    replay,
    samples,
    stored_episodes,
    watch_file,
    write_config,
)
from records import plant_record


def one_window_report(plant):
    request = {
        "Test_Data": {
            "points": ",".join(plant.tags),
            "time": f"{SINCE},2021-01-11 11:55:01",
            "interval": INTERVAL,
        },
        "Model_id": MODEL_ID,
    }
    with run.deployment(str(plant.config)) as kelvane:
        result = kelvane.main(request)
        return diagnosis.reduce(
            run.fetch_record(kelvane, request), request, result, 3, kelvane.Lars
        )


@pytest.fixture(scope="module")
def baseline(plant, tmp_path_factory):
    """An uninterrupted replay in 29 cycles of at most 5 samples."""
    folder = tmp_path_factory.mktemp("watch-baseline")
    replay(folder / "state", watch_file(folder / "watch.json"), plant.config)
    return folder / "state"


# ---------------------------------------------------------------------------- episodes


@pytest.mark.parametrize("persistence", [1, 3])
@pytest.mark.parametrize("seed", range(4))
def test_tracker_across_cuts_finds_the_one_window_episodes(persistence, seed):
    rng = np.random.default_rng(seed)
    alarm = rng.random(400) < rng.uniform(0.2, 0.8)
    expected = diagnosis.episodes(alarm, persistence)
    tracker, found = episodes.Tracker(persistence), []
    cuts = sorted(rng.choice(np.arange(1, 400), 30, replace=False))
    for a, b in zip([0] + cuts, cuts + [400]):
        # Each batch starts from a tracker rebuilt from its stored numbers, as after a restart.
        tracker = episodes.Tracker(
            persistence,
            tracker.alarmed,
            tracker.normal,
            tracker.run_start,
            tracker.open_start,
            tracker.open_end,
        )
        for i in range(a, b):
            change = tracker.feed(i, bool(alarm[i]), False)
            if change and change[0] == "close":
                found.append((change[1], change[2]))
    if tracker.open_start is not None:
        found.append((tracker.open_start, tracker.open_end))
    assert found == expected


def test_tracker_unscored_sample_neither_extends_nor_ends():
    tracker = episodes.Tracker(3)
    feed = [(True, False)] * 3 + [(False, True)] * 10 + [(True, False)] + [(False, False)] * 3
    changes = [tracker.feed(t, a, u) for t, (a, u) in enumerate(feed)]
    assert [c for c in changes if c] == [("open", 0), ("close", 0, 13)]


def test_replay_in_cycles_matches_the_one_window_report(plant, baseline):
    report = one_window_report(plant)
    got = samples(baseline)
    assert [state.stamp(r[0]) for r in got] == report["samples"]["time"]
    assert [r[1] for r in got] == pytest.approx(report["samples"]["SPE"])
    assert [r[2] for r in got] == pytest.approx(report["samples"]["T2"])
    assert [bool(r[3] or r[4]) for r in got] == report["samples"]["alarm"]

    found = stored_episodes(baseline)
    assert len(found) == len(FAULTS) == len(report["episodes"])
    for ours, theirs, (tag, *_) in zip(found, report["episodes"], FAULTS):
        assert (ours["start"], ours["end"], ours["statistics"]) == (
            theirs["start"],
            theirs["end"],
            theirs["statistics"],
        )
        assert ours["peak"] == pytest.approx(theirs["peak"])
        for key in ("isolated", "isolated_episode"):
            assert [e["tag"] for e in ours[key]] == [e["tag"] for e in theirs[key]]
            assert [e["magnitude"] for e in ours[key]] == pytest.approx(
                [e["magnitude"] for e in theirs[key]]
            )
        assert [e["tag"] for e in ours["rbc"]] == [e["tag"] for e in theirs["rbc"]]
        assert ours["agree"] == theirs["agree"]
        assert ours["isolated"][0]["tag"] == tag and not ours["open"]

    lines = alert_lines(baseline)
    assert [(a["event"], a["start"]) for a in lines] == [
        (event, e["start"]) for e in found for event in ("start", "end")
    ]
    end = lines[1]
    assert {
        "event",
        "Model_id",
        "version",
        "start",
        "end",
        "statistics",
        "peak",
        "isolated",
        "url",
    } <= set(end)
    assert end["Model_id"] == MODEL_ID and end["end"] == found[0]["end"]
    assert end["url"].endswith(f"/episode/{end['episode']}")
    assert {"tag", "description", "unit", "magnitude", "magnitude_sd"} <= set(end["isolated"][0])


# ---------------------------------------------------------------------------- restarts


def _environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    return env


def _command(watch, folder, config, *extra):
    return [
        sys.executable,
        "-m",
        "kelvane_tools.watch",
        str(watch),
        "--state",
        str(folder),
        "--config",
        str(config),
        "--since",
        SINCE,
        *extra,
    ]


def _count(folder):
    try:
        with contextlib.closing(
            sqlite3.connect(f"file:{folder}/{state.DATABASE}?mode=ro", uri=True, timeout=5)
        ) as con, con:
            return con.execute("SELECT count(*) FROM samples").fetchone()[0]
    except sqlite3.Error:
        return 0


def test_sigkill_at_random_points_then_restart_loses_and_repeats_nothing(plant, baseline, tmp_path):
    seed = random.randrange(1 << 30)
    rng = random.Random(seed)
    watch = watch_file(tmp_path / "watch.json")
    folder = tmp_path / "state"
    total = len(samples(baseline))
    kills = 0
    for target in sorted(rng.sample(range(5, total - 5), 3)):
        proc = subprocess.Popen(
            _command(watch, folder, plant.config, "--until", UNTIL),
            env=_environment(),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        deadline = time.monotonic() + 60
        while proc.poll() is None and _count(folder) < target and time.monotonic() < deadline:
            time.sleep(0.01)
        time.sleep(rng.uniform(0, 0.06))
        if proc.poll() is None:
            proc.send_signal(signal.SIGKILL)
            kills += 1
        proc.communicate(timeout=30)
    finished = subprocess.run(
        _command(watch, folder, plant.config, "--until", UNTIL),
        env=_environment(),
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert finished.returncode == 0, finished.stderr
    assert kills >= 1, f"seed {seed}: every run ended before its kill"
    assert samples(folder) == samples(baseline), f"seed {seed}"
    assert stored_episodes(folder) == stored_episodes(baseline), f"seed {seed}"
    lines = alert_lines(folder)
    assert sorted(a["id"] for a in lines) == sorted(a["id"] for a in alert_lines(baseline)), (
        f"seed {seed}"
    )


def test_second_watcher_refused_in_one_line(plant, tmp_path, capfd):
    folder = tmp_path / "state"
    with state.FolderLock(folder):
        code = watch_main.main(
            [
                str(watch_file(tmp_path / "watch.json")),
                "--state",
                str(folder),
                "--config",
                str(plant.config),
                "--since",
                SINCE,
                "--until",
                UNTIL,
            ]
        )
    err = capfd.readouterr().err.splitlines()
    assert code == 1
    assert err == [
        f"watch: another watcher (pid {os.getpid()}) uses the state folder {folder}; "
        "stop it first or give another --state"
    ]


def test_sigterm_finishes_the_write_and_exits_zero(plant, baseline, tmp_path):
    watch = watch_file(tmp_path / "watch.json", max_samples=2)
    folder = tmp_path / "state"
    proc = subprocess.Popen(
        _command(watch, folder, plant.config),
        env=_environment(),
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
    )
    deadline = time.monotonic() + 60
    while proc.poll() is None and _count(folder) < 10 and time.monotonic() < deadline:
        time.sleep(0.02)
    proc.send_signal(signal.SIGTERM)
    _, err = proc.communicate(timeout=30)
    assert proc.returncode == 0, err
    assert err.splitlines()[-1] == "watch: stopped"
    got = samples(folder)
    # Batches of 2 instead of 5: T² may differ in its last bit, as BLAS rounds by block.
    assert 10 <= len(got)
    assert np.array(got, float) == pytest.approx(np.array(samples(baseline)[: len(got)], float))


# ---------------------------------------------------------------------------- the world


class Receiver:
    """A webhook receiver on loopback that answers 500 to its first `failures` posts."""

    def __init__(self, failures=0):
        self.bodies, self.failures, self.calls = [], failures, 0
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers["Content-Length"]))
                owner.calls += 1
                ok = owner.calls > owner.failures
                if ok:
                    owner.bodies.append(json.loads(body))
                self.send_response(200 if ok else 500)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/hook?key=s3cret"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_webhooks_get_each_alert_once_and_a_dead_one_costs_nothing(
    plant, tmp_path, monkeypatch, logged
):
    monkeypatch.setattr(alerts, "BACKOFF", 0.02)
    flaky = Receiver(failures=2)
    dead = f"http://127.0.0.1:{_free_port()}/hook"
    try:
        watch = watch_file(
            tmp_path / "watch.json",
            alerts={"webhooks": [flaky.url, dead], "retries": 3, "timeout_s": 1},
        )
        replay(tmp_path / "state", watch, plant.config)
    finally:
        flaky.close()
    lines = alert_lines(tmp_path / "state")
    assert len(lines) == 2 * len(FAULTS)
    assert flaky.bodies == lines
    with contextlib.closing(sqlite3.connect(tmp_path / "state" / state.DATABASE)) as con, con:
        dead_rows = con.execute(
            "SELECT status, attempts FROM deliveries WHERE url = ?", (dead,)
        ).fetchall()
    assert dead_rows == [("failed", 3)] * len(lines)
    assert "gave up after 3 attempts" in logged.text and "s3cret" not in logged.text


@pytest.mark.parametrize(
    "fault, said",
    [
        ("historian down", "cannot reach the historian at <config._EXA_IP>:9000"),
        # the module's own words for a reply not complete within config._EXA_TIMEOUT
        (
            "historian silent",
            "the historian at <config._EXA_IP>:9000 (config._EXA_IP; the port is "
            "fixed): historian reply for point",
        ),
        ("modelstore down", "cannot reach the model store at <config._SQL_IP>:<config._PORT>"),
    ],
)
def test_service_at_fault_fails_the_cycle_then_the_watcher_catches_up(
    fault, said, plant, recording, tmp_path, baseline
):
    historian = HistorianServer(recording).start()
    store = ModelStoreServer(tmp_path / "ms.sqlite", PASSWORD).start()
    store.store(MODEL_ID, json.dumps(plant.record))
    config = write_config(tmp_path / "config.py", historian.host, store)
    with open(config, "a") as f:
        f.write("_EXA_TIMEOUT = 0.5\n")
    address = (
        (historian.host, historian.port)
        if fault.startswith("historian")
        else (store.host, store.port)
    )
    (historian if fault.startswith("historian") else store).stop()
    silent = None
    if fault == "historian silent":  # takes connections into its backlog, never answers
        silent = socket.create_server(address)
    folder = tmp_path / "state"
    done = threading.Event()
    worker = threading.Thread(
        target=lambda: (replay(folder, watch_file(tmp_path / "w.json"), config), done.set()),
        daemon=True,
    )
    worker.start()
    try:
        deadline = time.monotonic() + 30
        row = None
        while row is None and time.monotonic() < deadline:
            time.sleep(0.05)
            try:
                con = state.open_readonly(folder)
                row = con.execute("SELECT error FROM models WHERE status = 'failing'").fetchone()
                con.close()
            except (state.StateError, sqlite3.Error):
                pass
        assert row is not None and row["error"].startswith(said)
        assert address[0] not in row["error"] and PASSWORD not in row["error"]
        if silent is not None:
            silent.close()
        if fault.startswith("historian"):
            historian = HistorianServer(recording, host=address[0], port=address[1]).start()
        else:
            store = ModelStoreServer(
                tmp_path / "ms.sqlite", PASSWORD, host=address[0], port=address[1]
            ).start()
        worker.join(60)
        assert done.is_set()
    finally:
        historian.stop()
        store.stop()
    assert samples(folder) == samples(baseline)
    con = state.open_readonly(folder)
    statuses = [r[0] for r in con.execute("SELECT status FROM cycles ORDER BY id")]
    con.close()
    assert statuses[0] == "failed" and statuses[-1] == "ok"


def test_until_past_the_data_ends_with_one_line(plant, tmp_path, capfd):
    code = watch_main.main(
        [
            str(watch_file(tmp_path / "watch.json", max_samples=200)),
            "--state",
            str(tmp_path / "state"),
            "--config",
            str(plant.config),
            "--since",
            "2021-01-11 10:00:00",
            "--until",
            "2021-01-11 14:00:00",
            "--quiet",
        ]
    )
    err = capfd.readouterr().err.splitlines()
    assert code == 1
    assert err[-1] == (
        "watch: model 528 (v-test): the historian has no samples from "
        "2021-01-11 12:05:00 to 2021-01-11 14:00:00 UTC (lag_s 0); the samples "
        "so far are kept, start it again to go on"
    )
    con = state.open_readonly(tmp_path / "state")
    assert con.execute("SELECT max(t) FROM samples").fetchone()[0] == state.parse_stamp(
        "2021-01-11 12:00:00"
    )
    assert [r["kind"] for r in con.execute("SELECT kind FROM events")] == ["missing"]
    con.close()


def test_a_cycle_looks_the_record_up_once_and_fetches_each_window_once(plant, recording, tmp_path):
    """A full window, one the data end inside (fetched again to place it, its last instants
    left for later) and one past the data: one lookup each, one exchange per point, two for
    the short window."""
    store = ModelStoreServer(tmp_path / "ms.sqlite", PASSWORD).start()
    historian = HistorianServer(recording).start()
    try:
        store.store(MODEL_ID, json.dumps(plant.record))
        watcher = cycle.Watcher(
            watchfile.read(watch_file(tmp_path / "watch.json")),
            tmp_path / "state",
            str(write_config(tmp_path / "config.py", historian.host, store)),
            cycle.parse_time("2021-01-11 11:30:00", "--since"),
            cycle.parse_time("2021-01-11 12:10:00", "--until"),
        )
        per_cycle = []
        with watcher.opened():
            for _ in range(3):
                lookups = sum("Model_info" in q for q in store.queries)
                exchanges = len(historian.requests)
                watcher.cycle()
                per_cycle.append(
                    (
                        sum("Model_info" in q for q in store.queries) - lookups,
                        len(historian.requests) - exchanges,
                    )
                )
        points = len(plant.tags)
        assert per_cycle == [(1, points), (1, 2 * points), (1, points)]
        assert [state.stamp(r[0]) for r in samples(tmp_path / "state")][-3:] == [
            "2021-01-11 11:50:00",
            "2021-01-11 11:55:00",
            "2021-01-11 12:00:00",
        ]
        assert len(samples(tmp_path / "state")) == 7
    finally:
        historian.stop()
        store.stop()


def test_a_changed_record_is_picked_up_and_said(plant, tmp_path, logged):
    watch = watch_file(tmp_path / "watch.json")
    replay(tmp_path / "state", watch, plant.config, until="2021-01-11 02:00:00")

    def stored(record):
        with contextlib.closing(sqlite3.connect(plant.store.db_path)) as con, con:
            con.execute(
                "UPDATE Model_CFG SET Model_info = ? WHERE model_id = ?",
                (json.dumps(record), MODEL_ID),
            )

    stored(plant_record(k=5))
    try:
        replay(tmp_path / "state", watch, plant.config, until="2021-01-11 03:00:00")
    finally:
        stored(plant.record)
    assert (
        "model 528 (v-test): the record in the store changed; samples from "
        "2021-01-11 02:05:00 UTC on use the new one"
    ) in logged.messages


@pytest.mark.parametrize(
    "doc, message",
    [
        ({"models": [], "interval": 300000}, "models must be a non-empty list"),
        ({"models": [{"Model_id": 1}]}, "interval missing"),
        (
            {"models": [{"Model_id": 1}], "interval": 1500},
            "interval must be a whole number of seconds",
        ),
        (
            {"models": [{"Model_id": 1}, {"Model_id": 1}], "interval": 60000},
            "model 1 (v-test) is listed twice",
        ),
        (
            {"models": [{"Model_id": 1}], "interval": 60000, "alerts": {"webhooks": ["ftp://x"]}},
            "alerts.webhooks[0] must be an http:// or https:// address",
        ),
        (
            {"models": [{"Model_id": 1}], "interval": 60000, "max_missing": 1},
            "max_missing must be a share from 0 up to (not including) 1",
        ),
    ],
)
def test_refused_watch_file_in_one_line(doc, message, tmp_path, capfd):
    path = tmp_path / "watch.json"
    path.write_text(json.dumps(doc))
    code = watch_main.main([str(path), "--state", str(tmp_path / "state")])
    err = capfd.readouterr().err.splitlines()
    assert code == 2 and len(err) == 1 and err[0].startswith(f"watch: {path}: {message}")
    assert not (tmp_path / "state").exists()


def _report_through(config, tmp_path):
    """The run's report of the whole replayed window through the historian of `config`."""
    request = {
        "Test_Data": {
            "points": "",
            "time": f"{SINCE},2021-01-11 11:55:01",
            "interval": INTERVAL,
        },
        "Model_id": MODEL_ID,
    }
    with run.deployment(str(config)) as kelvane:
        request["Test_Data"]["points"] = ",".join(
            run.fetch_record(kelvane, request)["para"]["Model_info"]["tags"]
        )
        return run.report(kelvane, request, out=str(tmp_path / "result.json"))["report"]


def test_partial_samples_are_scored_as_the_report_scores_them(
    plant, spoilt, baseline, tmp_path, capsys
):
    """Gaps, a value frozen over many cycles, an outage and a tag that stops early, through a
    historian that answers null: the cycles go on, the samples are scored on the tags they have
    as the run's report scores them, the stretches are stored and alerted as the report lists
    them, and the faults stay the episodes they are without the gaps."""
    folder = tmp_path / "state"
    replay(
        folder,
        watch_file(tmp_path / "watch.json", alerts={"data_quality": True}),
        spoilt.config,
    )
    report = _report_through(spoilt.config, tmp_path)
    con = state.open_readonly(folder)
    try:
        stretches = [
            {
                "tag": r["tag"],
                "start": state.stamp(r["start"]),
                "end": state.stamp(r["end"]),
                "kind": r["kind"],
            }
            for r in con.execute("SELECT * FROM quality ORDER BY start, tag")
        ]
        statuses = {r[0] for r in con.execute("SELECT status FROM cycles")}
        gap_vectors = con.execute(
            "SELECT t, correction FROM vectors WHERE t BETWEEN ? AND ? AND correction IS NOT NULL",
            (state.parse_stamp("2021-01-11 03:10:00"), state.parse_stamp("2021-01-11 03:20:00")),
        ).fetchall()
    finally:
        con.close()
    assert statuses == {"ok"}
    key = operator.itemgetter("start", "tag", "kind")
    assert sorted(stretches, key=key) == sorted(report["data_quality"], key=key)
    kinds = {(e["tag"], e["kind"]) for e in stretches}
    assert {
        (plant.tags[5], "missing"),
        (plant.tags[7], "stale"),
        (plant.tags[20], "missing"),
    } <= kinds
    frozen = next(e for e in stretches if e["kind"] == "stale")
    # Found stale in a later cycle, the hold is still dated from its first sample.
    assert frozen["start"] == "2021-01-11 05:15:00"

    got = samples(folder)
    times = [state.stamp(r[0]) for r in got]
    assert times == report["samples"]["time"]
    assert [not r[5] for r in got] == report["samples"]["scored"]
    assert [times[i] for i, r in enumerate(got) if r[5]] == [
        "2021-01-11 10:00:00",
        "2021-01-11 10:05:00",
        "2021-01-11 10:10:00",
    ]
    # Samples committed before the hold was known were scored on the held value.
    before = {"2021-01-11 05:15:00", "2021-01-11 05:20:00"}
    same = [i for i, t in enumerate(times) if t not in before]
    assert [got[i][1] for i in same] == pytest.approx([report["samples"]["SPE"][i] for i in same])
    assert [got[i][2] for i in same] == pytest.approx([report["samples"]["T2"][i] for i in same])
    assert [bool(got[i][3] or got[i][4]) for i in same] == [
        report["samples"]["alarm"][i] for i in same
    ]
    assert (
        [(e["start"], e["end"]) for e in stored_episodes(folder)]
        == [(e["start"], e["end"]) for e in report["episodes"]]
        == [(e["start"], e["end"]) for e in stored_episodes(baseline)]
    )
    assert gap_vectors and all(np.isnan(state.unpack(v["correction"])[5]) for v in gap_vectors)

    quality = [a for a in alert_lines(folder) if a["event"] == "data_quality"]
    assert sorted((a["time"], a.get("tag", ""), a["kind"]) for a in quality) == sorted(
        [(e["start"], e["tag"], e["kind"]) for e in stretches]
        + [("2021-01-11 10:00:00", "", "unscored")]
    )
    unscored = next(a for a in quality if a["kind"] == "unscored")
    assert unscored["detail"].startswith(f"no value for {plant.tags[12]}, ")


@pytest.mark.parametrize(
    "ends, count",
    [
        ([5, 5, 5], 5),  # every value in
        ([3, 3, 3], 3),  # the newest instants not yet recorded: left for a later cycle
        ([5, 2, 5], 5),  # one point lags: its values are missing, the others scored
        ([2, 0, 0], 2),
        ([0, 0, 0], 0),
    ],
)
def test_arrived_leaves_out_only_what_no_point_has_yet(ends, count):
    X = np.full((5, len(ends)), np.nan)
    for j, end in enumerate(ends):
        X[:end, j] = 1.0
    X[0, 0] = np.nan  # a null inside the data shortens nothing
    assert cycle.arrived(X) == count


def test_state_of_an_earlier_watcher_gains_the_filled_values_column(tmp_path):
    old = state.SCHEMA.replace(
        "    unusable BLOB,                     -- per variable: 1 where missing or stale "
        "(z filled by CMR)\n",
        "",
    )
    assert old != state.SCHEMA
    with contextlib.closing(sqlite3.connect(tmp_path / state.DATABASE)) as con:
        con.executescript(old)
        con.execute("INSERT INTO meta VALUES ('schema', ?)", (str(state.SCHEMA_VERSION),))
        con.execute("INSERT INTO vectors (model, t) VALUES (1, 0)")
        con.commit()
    con = state.open_state(tmp_path)
    try:
        con.execute("INSERT INTO vectors (model, t, unusable) VALUES (1, 60, x'00')")
        assert [r["unusable"] for r in con.execute("SELECT unusable FROM vectors")] == [
            None,
            b"\x00",
        ]
    finally:
        con.close()


def test_undelivered_alerts_beyond_the_queue_are_dropped_oldest_first(
    plant, tmp_path, monkeypatch, logged
):
    monkeypatch.setattr(alerts, "BACKOFF", 60.0)  # every post waits long after its first try
    monkeypatch.setattr(cycle, "DRAIN_S", 0.5)
    dead = f"http://127.0.0.1:{_free_port()}/hook"
    watch = watch_file(
        tmp_path / "watch.json", alerts={"webhooks": [dead], "retries": 50, "queue": 1}
    )
    replay(tmp_path / "state", watch, plant.config)
    with contextlib.closing(sqlite3.connect(tmp_path / "state" / state.DATABASE)) as con, con:
        rows = con.execute("SELECT status FROM deliveries ORDER BY id").fetchall()
    assert len(rows) == 2 * len(FAULTS) and rows[-1] == ("pending",)
    assert ("pending",) not in rows[:-1] and "dropped" in logged.text


def test_isolated_entries_carry_the_names_train_stores():
    model = {"tags": ["A", "B"], "names": {"B": {"description": "flue gas O2", "unit": "%"}}}
    descriptions, units = episodes.names(model)
    entries = episodes.ranked(
        ["A", "B"], np.array([2.0, 0.5]), np.array([[0.1, -3.0]]), descriptions, units
    )
    assert [(e["tag"], e["description"], e["unit"]) for e in entries] == [
        ("B", "flue gas O2", "%"),
        ("A", None, None),
    ]
    assert entries[0]["magnitude"] == pytest.approx(-1.5)
