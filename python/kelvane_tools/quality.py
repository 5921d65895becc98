"""Data quality before diagnosis: missing, lagging and frozen values, and the names of tags.

A value is *missing* when the historian gives `null` or NaN for it, or gives none at all: a
point that answers fewer values than a window holds lags behind the others, and its values are
taken as the first of the window (the instants after its last value are missing). A value is
*stale* when its tag holds it unchanged for longer than the tag ever held one value in the
training data (the record's `longest_run`, in samples of `sampling_s` seconds): the whole held
stretch is stale, from its first sample, and is treated as missing. A stretch needs MIN_HELD
equal samples at least: two in a row are as often chance as a hold. Neither kind is a process
fault: the diagnosis scores a sample on the tags it has (kelvane_tools.missing), never isolates
a missing or stale tag, and reports both in `data_quality`, apart from the episodes.

`evaluate` is how the tools get a result document for a request: `Kelvane.main` first (or the
lagged road of kelvane_tools.dynamic), and only when its data cannot form a matrix (points of
unequal lengths, nulls) or cannot be placed in time (a window that runs past the newest data)
the history again through the module's own `get_history_value`, one point and window at a time,
so that every exchange is still the module's, and then the module's own `pca`.
"""

import csv
import dataclasses
import itertools
import math
from typing import Optional

import numpy as np

from . import diagnosis, dynamic, missing

KINDS = ("missing", "stale")
# Two equal samples in a row happen by chance at a historian's resolution; three are a hold.
MIN_HELD = 3


def is_data_problem(error):
    """True for the failures of `main` that the per-point road mends."""
    text = str(error)
    return (
        isinstance(error, ValueError)
        and text.startswith("the points have different numbers of values")
    ) or (isinstance(error, TypeError) and "must hold real numbers" in text)


def _column(values, point):
    """The values of one point over one window as floats, None and NaN as NaN."""
    flat = np.asarray(values, dtype=object).reshape(-1)
    out = np.empty(len(flat))
    for i, v in enumerate(flat):
        if v is None:
            out[i] = math.nan
            continue
        try:
            out[i] = float(v)
        except (TypeError, ValueError):
            raise diagnosis.RequestError(
                f"the historian gave {v!r} for point {point!r}, not a number"
            ) from None
    return out


def history(kelvane, request):
    """The request's sample matrix (instants × points, NaN where missing), fetched one point
    and one window at a time through `kelvane.get_history_value`, in the module's order (all
    windows of the first point, then the next)."""
    points = diagnosis.request_points(request)
    data = request["Test_Data"]
    pieces = data["time"].split(";")
    fetched = [
        [
            _column(kelvane.get_history_value(point, piece, data["interval"]), point)
            for piece in pieces
        ]
        for point in points
    ]
    readings = diagnosis.sample_times(request, "both")
    for runs in readings:
        if all(len(column[w]) <= len(run) for column in fetched for w, run in enumerate(runs)):
            break
    else:
        longest = max(
            ((len(c[w]), point, w) for point, c in zip(points, fetched) for w in range(len(pieces)))
        )
        raise diagnosis.RequestError(
            f"the historian gave {longest[0]} values for point "
            f"{longest[1]!r} in window {longest[2] + 1}, more than it "
            "holds: the samples cannot be placed in time"
        )
    X = np.full((sum(map(len, runs)), len(points)), math.nan)
    for j, column in enumerate(fetched):
        offset = 0
        for w, run in enumerate(runs):
            X[offset : offset + len(column[w]), j] = column[w]
            offset += len(run)
    return X, runs


