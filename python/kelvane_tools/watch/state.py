"""The watcher's state: one SQLite database (WAL) in the state folder.

Everything the watcher knows lives here, so that alerts and the dashboard read one source and a
restart resumes where the last commit left off. A model's samples, the episode changes they
cause, its resume point and the alerts they raise are committed in one transaction, keyed on
(model, sample time): a watcher killed at any moment either wrote a batch whole or not at all.

Times are whole seconds since the epoch (UTC); the API gives them as "YYYY-MM-DD HH:MM:SS".
"""

import datetime
import json
import os
import sqlite3
import sys
from pathlib import Path

import numpy as np

from ..constants import TIME_FORMAT

DATABASE = "watch.sqlite"
LOCK = "watch.lock"
ALERTS = "alerts.jsonl"
SCHEMA_VERSION = 1
# The cycle log keeps the latest cycles only; a watcher catching up on months makes thousands.
CYCLES_KEPT = 5000
_EPOCH = datetime.datetime(1970, 1, 1)

SCHEMA = """
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT);
CREATE TABLE IF NOT EXISTS models (
    id INTEGER PRIMARY KEY,
    model_id TEXT NOT NULL,            -- the Model_id as JSON text
    version TEXT NOT NULL,
    points TEXT,
    interval_ms INTEGER,
    tags TEXT,                         -- JSON: tags, descriptions, units, limits of the record
    descriptions TEXT,
    units TEXT,
    std TEXT,
    limits TEXT,
    limits_source TEXT,
    record_hash TEXT,
    last_t INTEGER,                    -- the newest committed sample: the resume point
    alarmed_run INTEGER NOT NULL DEFAULT 0,
    normal_run INTEGER NOT NULL DEFAULT 0,
    run_start INTEGER,
    open_episode INTEGER,
    status TEXT NOT NULL DEFAULT 'starting',
    error TEXT,
    failures INTEGER NOT NULL DEFAULT 0,
    checked REAL,                      -- wall time of the last attempt
    UNIQUE (model_id, version)
);
CREATE TABLE IF NOT EXISTS samples (
    model INTEGER NOT NULL,
    t INTEGER NOT NULL,
    spe REAL,
    t2 REAL,
    spe_alarm INTEGER NOT NULL,
    t2_alarm INTEGER NOT NULL,
    unscored INTEGER NOT NULL,
    PRIMARY KEY (model, t)
) WITHOUT ROWID;
-- Per-variable values of the samples an episode may need: alarmed ones and those while one is
-- open (measured, reconstructed, standardised, and the Lars correction of an SPE alarm).
CREATE TABLE IF NOT EXISTS vectors (
    model INTEGER NOT NULL,
    t INTEGER NOT NULL,
    measured BLOB,
    recon BLOB,
    z BLOB,
    correction BLOB,
    unusable BLOB,                     -- per variable: 1 where missing or stale (z filled by CMR)
    PRIMARY KEY (model, t)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS episodes (
    id INTEGER PRIMARY KEY,
    model INTEGER NOT NULL,
    start INTEGER NOT NULL,
    "end" INTEGER NOT NULL,
    open INTEGER NOT NULL,
    statistics TEXT NOT NULL,
    peak_spe REAL,
    peak_t2 REAL,
    isolated TEXT NOT NULL,            -- at the onset, fixed once the onset samples are in
    onset_samples INTEGER NOT NULL DEFAULT 0,
    isolated_episode TEXT NOT NULL,    -- over the whole episode, as it grows
    rbc TEXT NOT NULL DEFAULT '[]',    -- reconstruction-based contributions at the onset
    UNIQUE (model, start)
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY,
    model INTEGER NOT NULL,
    t INTEGER NOT NULL,
    kind TEXT NOT NULL,
    detail TEXT NOT NULL,
    UNIQUE (model, t, kind)
);
-- Data-quality stretches per tag, as the run's report lists them: a value missing, or held
-- longer than the tag ever held one in training (stale, from its first held sample).
CREATE TABLE IF NOT EXISTS quality (
    model INTEGER NOT NULL,
    tag TEXT NOT NULL,
    kind TEXT NOT NULL,
    start INTEGER NOT NULL,
    "end" INTEGER NOT NULL,
    PRIMARY KEY (model, tag, kind, start)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS quality_end ON quality (model, "end");
-- Each tag's run of equal values up to the newest sample, so that a value frozen across
-- cycles is found stale as if it came in one window.
CREATE TABLE IF NOT EXISTS held (
    model INTEGER NOT NULL,
    tag TEXT NOT NULL,
    value REAL NOT NULL,
    samples INTEGER NOT NULL,
    PRIMARY KEY (model, tag)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS cycles (
    id INTEGER PRIMARY KEY,
    started REAL NOT NULL,
    finished REAL,
    status TEXT NOT NULL,
    samples INTEGER NOT NULL DEFAULT 0,
    failed INTEGER NOT NULL DEFAULT 0,
    detail TEXT
);
-- The alerts raised, as an outbox: written with the samples that raise them, then appended to
-- alerts.jsonl and posted to each webhook.
CREATE TABLE IF NOT EXISTS alerts (
    id INTEGER PRIMARY KEY,
    key TEXT NOT NULL UNIQUE,
    body TEXT NOT NULL,
    logged INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS deliveries (
    id INTEGER PRIMARY KEY,
    alert INTEGER NOT NULL,
    url TEXT NOT NULL,
    attempts INTEGER NOT NULL DEFAULT 0,
    next_try REAL NOT NULL DEFAULT 0,
    status TEXT NOT NULL DEFAULT 'pending',
    error TEXT,
    UNIQUE (alert, url)
);
CREATE INDEX IF NOT EXISTS deliveries_due ON deliveries (status, next_try);
CREATE INDEX IF NOT EXISTS episodes_model ON episodes (model, start);
"""


