"""The report document: its schema, its building from a diagnosis, and strict JSON.

The schema is what `reduce` returns and `to_json` writes, and what the summary, the workbook and
the fleet's results read:

    {"model_id", "version",
     "limits": {"SPE": {"0.95": x, "0.99": y}, "T2": {"0.95": x, "0.99": y}},
     ["limits_theoretical": {...},]
     "samples": {"time": [...], "SPE": [...], "T2": [...], "alarm": [...], "scored": [...]},
     "episodes": [{"start", "end", "statistics", "peak": {"SPE", "T2"}, "onset",
                   "isolated": [{"tag", "magnitude", "magnitude_sd"[, "contribution"]}, ...],
                   "isolated_episode": [...], "rbc": [{"tag", "rbc", "magnitude_sd"}, ...],
                   "agree"}, ...],
     "data_quality": [{"tag", "start", "end", "kind"}, ...], ["names": {tag: {...}}]}
"""

import json
import math
from typing import Any, Optional, TypedDict

import numpy as np
import orjson

# A table of limits by confidence: {"0.95": x, "0.99": y}; an SPE limit is None when the model
# keeps every component.
LimitTable = dict[str, Optional[float]]


class Limits(TypedDict):
    SPE: LimitTable
    T2: LimitTable


class Samples(TypedDict):
    time: list[str]
    SPE: list[Optional[float]]
    T2: list[Optional[float]]
    alarm: list[bool]
    scored: list[bool]


class _Isolated(TypedDict):
    tag: str
    magnitude: Optional[float]
    magnitude_sd: Optional[float]


class Isolated(_Isolated, total=False):
    contribution: Optional[float]  # only in an episode without SPE alarms


class RBC(TypedDict):
    tag: str
    rbc: float
    magnitude_sd: float


class Peak(TypedDict):
    SPE: Optional[float]
    T2: Optional[float]


class Episode(TypedDict):
    start: str
    end: str
    statistics: list[str]
    peak: Peak
    onset: int
    isolated: list[Isolated]
    isolated_episode: list[Isolated]
    rbc: list[RBC]
    agree: Optional[bool]


class QualityEvent(TypedDict):
    tag: str
    start: str
    end: str
    kind: str  # "missing" or "stale"


class Name(TypedDict, total=False):
    description: str
    unit: str


class _Report(TypedDict):
    model_id: Any
    version: Any
    limits: Limits


class _Measured(_Report, total=False):
    limits_theoretical: Limits  # the record's theoretical set, where the alarms used another


class _WithSamples(_Measured):
    samples: Samples
    episodes: list[Episode]
    data_quality: list[QualityEvent]


class Report(_WithSamples, total=False):
    names: dict[str, Name]


def floats(values):
    """A list of plain floats of an array, None for NaN and infinities."""
    values = np.asarray(values, dtype=float)
    finite = np.isfinite(values)
    if finite.all():
        return values.tolist()
    out = values.astype(object)
    out[~finite] = None
    return out.tolist()


def build(diag) -> Report:
    """The report document of a Diagnosis, in the schema's order of keys."""
    report: Report = dict(diag.head)  # type: ignore[assignment]
    report["samples"] = {
        "time": diag.stamps,
        "SPE": floats(diag.spe),
        "T2": floats(diag.t2),
        "alarm": diag.alarm.tolist(),
        "scored": diag.scored.tolist(),
    }
    report["episodes"] = diag.episodes
    report["data_quality"] = diag.data_quality
    if diag.named is not None:
        report["names"] = diag.named
    return report


def leading(entries: list[Isolated]) -> list[Isolated]:
    """The entries the summary and the chart show: corrections under a twentieth of the first
    one's are the path passing by."""
    lead = abs(entries[0].get("magnitude_sd") or 0.0) if entries else 0.0
    return [
        e
        for i, e in enumerate(entries)
        if i == 0 or "contribution" in e or abs(e.get("magnitude_sd") or 0.0) >= 0.05 * lead
    ]


def named(tag: str, names: Optional[dict[str, Name]]) -> Name:
    """The names entry of a tag (a lagged tag by its base), empty where the record has none."""
    return (names or {}).get(tag.split("[t-")[0]) or {}


def _strict(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _strict(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_strict(v) for v in value]
    return value


_ORJSON = orjson.OPT_SERIALIZE_NUMPY | orjson.OPT_NON_STR_KEYS


def to_json_line(document):
    """`to_json` as UTF-8 bytes ending in a newline, for a file: a month's result is
    megabytes, which the text road would decode, copy and encode again."""
    try:
        return orjson.dumps(document, option=_ORJSON | orjson.OPT_APPEND_NEWLINE)
    except (orjson.JSONEncodeError, TypeError):
        return (json.dumps(_strict(document), allow_nan=False) + "\n").encode()


def to_json(document):
    """Strict JSON text of a report or result document: NaN and infinities become null."""
    try:
        # orjson writes non-finite floats as null itself, at C speed.
        return orjson.dumps(document, option=_ORJSON).decode()
    except (orjson.JSONEncodeError, TypeError):
        # What orjson refuses (integers beyond 64 bits, unusual types) takes the slow road.
        return json.dumps(_strict(document), allow_nan=False)