def evaluate(kelvane, request, record, main=None):
    """The result document of `request` under `record` (see the module's text). `main` is the
    callable that runs a static request (default `kelvane.main`)."""
    model = record["para"]["Model_info"]
    lags = dynamic.lags_of(model)
    try:
        result = (
            dynamic.evaluate(kelvane, request, record) if lags else (main or kelvane.main)(request)
        )
    except (ValueError, TypeError) as e:
        if not is_data_problem(e):
            raise
    else:
        count = len(result["SPE"])
        held = [sum(map(len, runs)) for runs in diagnosis.sample_times(request, "both", lags)]
        if count in held:
            return result
        if count > held[0]:
            diagnosis.sample_times(request, count, lags)  # says how many it cannot place
        # Fewer samples than the windows hold: some point lags; its values are placed per point.
    X, runs = history(kelvane, request)
    matrix = dynamic.lag_runs(X, [len(r) for r in runs], lags) if lags else X
    result = kelvane.pca(model, np.ascontiguousarray(matrix))
    text = request["Test_Data"]["time"]
    result["time"] = text[: text.index(",")]
    return result


# ---------------------------------------------------------------------------- stale values


def _run_starts(column):
    """Booleans: where a stretch of equal consecutive finite values begins (every NaN is a
    stretch of its own, which the callers drop)."""
    start = np.ones(len(column), dtype=bool)
    start[1:] = ~((column[1:] == column[:-1]) & np.isfinite(column[1:]))
    return start


def equal_runs(column):
    """(first, length) of every stretch of equal consecutive finite values of a 1-D array."""
    column = np.asarray(column, float)
    if len(column) == 0:
        return []
    first = np.flatnonzero(_run_starts(column))
    length = np.diff(np.append(first, len(column)))
    keep = np.isfinite(column[first])
    return list(zip(first[keep].tolist(), length[keep].tolist()))


def longest_runs(X):
    """The longest stretch of equal consecutive values of every column of X, in samples."""
    X = np.asarray(X, float)
    return [max((n for _, n in equal_runs(X[:, j])), default=0) for j in range(X.shape[1])]


def stale_mask(model, X, lengths, interval_ms, before=None):
    """Booleans (X's shape): values held longer than their tag held one in training.

    X holds the base tags' columns, `lengths` the windows' sample counts. `before` gives, per
    column, the (value, samples) of the run of equal values that ended just before X's first
    row (or None): a run that goes on into X counts those samples too. A record without
    `longest_run` marks nothing stale: it cannot know how long a tag may hold a value.
    """
    runs = model.get("longest_run")
    out = np.zeros(X.shape, dtype=bool)
    if not isinstance(runs, list) or len(runs) != X.shape[1] or not len(X):
        return out
    training_s = model.get("sampling_s")
    step_s = float(interval_ms) / 1000.0
    # Durations, so that a request sampled faster or slower than training compares alike.
    allowed = (np.asarray(runs, float) - 1) * (training_s if training_s else step_s)
    cuts = np.zeros(len(X), dtype=bool)
    starts = list(itertools.accumulate(lengths))[:-1]
    if starts:
        cuts[starts] = True  # a window's first sample starts a run
    same = X[1:] == X[:-1]
    same &= np.isfinite(X[1:])
    if starts:
        same[cuts[1:]] = False
    # Only a column holding one value for MIN_HELD samples in a row (or carrying a run from
    # `before`) can hold it too long: those alone are looked at run by run.
    held = same[: len(same) - MIN_HELD + 2].copy()
    for shift in range(1, MIN_HELD - 1):
        held &= same[shift : len(same) - MIN_HELD + 2 + shift]
    if before is None and not held.any():
        return out
    possible = held.any(axis=0)
    if before is not None:
        possible |= [b is not None for b in before]
    candidates = np.flatnonzero(possible)
    for j in candidates:
        column = X[:, j]
        first = np.flatnonzero(_run_starts(column) | cuts)
        n = np.diff(np.append(first, len(column)))
        held = n.copy()
        if before is not None and before[j] is not None and column[0] == before[j][0]:
            held[0] += before[j][1]
        stale = np.isfinite(column[first]) & (held >= MIN_HELD)
        stale &= (held - 1) * step_s > allowed[j] + 1e-9
        if stale.any():
            out[:, j] = np.repeat(stale, n)
    return out


