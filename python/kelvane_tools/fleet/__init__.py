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

Each task runs in a worker process through the same pipeline as `run --report`
(kelvane_tools.pipeline): the model record looked up once and checked, the history fetched and
evaluated by the module's own steps, the result diagnosed, so a fleet run and a single run
agree sample for sample, missing and lagging values included. The deployment's `config`
(--config FILE, else `config` on the import path) is read here and travels with the tasks:
workers need no copy of their own, and a `config` that reads its password from the
environment reads it here. Its values never reach the log or the results.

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

The package keeps apart the fleet file (fleetfile), one task (task), the results files
(results), the run on a cluster (runner) and the command (command).
"""

from ..deployment import ShippedConfig
from ..deployment import install as _kelvane  # noqa: F401 (the benchmark's name for it)
from ..deployment import ship as ship_config
from ..failures import transient
from .command import LOOPBACK_SCHEDULER
from .command import _cluster  # noqa: F401 (the benchmark's name for it)
from .fleetfile import MAX_TASKS, Backfill, FleetError, requests_of, task_key, windows
from .results import RESULTS, SUMMARY, SUMMARY_COLUMNS, csv_cell, read_results, summary_row
from .results import task_line, write_summary
from .runner import Outcome, Progress, format_outcome, run_fleet
from .runner import _in_flight  # noqa: F401 (the tests' name for it)
from .task import run_task

__all__ = [
    "LOOPBACK_SCHEDULER",
    "MAX_TASKS",
    "RESULTS",
    "SUMMARY",
    "SUMMARY_COLUMNS",
    "Backfill",
    "FleetError",
    "Outcome",
    "Progress",
    "ShippedConfig",
    "csv_cell",
    "format_outcome",
    "read_results",
    "requests_of",
    "run_fleet",
    "run_task",
    "ship_config",
    "summary_row",
    "task_key",
    "task_line",
    "transient",
    "windows",
    "write_summary",
]


def __getattr__(name):
    # The entry lives in __main__ and is imported only when asked for: imported by this file,
    # `python -m kelvane_tools.fleet` would find it loaded before it runs it.
    if name == "main":
        from .__main__ import main

        return main
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
