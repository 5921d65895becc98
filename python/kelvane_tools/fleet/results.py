"""The results of a fleet: DIR/results.jsonl, one line per finished task, and DIR/summary.csv,
one row per task, replaced whole."""

import csv
import json
import math
import os
from typing import cast

from ..diagnosis.report import Report

RESULTS = "results.jsonl"
SUMMARY = "summary.csv"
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


def _top_isolated(report: Report) -> str:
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
    """The summary.csv row of one results line (a line of an earlier run may lack any key)."""
    summary = line.get("summary") or {}
    report = cast(Report, line.get("report") or {})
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
    rows: dict = {}
    done: set = set()
    torn = False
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