def last_runs(X, before=None):
    """Per column of X, the (value, samples) of the run of equal values its last row ends
    (carried on from `before`, as `stale_mask` takes it), or None where that row is missing."""
    out = []
    for j in range(X.shape[1]):
        if not len(X):
            out.append(before[j] if before else None)
            continue
        if not np.isfinite(X[-1, j]):
            out.append(None)
            continue
        first, n = equal_runs(X[:, j])[-1]
        if first == 0 and before is not None and before[j] is not None:
            value, count = before[j]
            n += count if X[0, j] == value else 0
        out.append((float(X[-1, j]), int(n)))
    return out


def lag_mask(mask, lengths, lags):
    """A base mask (n × m) carried to the lagged columns: lag l of row t is row t - l."""
    if lags == 0:
        return mask
    blocks = [mask]
    for lag in range(1, lags + 1):
        shifted = np.zeros_like(mask)
        offset = 0
        for length in lengths:
            shifted[offset + lag : offset + length] = mask[offset : offset + length - lag]
            offset += length
        blocks.append(shifted)
    return np.hstack(blocks)


# ---------------------------------------------------------------------------- scoring


@dataclasses.dataclass
class Scored:
    """Samples scored on the values they have (see `score`)."""

    spe: np.ndarray  # n; NaN where unscored
    t2: np.ndarray  # n; NaN where unscored
    scored: np.ndarray  # n booleans
    completed: np.ndarray  # n × m standardised, missing and stale values by CMR
    scores: np.ndarray  # n × K: the standardised samples on the retained loadings
    absent: np.ndarray  # n × m: no finite value
    stale: np.ndarray  # n × base tags: held too long
    unusable: np.ndarray  # n × m: absent, or stale (carried to the lagged columns)
    scale: Optional[np.ndarray]  # n × 2: (g, h) of a partly scored row's SPE; NaN if complete
    scorer: missing.Scorer
    arrays: "diagnosis.ModelArrays"

    def isolate(self, rows, limit, lars=None):
        """Corrections of `rows` against the SPE limit carried to each row's missing pattern;
        NaN for every missing or stale value, which is never isolated."""
        fixed = diagnosis._isolated(
            self.arrays, self.completed, self.scale, self.scorer, rows, limit, lars
        )
        fixed[self.unusable[rows]] = math.nan
        return fixed


def score(
    model,
    X,
    module_spe,
    lengths,
    interval_ms,
    max_missing=missing.MAX_MISSING,
    before=None,
    scorer: Optional[missing.Scorer] = None,
    arrays=None,
):
    """SPE, T² and the completed samples of the rows of X (engineering units, NaN missing)
    under the model object, for the tools' reports and the watcher alike.

    Stale values count as missing. Complete rows keep `module_spe`, the module's own SPE; the
    others are scored by kelvane_tools.missing, unscored past `max_missing`. `lengths` are the
    windows' sample counts, `before` the runs carried into X (`stale_mask`); `scorer` may be
    one kept for the model, `arrays` its diagnosis.ModelArrays.
    """
    arrays = arrays or diagnosis.ModelArrays(model)
    n, m = X.shape
    lags = dynamic.lags_of(model)
    base = m // (lags + 1)
    absent = ~np.isfinite(X)
    stale = stale_mask(model, X[:, :base], lengths, interval_ms, before)
    unusable = absent | lag_mask(stale, lengths, lags)
    scorer = scorer or missing.Scorer(model, max_missing)

    # The samples as the module standardised them; the rows a value is missing from are then
    # scored on what they have, the complete ones directly.
    Z = np.empty((n, m))
    np.subtract(X, arrays.mean, out=Z)
    Z /= arrays.std
    scores = Z @ arrays.P
    t2 = scores**2
    t2 /= arrays.values
    t2 = t2.sum(axis=1)
    module_spe = np.asarray(module_spe, float)
    any_partial = bool(unusable.any())
    partial = unusable.any(axis=1) if any_partial else np.zeros(n, dtype=bool)
    complete = ~partial
    scored = complete.copy()
    spe_finite = np.isfinite(module_spe)
    spe_finite_all = bool(spe_finite.all())
    spe = np.where(complete & spe_finite, module_spe, math.nan)
    scale = None
    if scorer.pattern(np.zeros(m, dtype=bool)) is None:
        Z[complete] = math.nan
        t2[complete] = math.nan
        scored[:] = False
    else:
        # Complete samples keep the module's own SPE, unless it is not finite.
        redo = () if spe_finite_all else np.flatnonzero(complete & ~spe_finite)
        if len(redo):
            spe[redo] = ((Z[redo] @ arrays.projector) * Z[redo]).sum(axis=1)
    rows = np.flatnonzero(partial) if any_partial else ()
    if len(rows):
        Z[unusable] = math.nan
        partly = scorer.score(Z[rows])
        spe[rows], t2[rows], scored[rows] = partly.spe, partly.t2, partly.scored
        scale = np.full((n, 2), math.nan)
        Z[rows], scale[rows] = partly.completed, partly.spe_scale
    return Scored(spe, t2, scored, Z, scores, absent, stale, unusable, scale, scorer, arrays)


