"""The printed summary of a diagnosed result: its figures and its lines."""

import math
from typing import Optional, cast

import numpy as np

from .. import quality
from ..constants import DEFAULT_VERSION
from .control_limits import ALARM
from .records import RequestError, request_points
from .report import Episode, Isolated, QualityEvent, Report, leading, named

TOP_ERRORS = 5
QUALITY_LINES = 20  # stretches the summary prints; the report keeps them all


def _finite(values):
    """The finite values of a sequence of numbers (None and NaN left out), as an array."""
    values = np.asarray(values, dtype=float)
    return values[np.isfinite(values)]


def _mean(values):
    # np.mean's own sum and division, without its dispatch.
    return float(np.add.reduce(values) / len(values)) if len(values) else math.nan


def _r(result, diag):
    """The result's R; where missing values made it NaN, the same mean cosine of measured and
    reconstructed series over the complete samples only."""
    value = result.get("R")
    if not isinstance(value, (int, float)) or math.isfinite(value) or diag.measured is None:
        return value
    complete = np.isfinite(diag.measured).all(axis=1) & np.isfinite(diag.expected).all(axis=1)
    if complete.all() or not complete.any():
        return value
    a, b = diag.measured[complete], diag.expected[complete]
    with np.errstate(invalid="ignore", divide="ignore"):
        cosines = (a * b).sum(axis=0) / (np.linalg.norm(a, axis=0) * np.linalg.norm(b, axis=0))
    return round(float(np.mean(cosines)), 3)


def _tags(diag, request, count):
    if len(diag.tags) == count:
        return diag.tags
    try:
        tags = request_points(request)
    except RequestError:
        tags = []
    return tags if len(tags) == count else [f"variable {j}" for j in range(count)]


def _mean_abs_errors(errors):
    """Each variable's mean absolute error over its finite values (NaN where it has none), of
    samples × variables."""
    finite = np.isfinite(errors)
    with np.errstate(invalid="ignore", divide="ignore"):
        if finite.all():
            return np.abs(errors).sum(axis=0) / len(errors)
        return np.where(finite, np.abs(errors), 0.0).sum(axis=0) / finite.sum(axis=0)


def summarize(request, result, diag):
    """Figures of the summary as a dict.

    Variables are ranked by their mean absolute error (measured minus reconstructed, as the
    result's `errorData` holds it) in training standard deviations, so that a sensor measured
    in large units does not win on units alone.
    """
    # The diagnosis' SPE: samples with missing values scored on the tags they have.
    finite = _finite(diag.spe)
    t2 = _finite(diag.t2)
    mae = _mean_abs_errors(diag.residuals)
    tags = _tags(diag, request, len(mae))
    with np.errstate(invalid="ignore", divide="ignore"):
        in_std = mae / diag.std[: len(mae)]
    order = np.argsort(np.where(np.isfinite(in_std), -in_std, math.inf), kind="stable")
    largest = [
        {
            "tag": tags[j],
            "mean_abs_error": float(mae[j]),
            "in_std": float(in_std[j]),
            "label": quality.label(tags[j], diag.names),
        }
        for j in order[:TOP_ERRORS]
    ]
    key = f"{ALARM:g}"
    spe_limit, t2_limit = diag.limits["SPE"][key], diag.limits["T2"][key]
    return {
        "model": request.get("Model_id"),
        "version": request.get("version", DEFAULT_VERSION),
        "time": result.get("time"),
        "samples": len(diag.spe),
        "variables": len(mae),
        "spe_mean": _mean(finite),
        "spe_max": float(finite.max()) if len(finite) else math.nan,
        "spe_non_finite": len(diag.spe) - len(finite),
        "t2_mean": _mean(t2),
        "t2_max": float(t2.max()) if len(t2) else math.nan,
        "R": _r(result, diag),
        "limit": spe_limit,
        "t2_limit": t2_limit,
        "limits_source": diag.limits_source,
        "above_limit": int((finite > spe_limit).sum()) if spe_limit is not None else 0,
        "t2_above_limit": int((t2 > t2_limit).sum()),
        "largest_errors": largest,
        "episodes": episode_lines(diag.episodes, diag.named),
        "data_quality": quality_lines(
            diag.data_quality, diag.scored, lambda: diag.stamps, diag.named
        ),
        "unscored": int(len(diag.scored) - diag.scored.sum()),
    }


