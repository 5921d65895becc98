"""Fixtures of the watcher's tests: a recording with two injected faults, the stand-in servers on
it, watch files and replays."""

import csv
import contextlib
import json
import logging
import os
import sqlite3
import types

import pytest

from fixtures_modelstore import PASSWORD
from kelvane_tools.historian import HistorianServer
from kelvane_tools.modelstore import ModelStoreServer
from kelvane_tools.watch import cycle, episodes, state, watchfile
from records import PLANT_DATA, plant_record

MODEL_ID = 528
INTERVAL = 300000
SINCE, UNTIL = "2021-01-11 00:00:00", "2021-01-11 11:55:00"  # 144 samples
# Two sensor faults an hour long, far apart in a stretch of normal operation.
FAULTS = [
    ("PX_K1_10DCS01A:HAD10CT102.PNT", "2021-01-11 03:00:00", "2021-01-11 04:00:00", 15.0),
    ("PX_K1_10DCS01A:HBK10CQ101.PNT", "2021-01-11 08:00:00", "2021-01-11 09:00:00", 1.0),
]


def write_recording(path):
    """The bundled plant data of 2021-01-11 00:00 to 12:00 with the FAULTS added."""
    with open(PLANT_DATA, newline="") as f:
        rows = list(csv.reader(f))
    head = rows[0]
    body = [r for r in rows[1:] if "2021-01-11 00:00:00" <= r[0] <= "2021-01-11 12:00:00"]
    for tag, start, end, size in FAULTS:
        j = head.index(tag)
        for r in body:
            if start <= r[0] < end:
                r[j] = f"{float(r[j]) + size:.3f}"
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows([head] + body)
    return path


# Data problems on tags no fault reaches, for a historian that answers null inside a gap:
# (tags by position, first and last recorded minute to change, what happens there).
SPOILS = [
    ([5], "2021-01-11 01:00:00", "2021-01-11 01:20:00", "gap"),
    ([5], "2021-01-11 03:10:00", "2021-01-11 03:20:00", "gap"),  # inside the first fault
    ([7], "2021-01-11 05:15:00", "2021-01-11 06:55:00", "frozen"),  # over many cycles
    (list(range(12, 22)), "2021-01-11 10:00:00", "2021-01-11 10:10:00", "gap"),  # unscored
    ([20], "2021-01-11 11:01:00", "2021-01-11 12:00:00", "gap"),  # stops early: it lags
]


def write_spoilt_recording(path):
    """The recording of write_recording with the SPOILS: a gap leaves no record at all, a frozen
    tag repeats its first value."""
    write_recording(path)
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    for columns, start, end, kind in SPOILS:
        held = {}
        for r in rows[1:]:
            if start <= r[0] <= end:
                for j in columns:
                    r[j + 1] = "" if kind == "gap" else held.setdefault(j, r[j + 1])
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)
    return path


def write_config(path, historian_host, store):
    path.write_text(
        f"_EXA_IP = {historian_host!r}\n_SQL_IP = {store.host!r}\n"
        f"_PORT = {store.port!r}\n_SQL_PWD = {PASSWORD!r}\n"
    )
    return path


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    return write_recording(tmp_path_factory.mktemp("watch-data") / "faults.csv")


@pytest.fixture(scope="module")
def plant(tmp_path_factory, recording):
    """The model store holding model 528 and the historian on the recording with the faults."""
    folder = tmp_path_factory.mktemp("watch-servers")
    record = plant_record()
    store = ModelStoreServer(folder / "modelstore.sqlite", PASSWORD)
    with store, HistorianServer(recording) as historian:
        store.store(MODEL_ID, json.dumps(record))
        yield types.SimpleNamespace(
            store=store,
            historian=historian,
            record=record,
            config=write_config(folder / "config.py", historian.host, store),
            tags=record["para"]["Model_info"]["tags"],
        )


@pytest.fixture(scope="module")
def spoilt(plant, tmp_path_factory):
    """The plant's model store beside a historian (gaps null) on the spoilt recording."""
    folder = tmp_path_factory.mktemp("watch-spoilt")
    with HistorianServer(write_spoilt_recording(folder / "spoilt.csv"), gaps="null") as historian:
        yield types.SimpleNamespace(
            historian=historian,
            config=write_config(folder / "config.py", historian.host, plant.store),
        )


@pytest.fixture
def logged(monkeypatch, caplog):
    """The tools' log as caplog sees it, also after a command set its own handler up."""
    monkeypatch.setattr(logging.getLogger("kelvane_tools"), "propagate", True)
    caplog.set_level("INFO", "kelvane_tools")
    return caplog


def watch_file(path, **keys):
    doc = {
        "models": [{"Model_id": MODEL_ID}],
        "interval": INTERVAL,
        "lag_s": 0,
        "persistence": 3,
        "max_samples": 5,
        "retry_s": 0.05,
        **keys,
    }
    path.write_text(json.dumps(doc))
    return path


def replay(folder, watch, config, since=SINCE, until=UNTIL, stop=None):
    watcher = cycle.Watcher(
        watchfile.read(watch),
        folder,
        str(config),
        cycle.parse_time(since, "--since"),
        cycle.parse_time(until, "--until"),
        stop=stop,
    )
    watcher.run()
    return watcher


def samples(folder):
    with contextlib.closing(sqlite3.connect(os.path.join(folder, state.DATABASE))) as con, con:
        return con.execute(
            "SELECT t, spe, t2, spe_alarm, t2_alarm, unscored FROM samples ORDER BY model, t"
        ).fetchall()


def stored_episodes(folder):
    con = state.open_readonly(folder)
    try:
        return [
            episodes.document(r, MODEL_ID, "v-test")
            for r in con.execute("SELECT * FROM episodes ORDER BY model, start")
        ]
    finally:
        con.close()


def alert_lines(folder):
    path = os.path.join(folder, state.ALERTS)
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]