# ---------------------------------------------------------------------------- events


def events(masks, tags, stamps, lengths):
    """`data_quality` entries {tag, start, end, kind}: each stretch of consecutive samples of
    one tag and kind within a window, by start time, then tag order.

    `masks` maps a kind to a samples × tags boolean array; `stamps` are the samples' times.
    """
    found = []
    for kind in KINDS:
        mask = masks.get(kind)
        if mask is None:
            continue
        for j, tag in enumerate(tags):
            offset = 0
            for length in lengths:
                column = mask[offset : offset + length, j]
                edges = np.diff(np.concatenate([[0], column.astype(np.int8), [0]]))
                for a, b in zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)):
                    found.append(
                        (
                            offset + a,
                            j,
                            {
                                "tag": tag,
                                "start": stamps[offset + a],
                                "end": stamps[offset + b - 1],
                                "kind": kind,
                            },
                        )
                    )
                offset += length
    found.sort(key=lambda e: (e[0], e[1]))
    return [e[2] for e in found]


# ---------------------------------------------------------------------------- names


class NamesError(ValueError):
    """A names file that cannot be read as tag, description, unit."""


def read_names(path):
    """{tag: {"description", "unit"}} from a CSV with the columns tag, description, unit."""
    try:
        with open(path, encoding="utf-8-sig", newline="") as f:
            rows = list(csv.reader(f))
    except UnicodeDecodeError:
        raise NamesError(f"{path} is not UTF-8 text") from None
    if not rows:
        raise NamesError(f"{path} is empty; it needs a header tag,description,unit")
    head = [h.strip().lower() for h in rows[0]]
    if not {"tag", "description", "unit"} <= set(head):
        raise NamesError(
            f"{path}: the header is {','.join(rows[0])!r}; it needs the columns "
            "tag, description, unit"
        )
    at = {name: head.index(name) for name in ("tag", "description", "unit")}
    names = {}
    for line, row in enumerate(rows[1:], start=2):
        if not any(cell.strip() for cell in row):
            continue
        if len(row) < len(head):
            raise NamesError(f"{path}: line {line} has {len(row)} fields for {len(head)} columns")
        tag = row[at["tag"]].strip()
        if not tag:
            raise NamesError(f"{path}: line {line} has no tag")
        if tag in names:
            raise NamesError(f"{path}: line {line} names tag {tag!r} a second time")
        names[tag] = {
            "description": row[at["description"]].strip(),
            "unit": row[at["unit"]].strip(),
        }
    return names


def label(tag, names):
    """ "TAG (description, unit)" where the record names the tag (a lagged tag by its base)."""
    entry = (names or {}).get(tag.split("[t-")[0])
    if not entry:
        return tag
    said = ", ".join(p for p in (entry.get("description"), entry.get("unit")) if p)
    return f"{tag} ({said})" if said else tag