def format_summary(s):
    lines = [
        f"model {s['model']} ({s['version']}), from {s['time']}: "
        f"{s['samples']} samples of {s['variables']} variables"
        + (f" ({s['unscored']} unscored)" if s.get("unscored") else ""),
        f"SPE mean {s['spe_mean']:.4g}, max {s['spe_max']:.4g}"
        + (f" ({s['spe_non_finite']} not finite)" if s["spe_non_finite"] else "")
        + f"; T2 mean {s['t2_mean']:.4g}, max {s['t2_max']:.4g}",
        f"99 % limits {s['limits_source']}:",
    ]

    def share(count):
        return count / s["samples"] if s["samples"] else 0.0

    if s["limit"] is None:
        lines.append("  SPE limit: none (the model keeps every component)")
    else:
        lines.append(
            f"  SPE limit {s['limit']:.4g}: {s['above_limit']} samples above "
            f"({share(s['above_limit']):.1%})"
        )
    lines.append(
        f"  T2 limit {s['t2_limit']:.4g}: {s['t2_above_limit']} samples above "
        f"({share(s['t2_above_limit']):.1%})"
    )
    lines.append(f"R {s['R']}")
    lines += s["episodes"]
    lines += s.get("data_quality") or []
    if s["largest_errors"]:
        lines.append("largest mean absolute errors (in training standard deviations):")
        width = max(len(e.get("label", e["tag"])) for e in s["largest_errors"])
        for e in s["largest_errors"]:
            lines.append(
                f"  {e.get('label', e['tag']):<{width}}  {e['in_std']:.3g} sd "
                f"({e['mean_abs_error']:.4g})"
            )
    return "\n".join(lines)


def _unit(tag, names):
    unit = named(tag, names).get("unit")
    return f" {unit}" if unit else ""


def _entry_lines(heading, entries: list[Isolated], top, names=None):
    """Up to `top` entries; corrections under a twentieth of the first one's are the path
    passing by, not part of the fault, and are left to the report."""
    lines = []
    for entry in leading(entries)[:top]:
        magnitude = entry["magnitude"]
        tag = quality.label(entry["tag"], names)
        unit = _unit(entry["tag"], names)
        lines.append(
            f"    {heading} {tag}: {magnitude:+.4g}{unit} ({entry['magnitude_sd']:+.3g} sd)"
            if magnitude is not None
            else f"    {heading} {tag}"
        )
        heading = " " * len(heading)
    return lines


def _peak(value):
    # A sample scored on part of its tags can map beyond every float: the report holds null.
    return "not finite" if value is None else f"{value:.4g}"


def episode_lines(found: list[Episode], names=None, top=3):
    """Lines of the printed summary for the episodes (see format_episodes)."""
    if not found:
        return ["no alarm episode"]
    lines = [f"{len(found)} alarm episode{'s' if len(found) != 1 else ''}:"]
    for e in found:
        peak = cast("dict[str, Optional[float]]", e["peak"])
        peaks = ", ".join(f"{s} peak {_peak(peak[s])}" for s in e["statistics"])
        lines.append(f"  {e['start']} to {e['end']} UTC: {' and '.join(e['statistics'])} ({peaks})")
        if "SPE" not in e["statistics"]:
            lines += _entry_lines("largest T2 contributions", e["isolated"], top, names)
            continue
        lines[-1] = lines[-1][:-1] + f"; isolated over its first {e['onset']} SPE alarms)"
        lines += _entry_lines("isolated", e["isolated"], top, names)
        whole = e.get("isolated_episode") or []
        if [x["tag"] for x in whole[:top]] != [x["tag"] for x in e["isolated"][:top]]:
            lines += _entry_lines("over the episode", whole, top, names)
        if e.get("agree") is False:
            lines.append(
                f"    the onset's top differs: least-angle corrections rank "
                f"{e['isolated'][0]['tag']} first, reconstruction-based contributions "
                f"{e['rbc'][0]['tag']}"
            )
    return lines


def format_episodes(report: Report, top=3):
    """Lines of the printed summary: every episode with its top isolated tags, at the onset and
    over the whole episode, and the top of the reconstruction-based contributions where it
    differs from the least-angle path's."""
    return episode_lines(report["episodes"], report.get("names"), top)


def quality_lines(events: list[QualityEvent], scored, times, names=None):
    """Lines of the printed summary on the data (see format_data_quality); `times` gives the
    samples' time texts, asked for only when there are stretches to count."""
    scored = np.asarray(scored, dtype=bool)
    unscored = int(len(scored) - scored.sum())
    if not events and not unscored:
        return []
    lines = [
        f"data quality: {len(events)} stretch{'es' if len(events) != 1 else ''} of missing "
        "or stale values (not process faults: scored on the other tags, never isolated)"
        + (f"; {unscored} of {len(scored)} samples unscored" if unscored else "")
    ]
    where = {t: i for i, t in enumerate(times())} if events else {}
    for e in events[:QUALITY_LINES]:
        count = where[e["end"]] - where[e["start"]] + 1
        lines.append(
            f"  {e['kind']:<7} {quality.label(e['tag'], names)}: "
            f"{e['start']} to {e['end']} UTC ({count} sample{'s' if count != 1 else ''})"
        )
    if len(events) > QUALITY_LINES:
        lines.append(f"  ... and {len(events) - QUALITY_LINES} more in the report's data_quality")
    return lines


def format_data_quality(report: Report):
    """Lines of the printed summary on the data: each missing or stale stretch of a tag, and
    the samples left unscored. Empty when the data were whole."""
    samples = report["samples"]
    return quality_lines(
        report.get("data_quality") or [],
        samples.get("scored") or [],
        lambda: samples["time"],
        report.get("names"),
    )