class StateError(Exception):
    """The state folder cannot be used; the message says why and what to do."""


def epoch(moment):
    """Whole seconds since the epoch of a naive UTC datetime."""
    return int((moment - _EPOCH) // datetime.timedelta(seconds=1))


def moment(seconds):
    return _EPOCH + datetime.timedelta(seconds=int(seconds))


def stamp(seconds):
    return None if seconds is None else moment(seconds).strftime(TIME_FORMAT)


def parse_stamp(text):
    return epoch(datetime.datetime.strptime(text, TIME_FORMAT))


def pack(values):
    return None if values is None else np.asarray(values, dtype="<f8").tobytes()


def unpack(blob):
    return None if blob is None else np.frombuffer(blob, dtype="<f8")


def _connect(path, readonly=False, timeout=10.0):
    if readonly:
        # The dashboard only reads; a URI in read-only mode makes that a promise of SQLite's.
        uri = Path(path).resolve().as_uri() + "?mode=ro"
        con = sqlite3.connect(uri, uri=True, timeout=timeout, check_same_thread=False)
    else:
        con = sqlite3.connect(str(path), timeout=timeout, check_same_thread=False)
    con.row_factory = sqlite3.Row
    return con


def open_state(folder, create=True):
    """A read-write connection to the state database of `folder` (created when missing)."""
    folder = Path(folder)
    if create:
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            raise StateError(
                f"cannot create the state folder {folder}: {e.strerror or e}"
            ) from None
    path = folder / DATABASE
    try:
        con = _connect(path)
        mode = con.execute("PRAGMA journal_mode=WAL").fetchone()[0]
        if mode.lower() != "wal":
            raise StateError(
                f"{path}: SQLite refused WAL mode ({mode}); put the state folder on a local disk"
            )
        # WAL with NORMAL survives a killed process whole; only a power cut may lose the last
        # commits, and those are fetched again.
        con.execute("PRAGMA synchronous=NORMAL")
        con.executescript(SCHEMA)
        columns = [r[1] for r in con.execute("PRAGMA table_info(vectors)")]
        if "unusable" not in columns:  # state written before values were scored when missing
            con.execute("ALTER TABLE vectors ADD COLUMN unusable BLOB")
        with con:
            con.execute("INSERT OR IGNORE INTO meta VALUES ('schema', ?)", (str(SCHEMA_VERSION),))
        found = con.execute("SELECT value FROM meta WHERE key = 'schema'").fetchone()[0]
        if found != str(SCHEMA_VERSION):
            raise StateError(
                f"{path} holds state of schema {found}, this watcher writes "
                f"{SCHEMA_VERSION}; use a new --state folder"
            )
        return con
    except sqlite3.DatabaseError as e:
        raise StateError(
            f"{path} cannot be used as watcher state ({e}); move it away or use "
            "another --state folder"
        ) from None


def open_readonly(folder):
    """A read-only connection for the dashboard; StateError when no watcher wrote there yet."""
    path = Path(folder) / DATABASE
    if not path.is_file():
        raise StateError(
            f"{path} does not exist: start 'kelvane-watch WATCH.json --state "
            f"{folder}' first, or give the folder it uses"
        )
    try:
        con = _connect(path, readonly=True)
        con.execute("SELECT count(*) FROM models").fetchone()
        return con
    except sqlite3.DatabaseError as e:
        raise StateError(f"{path} cannot be read as watcher state ({e})") from None


class FolderLock:
    """The state folder's lock: one watcher at a time, released by the system when it dies."""

    def __init__(self, folder):
        self.path = Path(folder) / LOCK
        self._file = None

    def acquire(self):
        self.path.parent.mkdir(parents=True, exist_ok=True)
        f = open(self.path, "a+")
        try:
            if sys.platform == "win32":
                import msvcrt

                f.seek(0)
                msvcrt.locking(f.fileno(), msvcrt.LK_NBLCK, 1)
            else:
                import fcntl

                fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            f.seek(0)
            holder = f.read().strip() or "another process"
            f.close()
            raise StateError(
                f"another watcher ({holder}) uses the state folder "
                f"{self.path.parent}; stop it first or give another --state"
            ) from None
        f.seek(0)
        f.truncate()
        f.write(f"pid {os.getpid()}")
        f.flush()
        self._file = f
        return self

    def release(self):
        if self._file is not None:
            self._file.close()
            self._file = None

    def __enter__(self):
        return self.acquire()

    def __exit__(self, *exc):
        self.release()


def json_or(text, default=None):
    return default if text is None else json.loads(text)


def trim_cycles(con):
    con.execute("DELETE FROM cycles WHERE id <= (SELECT max(id) FROM cycles) - ?", (CYCLES_KEPT,))
