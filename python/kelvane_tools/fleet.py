"""Run a fleet of monitoring requests on a Dask cluster: many models, months of history.

    python3 -m kelvane_tools.fleet FLEET.json --out DIR [--workers N | --scheduler tcp://HOST:PORT]
        [--config config.py] [--persistence 3] [--max-missing 0.25] [--retries 3] [--backoff 1]

FLEET.json is either a backfill, one task per model and window:

    {"models": [{"Model_id": 901, "version": "v-test", "points": "TAG1,TAG2,..."}, ...],
     "backfill": {"start": "2021-01-01 00:00:00", "end": "2021-04-01 00:00:00",
                  "window_s": 86400, "interval": 300000}}

(the range is cut into windows of window_s seconds, the last one shorter; "version" is
optional; window_s up to 10**9 seconds, interval up to 10**12 milliseconds; any other key is
refused), or a list of request documents as `Kelvane.main` takes them, one task each:

    {"requests": [{"Test_Data": {...}, "Model_id": 528}, ...]}

Each task runs in a worker process: it looks the model record up and checks it, calls
`Kelvane.main` and diagnoses the result with the same functions as `run --report`, so a fleet
run and a single run agree sample for sample, missing and lagging values included
(kelvane_tools.quality). The deployment's `config` (--config FILE, else
`config` on the import path) is read here and travels with the tasks: workers need no copy of
their own, and a `config` that reads its password from the environment reads it here. Its
values never reach the log or the results.

Without --scheduler the tasks run on a cluster of --workers processes on this machine
(default: one per core), bound to 127.0.0.1 with no dashboard; --scheduler uses an existing
Dask cluster instead. Tasks are handed to the cluster a few per worker thread at a time, more
as results come back: the command holds a key and a summary row per task, never the whole
fleet's task graph, and Ctrl-C stops it at once.

Each finished task appends one strict-JSON line to DIR/results.jsonl: its key, model, version,
window, status ("done" or "failed"), attempts, and either the summary figures and the diagnosis
report or the error text. DIR/summary.csv holds one row per task of the fleet (model, version,
window start, samples, SPE and T² maxima, alarmed samples, episodes, the tag isolated first in
the episode with the highest SPE peak, error); its text cells are quoted, and one that would
start a formula in a spreadsheet (=, +, -, @) is led by a single quote. A rerun with the same
DIR skips the tasks already done (a task's latest line counts), so an interrupted backfill
resumes; failed tasks run again, and so do tasks whose line is torn or not of the shape a task
writes. A refused or reset connection is retried up to --retries times, waiting --backoff
seconds, then twice as long each time.

Exit status: 0 every task done, 1 some task failed (the last line says how many), 2 the fleet
file, config or options were refused, 130 interrupted (what finished is kept).
"""

import argparse
import collections.abc
import contextlib
import csv
import datetime
import functools
import hashlib
import importlib
import json
import math
import os
import signal
import sys
import time
import types
import uuid
from dataclasses import dataclass
from pathlib import Path

from . import cli, diagnosis, missing, quality, run
from .constants import TIME_FORMAT

RESULTS = "results.jsonl"
SUMMARY = "summary.csv"
RETRIES = 3
BACKOFF = 1.0
MAX_BACKOFF = 30.0
# A fleet file that cuts a year into seconds would fill the client's memory before any work.
MAX_TASKS = 1_000_000
# Windows and sampling periods up to about 31 years: beyond that the time arithmetic overflows.
MAX_WINDOW_S = 10**9
MODEL_KEYS = ("Model_id", "version", "points")
BACKFILL_KEYS = ("start", "end", "window_s", "interval")
TOP_LEVEL = 'a fleet file holds "requests", or "models" with "backfill"'
# Tasks handed to the cluster ahead of the results, per worker thread (at least MIN_IN_FLIGHT);
# the count of threads is asked again every IN_FLIGHT_CHECK_S seconds.
IN_FLIGHT_PER_THREAD = 4
MIN_IN_FLIGHT = 8
IN_FLIGHT_CHECK_S = 10.0
# Failures printed one by one before only the count goes on.
SHOWN_FAILURES = 10

# What Kelvane reads from `config`; read here also when the module defines them on demand.
CONFIG_NAMES = (
    "_EXA_IP",
    "_EXA_TIMEOUT",
    "_EXA_MAX_BYTES",
    "_SQL_IP",
    "_SQL_PWD",
    "_PORT",
    "_SQL_TIMEOUT",
)
# The scheduler's own web routes (health, metrics) still listen: on any free loopback port,
# never the well-known 8787 of a cluster someone else runs.
LOOPBACK_SCHEDULER = {"dashboard": False, "dashboard_address": "127.0.0.1:0"}
SUMMARY_COLUMNS = (
    "model",
    "version",
    "window_start",
    "status",
    "samples",
    "spe_max",
    "t2_max",
    "alarmed",
    "episodes",
    "top_isolated",
    "error",
)

_sleep = time.sleep  # the wait between attempts, one name to substitute


class FleetError(ValueError):
    """A fleet file, config or option that cannot be run; the message says which and why."""


# ---------------------------------------------------------------------------- the fleet file


def _time(text, what):
    if not isinstance(text, str):
        raise FleetError(f"backfill: {what} must be a time like '2021-01-13 12:52:40'")
    try:
        return datetime.datetime.strptime(text, TIME_FORMAT)
    except ValueError:
        raise FleetError(
            f"backfill: {what} {text!r} is not a time like '2021-01-13 12:52:40'"
        ) from None


def _whole(value, what, unit, largest):
    if not isinstance(value, int) or isinstance(value, bool) or not 1 <= value <= largest:
        raise FleetError(f"backfill: {what} must be a whole number of {unit} from 1 to {largest}")
    return value


def _known(found, allowed, where, hint):
    """Refuses keys outside `allowed`: a misspelt optional key would otherwise be its default."""
    unknown = [k for k in found if k not in allowed]
    if unknown:
        names = ", ".join(repr(k) for k in unknown[:5]) + (
            f" and {len(unknown) - 5} more" if len(unknown) > 5 else ""
        )
        raise FleetError(f"{where}: unknown key{'s' if len(unknown) > 1 else ''} {names}; {hint}")


class _Cut:
    """The windows of [first, last) of `step` each, the last one shorter, counted not listed."""

    def __init__(self, start, end, window_s):
        self.first, self.last = _time(start, "start"), _time(end, "end")
        if self.first >= self.last:
            raise FleetError("backfill: start must lie before end")
        self.step = datetime.timedelta(
            seconds=_whole(window_s, "window_s", "seconds", MAX_WINDOW_S)
        )
        self.count = -((self.first - self.last) // self.step)
        if self.count > MAX_TASKS:
            raise FleetError(
                f"backfill: {self.count} windows, more than the {MAX_TASKS} tasks a fleet may hold"
            )

    def __getitem__(self, n):
        # Offsets from the start, never a sum past the end, so no window reaches beyond year 9999.
        span = self.last - self.first
        lower = self.first + n * self.step
        upper = self.last if (n + 1) * self.step >= span else self.first + (n + 1) * self.step
        return f"{lower:{TIME_FORMAT}},{upper:{TIME_FORMAT}}"


def windows(start, end, window_s):
    """The time texts "start,end" of the windows cutting [start, end), the last one shorter."""
    cut = _Cut(start, end, window_s)
    return [cut[n] for n in range(cut.count)]


class Backfill(collections.abc.Sequence):
    """The request documents of a backfill, one per model and window, each made when asked for:
    a fleet of a million windows holds no million documents."""

    def __init__(self, models, cut, interval):
        self.models, self._cut, self.interval = models, cut, interval

    def __len__(self):
        return len(self.models) * self._cut.count

    def __getitem__(self, n):
        if isinstance(n, slice):
            return [self[i] for i in range(*n.indices(len(self)))]
        if n < 0:
            n += len(self)
        if not 0 <= n < len(self):
            raise IndexError("backfill task index out of range")
        entry = self.models[n // self._cut.count]
        request = {
            "Test_Data": {
                "points": entry["points"],
                "time": self._cut[n % self._cut.count],
                "interval": self.interval,
            },
            "Model_id": entry["Model_id"],
        }
        if "version" in entry:
            request["version"] = entry["version"]
        return request


def _model_entry(entry, n):
    if not isinstance(entry, dict):
        raise FleetError(f"models[{n}] must be an object")
    _known(entry, MODEL_KEYS, f"models[{n}]", f"a model takes {', '.join(MODEL_KEYS)}")
    if "Model_id" not in entry:
        raise FleetError(f"models[{n}]: Model_id missing")
    points = entry.get("points")
    if not isinstance(points, str) or not points:
        raise FleetError(f"models[{n}]: points must be the tags separated by ','")
    return entry


def requests_of(fleet):
    """The request documents of a fleet file's contents, in order (FleetError when refused): a
    list, or for a backfill a Backfill sequence."""
    if not isinstance(fleet, dict):
        raise FleetError("the fleet file must hold a JSON object")
    if "requests" in fleet:
        if "models" in fleet or "backfill" in fleet:
            raise FleetError(
                "the fleet file holds either requests or models with a backfill, not both"
            )
        _known(fleet, ("requests",), "the fleet file", TOP_LEVEL)
        found = fleet["requests"]
        if not isinstance(found, list) or not found:
            raise FleetError("requests must be a non-empty list of request documents")
        for n, request in enumerate(found):
            if not isinstance(request, dict):
                raise FleetError(f"requests[{n}] must be an object")
        if len(found) > MAX_TASKS:
            raise FleetError(
                f"{len(found)} requests, more than the {MAX_TASKS} tasks a fleet may hold"
            )
        return found
    models, backfill = fleet.get("models"), fleet.get("backfill")
    if not isinstance(models, list) or not models or not isinstance(backfill, dict):
        raise FleetError(
            'the fleet file needs "requests", or "models" (a non-empty list) '
            'with "backfill" (an object)'
        )
    _known(fleet, ("models", "backfill"), "the fleet file", TOP_LEVEL)
    models = [_model_entry(entry, n) for n, entry in enumerate(models)]
    _known(backfill, BACKFILL_KEYS, "backfill", f"a backfill takes {', '.join(BACKFILL_KEYS)}")
    for name in BACKFILL_KEYS:
        if name not in backfill:
            raise FleetError(f"backfill: {name} missing")
    interval = _whole(backfill["interval"], "interval", "milliseconds", MAX_WINDOW_S * 1000)
    found = Backfill(
        models, _Cut(backfill["start"], backfill["end"], backfill["window_s"]), interval
    )
    if len(found) > MAX_TASKS:
        raise FleetError(f"{len(found)} tasks, more than the {MAX_TASKS} a fleet may hold")
    return found


def task_key(request):
    """A stable name of a request: the same document gives the same key in every run."""
    text = json.dumps(request, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:20]


# ---------------------------------------------------------------------------- the deployment


class ShippedConfig:
    """The values of a deployment's `config`, as a worker installs them.

    Its repr names the attributes only: a task's arguments can reach a scheduler's log, and
    these hold the model store's password.
    """

    __slots__ = ("values", "missing")

    def __init__(self, values, missing):
        self.values, self.missing = values, missing

    def __repr__(self):
        return f"<deployment config {', '.join(sorted(self.values))}>"

    def __eq__(self, other):
        return (
            isinstance(other, ShippedConfig)
            and self.values == other.values
            and self.missing == other.missing
        )

    def __getstate__(self):
        return self.values, self.missing

    def __setstate__(self, state):
        self.values, self.missing = state

    def module(self):
        module = types.ModuleType("config", "Deployment config shipped by kelvane_tools.fleet.")
        module.__dict__.update(self.values)
        missing = dict(self.missing)

        def __getattr__(name):
            raise AttributeError(missing.get(name, f"module 'config' has no attribute {name!r}"))

        module.__getattr__ = __getattr__
        module.__shipped__ = self
        return module


def _plain(value):
    if value is None or isinstance(value, (str, bytes, bool, int, float)):
        return True
    if isinstance(value, (list, tuple)):
        return all(_plain(v) for v in value)
    if isinstance(value, dict):
        return all(isinstance(k, str) and _plain(v) for k, v in value.items())
    return False


def ship_config(module):
    """A ShippedConfig of `module`: its plain-data attributes and the ones Kelvane reads, the
    latter through the module's own attribute hook; a missing one keeps its error text."""
    values = {
        name: value
        for name, value in vars(module).items()
        if not name.startswith("__") and _plain(value)
    }
    missing = {}
    for name in CONFIG_NAMES:
        try:
            value = getattr(module, name)
        except AttributeError as e:
            values.pop(name, None)
            missing[name] = str(e)
            continue
        if not _plain(value):
            raise FleetError(
                f"config.{name} is a {type(value).__name__}, which cannot travel to the workers"
            )
        values[name] = value
    return ShippedConfig(values, missing)


def load_deployment(path=None):
    """The deployment's config module: the file at `path`, else `config` on the import path."""
    if path is not None:
        try:
            return run.load_config(path)
        except FileNotFoundError:
            raise FleetError(f"no config file {path}") from None
    try:
        return importlib.import_module("config")
    except ModuleNotFoundError as e:
        if e.name != "config":
            raise
        raise FleetError(
            "no deployment config: put config.py on the import path or pass "
            "--config FILE (see examples/config.example.py)"
        ) from None


def _kelvane(shipped):
    """Kelvane bound to the shipped config; the first task in a worker imports it."""
    current = sys.modules.get("config")
    if getattr(current, "__shipped__", None) != shipped:
        current = shipped.module()
        sys.modules["config"] = current
        loaded = sys.modules.get("Kelvane")
        if loaded is not None:
            loaded.config = current
    import Kelvane

    return Kelvane


# ---------------------------------------------------------------------------- one task

_CONNECTION_CODES = {20004, 20006, 20009, 20017, 17809}  # read/write failed, no connection, cap


def transient(error):
    """Whether `error` is a refused or reset connection, which a later attempt may not meet."""
    seen = 0
    while error is not None and seen < 8:
        name = type(error).__module__.split(".")[0]
        if isinstance(error, ConnectionError):
            return True
        if name == "requests":
            timeout = any(c.__name__ == "Timeout" for c in type(error).__mro__)
            if not timeout and any(c.__name__ == "ConnectionError" for c in type(error).__mro__):
                return True
        if name == "pymssql" and type(error).__name__ == "OperationalError" and error.args:
            first = error.args[0]
            code = first[0] if isinstance(first, tuple) and first else first
            if code in _CONNECTION_CODES:
                return True
        error = error.__cause__ or error.__context__
        seen += 1
    return False


def _window(request):
    try:
        return request["Test_Data"]["time"]
    except (KeyError, TypeError):
        return None


def _head(request, persistence):
    return {
        "key": task_key(request),
        "model": request.get("Model_id"),
        "version": request.get("version", "v-test"),
        "window": _window(request),
        "persistence": persistence,
    }


def _error_text(error, config=None):
    """The line `run` prints for the same failure, without its prefix."""
    return str(run.explained(error, config))


def _strict_line(line):
    try:
        return diagnosis.to_json(line)
    except (TypeError, ValueError) as e:
        kept = {k: line[k] for k in ("key", "model", "version", "window", "persistence", "request")}
        return diagnosis.to_json(
            {
                **kept,
                "status": "failed",
                "attempts": line.get("attempts"),
                "error": f"the result cannot be written as JSON: {e}",
            }
        )


def run_task(
    request,
    config,
    persistence=diagnosis.PERSISTENCE,
    retries=RETRIES,
    backoff=BACKOFF,
    onset=diagnosis.ONSET,
    max_missing=missing.MAX_MISSING,
):
    """One task in a worker: the results line (strict JSON text). Never raises for the work's
    own failures, which the line records."""
    started = time.monotonic()
    line = _head(request, persistence)
    attempts = 0
    while True:
        attempts += 1
        try:
            kelvane = _kelvane(config)
            record = run.checked_record(kelvane, request, run.explained_record)
            result = quality.evaluate(kelvane, request, record)
            diag = diagnosis.diagnose(
                record,
                request,
                result,
                persistence,
                kelvane.Lars,
                onset=onset,
                max_missing=max_missing,
            )
            line.update(
                status="done", summary=run.summarize(request, result, diag), report=diag.report
            )
            break
        except Exception as e:  # the task's failure is its line, not the fleet's
            if attempts <= retries and transient(e):
                _sleep(min(backoff * 2 ** (attempts - 1), MAX_BACKOFF))
                continue
            line.update(status="failed", error=_error_text(e, sys.modules.get("config")))
            break
    line.update(attempts=attempts, seconds=round(time.monotonic() - started, 3), request=request)
    return _strict_line(line)


# ---------------------------------------------------------------------------- results


def _top_isolated(report):
    best, peak = "", -math.inf
    for episode in report.get("episodes", []):
        value = episode.get("peak", {}).get("SPE")
        if (
            "SPE" in episode.get("statistics", [])
            and episode.get("isolated")
            and value is not None
            and value > peak
        ):
            best, peak = episode["isolated"][0]["tag"], value
    return best


def summary_row(line):
    """The summary.csv row of one results line."""
    summary, report = line.get("summary") or {}, line.get("report") or {}
    window = line.get("window")
    start = window.split(",")[0] if isinstance(window, str) else ""
    return {
        "model": line.get("model"),
        "version": line.get("version"),
        "window_start": start,
        "status": line.get("status"),
        "samples": summary.get("samples"),
        "spe_max": summary.get("spe_max"),
        "t2_max": summary.get("t2_max"),
        "alarmed": sum(1 for a in report.get("samples", {}).get("alarm", []) if a)
        if report
        else None,
        "episodes": len(report.get("episodes", [])) if report else None,
        "top_isolated": _top_isolated(report),
        "error": line.get("error", ""),
    }


def _number(value):
    return value is None or isinstance(value, (int, float)) and not isinstance(value, bool)


def _episode(e):
    return (
        isinstance(e, dict)
        and isinstance(e.get("statistics"), list)
        and isinstance(e.get("peak"), dict)
        and _number(e["peak"].get("SPE"))
        and isinstance(e.get("isolated"), list)
        and all(isinstance(i, dict) and isinstance(i.get("tag"), str) for i in e["isolated"])
    )


def task_line(line):
    """Whether a parsed results line has the shape a task writes; any other is skipped on resume
    like a torn one, so its task runs again."""
    if not isinstance(line, dict) or not isinstance(line.get("key"), str):
        return False
    if line.get("status") == "failed":
        return isinstance(line.get("error"), str)
    if line.get("status") != "done":
        return False
    summary, report = line.get("summary"), line.get("report")
    if not isinstance(summary, dict) or not isinstance(report, dict):
        return False
    samples, found = report.get("samples"), report.get("episodes")
    return (
        all(k in summary and _number(summary[k]) for k in ("samples", "spe_max", "t2_max"))
        and isinstance(samples, dict)
        and isinstance(samples.get("alarm"), list)
        and isinstance(found, list)
        and all(_episode(e) for e in found)
    )


def read_results(path, keys, persistence):
    """(rows, done, torn) from an earlier run's results file: the latest row of each key in
    `keys` (a tuple in SUMMARY_COLUMNS order), the keys done with this persistence, and whether
    the file ends in a torn line."""
    rows, done, torn = {}, set(), False
    try:
        f = open(path, encoding="utf-8")
    except FileNotFoundError:
        return rows, done, torn
    with f:
        for text in f:
            torn = not text.endswith("\n")
            try:
                line = json.loads(text)
            except ValueError:  # a line cut short when an earlier run was killed
                continue
            if not task_line(line) or line["key"] not in keys:
                continue
            key = line["key"]
            rows[key] = tuple(summary_row(line).values())
            if line["status"] == "done" and line.get("persistence") == persistence:
                done.add(key)
            else:
                done.discard(key)
    return rows, done, torn


# What a spreadsheet takes for the start of a formula in a cell of text.
FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def csv_cell(value):
    """A summary cell: numbers as they are, text quoted by the writer and, when it would start a
    formula, behind a single quote (the usual guard against formulas in exported CSV)."""
    if value is None:
        return ""
    if isinstance(value, str) and value.startswith(FORMULA_START):
        return "'" + value
    return value


def write_summary(path, keys, rows):
    """summary.csv: one row per key that has one, in the fleet's order; replaced whole."""
    partial = path.with_name(path.name + ".partial")
    with open(partial, "w", encoding="utf-8", newline="") as f:
        # Text quoted, numbers bare: a spreadsheet splitting on another separator keeps a text
        # cell whole, so no part of it starts a formula.
        writer = csv.writer(f, quoting=csv.QUOTE_NONNUMERIC)
        writer.writerow(SUMMARY_COLUMNS)
        for key in keys:
            if key in rows:
                writer.writerow([csv_cell(v) for v in rows[key]])
    os.replace(partial, path)


# ---------------------------------------------------------------------------- the run


@dataclass
class Outcome:
    total: int
    skipped: int = 0
    done: int = 0
    failed: int = 0
    interrupted: bool = False
    seconds: float = 0.0

    @property
    def exit_code(self):
        if self.interrupted:
            return cli.EXIT_INTERRUPTED
        return cli.EXIT_FAILED if self.failed else cli.EXIT_DONE


class Progress:
    """tasks done / total, failures and rate on one updating line, when `stream` is a terminal."""

    every = 0.2  # seconds between redraws

    def __init__(self, stream, outcome):
        self.stream, self.outcome = stream, outcome
        self.live = hasattr(stream, "isatty") and stream.isatty()
        self.started = self.shown = time.monotonic()
        self.failures_shown = 0

    def _text(self):
        o = self.outcome
        finished = o.done + o.failed
        elapsed = time.monotonic() - self.started
        rate = finished / elapsed if elapsed > 0 else 0.0
        left = o.total - o.skipped - finished
        eta = f", {left / rate:.0f} s left" if rate > 0 and left else ""
        return (
            f"fleet: {finished + o.skipped}/{o.total} tasks, {o.failed} failed, "
            f"{rate:.2f} tasks/s{eta}"
        )

    def update(self, force=False):
        now = time.monotonic()
        if self.live and (force or now - self.shown >= self.every):
            self.shown = now
            self.stream.write("\r" + self._text() + "\033[K")
            self.stream.flush()

    def failure(self, line):
        self.failures_shown += 1
        if self.failures_shown > SHOWN_FAILURES:
            return
        text = " ".join(str(line.get("error", "")).split())
        if len(text) > 300:
            text = text[:300] + "..."
        where = f"model {line.get('model')} ({line.get('version')}), {line.get('window')}"
        suffix = "; further failures only counted" if self.failures_shown == SHOWN_FAILURES else ""
        clear = "\r\033[K" if self.live else ""
        self.stream.write(f"{clear}fleet: failed: {where}: {text}{suffix}\n")
        self.update(force=True)

    def close(self):
        if self.live:
            self.stream.write("\r\033[K")
            self.stream.flush()


def _line_of(future, request, persistence):
    """The results line of a finished future: the task's own, or one naming what the cluster
    did to it (a lost worker, a cancellation)."""
    try:
        return future.result()
    except Exception as e:  # the cluster's failure is the task's line too
        line = _head(request, persistence)
        line.update(status="failed", error=_error_text(e), attempts=None, request=request)
        return _strict_line(line)


class _Interrupts:
    """Ctrl-C held back while a finished task is written and the next ones are handed over, so
    that results.jsonl and the summary agree; it takes effect right after. A second Ctrl-C
    takes effect at once."""

    def __init__(self):
        self.pressed = self.holding = False
        self.previous = None

    def __enter__(self):
        try:
            self.previous = signal.signal(signal.SIGINT, self._handler)
        except ValueError:  # not the main thread: the interrupt stays the caller's
            self.previous = None
        return self

    def __exit__(self, *exc):
        if self.previous is not None:
            signal.signal(signal.SIGINT, self.previous)

    def _handler(self, signum, frame):
        if self.holding and not self.pressed:
            self.pressed = True
            return
        raise KeyboardInterrupt

    @contextlib.contextmanager
    def held(self):
        self.holding = True
        try:
            yield
        finally:
            self.holding = False
        if self.pressed:
            raise KeyboardInterrupt


def _in_flight(client):
    """How many tasks to keep handed over: enough to keep every worker thread busy while
    results come back, few enough that memory is bounded by them, not by the fleet."""
    try:
        threads = sum(client.nthreads().values())
    except (OSError, TimeoutError):
        threads = 0
    return max(MIN_IN_FLIGHT, IN_FLIGHT_PER_THREAD * threads)


def run_fleet(
    requests,
    out,
    client,
    config,
    persistence=diagnosis.PERSISTENCE,
    retries=RETRIES,
    backoff=BACKOFF,
    stream=None,
    onset=diagnosis.ONSET,
    max_missing=missing.MAX_MISSING,
):
    """Run `requests` (a sequence) on the Dask `client`, appending to out/results.jsonl as tasks
    finish and writing out/summary.csv at the end; tasks done in an earlier run are skipped.
    Tasks are handed over a few at a time as results come back, so a fleet of any size holds
    only those in memory. `config` is a ShippedConfig. Returns the Outcome; Ctrl-C cancels what
    is left and keeps what finished."""
    from distributed import as_completed

    stream = stream or sys.stderr
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    outcome = Outcome(total=0)
    progress = Progress(stream, outcome)
    started = time.monotonic()
    run_id = uuid.uuid4().hex[:8]
    positions, rows, read = {}, {}, False  # key -> position of its first request
    in_flight = {}  # future key -> (task key, future)
    with _Interrupts() as interrupts:
        try:
            for n, request in enumerate(requests):
                positions.setdefault(task_key(request), n)
            rows, done, torn = read_results(out / RESULTS, positions, persistence)
            read = True
            outcome.total = len(positions)
            outcome.skipped = len(done)
            todo = (key for key in positions if key not in done)
            # Bound here, not as keywords of map: map takes `retries` as Dask's own.
            task = functools.partial(
                run_task,
                config=config,
                persistence=persistence,
                retries=retries,
                backoff=backoff,
                onset=onset,
                max_missing=max_missing,
            )
            limit, checked = _in_flight(client), time.monotonic()
            queue = as_completed()

            def hand_over():
                nonlocal limit, checked
                if time.monotonic() - checked > IN_FLIGHT_CHECK_S:  # workers come and go
                    limit, checked = _in_flight(client), time.monotonic()
                keys = [key for _, key in zip(range(limit - len(in_flight)), todo)]
                if not keys:
                    return
                futures = client.map(
                    task,
                    [requests[positions[key]] for key in keys],
                    key=[f"kelvane-fleet-{key}-{run_id}" for key in keys],
                    pure=False,
                )
                in_flight.update((future.key, (key, future)) for future, key in zip(futures, keys))
                queue.update(futures)

            with open(out / RESULTS, "a", encoding="utf-8", newline="\n") as sink:
                if torn:
                    sink.write("\n")
                with interrupts.held():
                    hand_over()
                progress.update(force=True)
                for future in queue:
                    with interrupts.held():
                        key, _ = in_flight.pop(future.key)
                        text = _line_of(future, requests[positions[key]], persistence)
                        future.release()
                        sink.write(text + "\n")
                        sink.flush()
                        line = json.loads(text)
                        rows[key] = tuple(summary_row(line).values())
                        if line["status"] == "done":
                            outcome.done += 1
                        else:
                            outcome.failed += 1
                        hand_over()
                    if line["status"] != "done":
                        progress.failure(line)
                    progress.update()
        except KeyboardInterrupt:
            outcome.interrupted = True
            if in_flight:
                client.cancel([future for _, future in in_flight.values()])
        finally:
            progress.close()
            outcome.seconds = time.monotonic() - started
            # An interrupt before the earlier results were read leaves their summary as it is.
            if read:
                write_summary(out / SUMMARY, positions, rows)
    return outcome


def format_outcome(outcome, out):
    ran = outcome.done + outcome.failed
    rate = f", {ran / outcome.seconds:.2f} tasks/s" if ran and outcome.seconds > 0 else ""
    head = "interrupted: " if outcome.interrupted else ""
    return (
        f"fleet: {head}{outcome.total} tasks: {outcome.done} done, {outcome.failed} failed, "
        f"{outcome.skipped} done before{rate}; wrote {Path(out) / RESULTS} and "
        f"{Path(out) / SUMMARY}"
    )


# ---------------------------------------------------------------------------- the command


@contextlib.contextmanager
def _interrupts_ignored():
    """Ctrl-C reaches every process of the terminal's group; worker processes started in this
    block inherit the ignoring and leave the interrupt to this one, which cancels cleanly."""
    try:
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the main thread: nothing to change
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _cluster(workers):
    """An embedded cluster of `workers` processes on loopback, with no dashboard."""
    import logging

    from distributed import LocalCluster

    with _interrupts_ignored():
        return LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
            silence_logs=logging.ERROR,
            scheduler_kwargs=LOOPBACK_SCHEDULER,
        )


def _count(minimum):
    def parse(text):
        value = int(text)
        if value < minimum:
            raise argparse.ArgumentTypeError(f"must be a whole number of at least {minimum}")
        return value

    return parse


def _seconds(text):
    value = float(text)
    if not math.isfinite(value) or value < 0:
        raise argparse.ArgumentTypeError("must be a number of seconds, 0 or more")
    return value


def _parser():
    parser = cli.parser(
        "fleet",
        "Run a fleet of models over windows of history (or a list of requests) on a Dask cluster.",
    )
    parser.add_argument("fleet", help="fleet file (JSON): models with a backfill, or requests")
    parser.add_argument(
        "--out",
        required=True,
        help="folder for results.jsonl and summary.csv; a rerun skips the tasks already done there",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=_count(1),
        help="worker processes of the embedded cluster (default: one per core)",
    )
    where.add_argument(
        "--scheduler", help="address of an existing Dask scheduler, e.g. tcp://HOST:8786"
    )
    parser.add_argument(
        "--config", help="deployment config file (default: `config` on the import path)"
    )
    parser.add_argument(
        "--persistence",
        type=_count(1),
        default=diagnosis.PERSISTENCE,
        help="consecutive alarmed (normal) samples that start (end) an episode "
        f"(default {diagnosis.PERSISTENCE})",
    )
    parser.add_argument(
        "--onset",
        type=_count(1),
        default=diagnosis.ONSET,
        help="first SPE-alarmed samples of an episode that rank its isolated "
        f"variables (default {diagnosis.ONSET})",
    )
    parser.add_argument(
        "--max-missing",
        type=run.share,
        default=missing.MAX_MISSING,
        help="a sample missing more than this share of its variables is "
        f"unscored (default {missing.MAX_MISSING:g})",
    )
    parser.add_argument(
        "--retries",
        type=_count(0),
        default=RETRIES,
        help=f"attempts after a refused or reset connection (default {RETRIES})",
    )
    parser.add_argument(
        "--backoff",
        type=_seconds,
        default=BACKOFF,
        help=f"seconds before the first retry, doubling after each (default {BACKOFF:g})",
    )
    return parser


def _client(args):
    """(client, cluster or None) for the options: an existing scheduler or an embedded one."""
    from distributed import Client

    if args.scheduler:
        try:
            return Client(args.scheduler, timeout=30), None
        except ValueError as e:  # an address Dask cannot read
            raise cli.InputError(f"--scheduler: {e}") from None
        except (OSError, TimeoutError) as e:
            raise cli.ToolError(f"cannot reach {args.scheduler}: {e}") from None
    cluster = None
    try:
        cluster = _cluster(args.workers or os.cpu_count() or 1)
        return Client(cluster), cluster
    except (OSError, TimeoutError) as e:
        if cluster is not None:
            cluster.close()
        raise cli.ToolError(f"cannot reach the embedded cluster: {e}") from None


def _fleet(args):
    try:
        requests = requests_of(run.read_json(args.fleet))
        config = ship_config(load_deployment(args.config))
    except (OSError, ValueError) as e:  # FleetError, a file that is not JSON, an unreadable file
        raise cli.InputError(str(e)) from None
    try:
        Path(args.out).mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise cli.InputError(f"--out: {e}") from None
    try:
        import distributed  # noqa: F401 (only to say what is missing before any work)
    except ImportError:
        raise cli.InputError(
            'needs Dask\'s distributed scheduler: pip install "kelvane[fleet]"'
        ) from None
    client, cluster = _client(args)
    try:
        outcome = run_fleet(
            requests,
            args.out,
            client,
            config,
            persistence=args.persistence,
            retries=args.retries,
            backoff=args.backoff,
            onset=args.onset,
            max_missing=args.max_missing,
        )
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print(format_outcome(outcome, args.out))
    return outcome.exit_code


def main(argv=None):
    args = _parser().parse_args(argv)
    # A second Ctrl-C while the first one is being handled ends with "interrupted" and 130 too.
    return cli.run_tool("fleet", lambda: _fleet(args))


if __name__ == "__main__":
    sys.exit(main())
