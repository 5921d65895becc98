"""What a monitoring result means: Hotelling's T², control limits, alarm episodes, fault isolation.

Plain functions over a model record, a request and the result document `Kelvane.main` returns,
so that the runner, the demo and a fleet of workers reduce a result the same way:

    report = reduce(record, request, result, persistence=3)

`report` is a dict ready for strict JSON (`to_json`):

    {"model_id", "version",
     "limits": {"SPE": {"0.95": x, "0.99": y}, "T2": {"0.95": x, "0.99": y}},
     ["limits_theoretical": {...},]
     "samples": {"time": [...], "SPE": [...], "T2": [...], "alarm": [...], "scored": [...]},
     "episodes": [{"start", "end", "statistics", "peak": {"SPE", "T2"}, "onset",
                   "isolated": [{"tag", "magnitude", "magnitude_sd"}, ...],
                   "isolated_episode": [...], "rbc": [{"tag", "rbc", "magnitude_sd"}, ...],
                   "agree"}, ...],
     "data_quality": [{"tag", "start", "end", "kind"}, ...], ["names": {tag: {...}}]}

`limits` are the limits the alarms used: the record's `limits` (calibrated on out-of-sample
statistics, as `train` writes them by default), and `limits_theoretical` the record's
theoretical set where that differs. A sample is in alarm when SPE or T² lies above its 99 %
limit. An episode starts with
`persistence` consecutive alarmed samples and ends before `persistence` consecutive normal ones;
its start and end are the times of its first and last alarmed sample, and it never spans two
windows of the request. Isolation runs the module's own `Lars` on every SPE-alarmed sample of
an episode in the residual space of the model (X = C, D = I, DIAG = C, with C = I - P·Pᵀ), so
that the least-angle path corrects the fewest variables needed to bring the SPE under its 99 %
limit; the corrections are the estimated faults, in training standard deviations
(`magnitude_sd`) and, times the record's standard deviations, in engineering units
(`magnitude`). `isolated` ranks them over the episode's first `onset` SPE-alarmed samples
(ONSET by default; `onset` holds the number used), where a fault shows before it spreads,
`isolated_episode` over all of them. `rbc` ranks the reconstruction-based contributions of the
same onset samples (kelvane_tools.isolation), and `agree` says whether its first tag is
`isolated`'s. An episode without SPE alarms ranks each variable by its mean contribution to T²
over the episode instead (the entries then also carry `contribution`; `rbc` is empty and
`agree` null). A lagged record (`lags` L) is evaluated on the lagged matrix: the first L
instants of every window carry no sample.

Data quality comes first (kelvane_tools.quality): a missing value (NaN or null in
`sampleData`) or a stale one (held longer than the record's `longest_run`) is left out, the
sample scored on the tags it has by conditional mean replacement (kelvane_tools.missing), with
SPE and T² on the complete samples' scale so that the limits keep their meaning. A sample
missing more than `max_missing` of its variables, or one the model cannot score without the
missing ones, is unscored (`scored` false): neither alarmed nor normal, passed over by the
episodes. Missing and stale values are never isolated; `data_quality` lists their stretches per
base tag and window.

Times are the instants the historian samples: each window's start, then every `interval`
milliseconds strictly before its end (or up to and including it, when that is what accounts for
the samples). They carry no zone and are read as UTC.
"""

import dataclasses
import datetime
import json
import math
import warnings
from typing import Optional

import numpy as np
import orjson

from . import dynamic, isolation, missing, quality
from .constants import TIME_FORMAT
from .isolation import ONSET

CONFIDENCES = (0.95, 0.99)
ALARM = 0.99
PERSISTENCE = 3
STATISTICS = ("SPE", "T2")
MODEL_MEMBERS = ("Train_X_mean", "Train_X_std", "featValue", "K", "featVec", "selectVec")


class RecordError(ValueError):
    """A model record that cannot be evaluated as meant; the message names the member."""


class RequestError(ValueError):
    """A request that does not fit its model record, or whose samples cannot be placed in time."""


# ---------------------------------------------------------------------------- record checks


def _number_list(model, key, m=None):
    value = model[key]
    if not isinstance(value, list) or not value:
        raise RecordError(f"model record: {key} is not a list of numbers")
    if m is not None and len(value) != m:
        raise RecordError(f"model record: {key} has {len(value)} entries for {m} variables")
    if not all(isinstance(v, (int, float)) and not isinstance(v, bool) for v in value):
        raise RecordError(f"model record: {key} holds an entry that is not a number")
    array = np.asarray(value, dtype=float)
    if not np.isfinite(array).all():
        raise RecordError(f"model record: {key} holds a non-finite entry")
    return array


def check_record(record):
    """The model object of `record` when it can be evaluated as meant, else RecordError."""
    if not isinstance(record, dict) or "para" not in record:
        raise RecordError("model record: member para missing")
    if not isinstance(record["para"], dict) or "Model_info" not in record["para"]:
        raise RecordError("model record: member Model_info missing")
    return check_model(record["para"]["Model_info"])


def check_model(model):
    """`model` when it can be evaluated as meant, else RecordError naming the member.

    Checks every member the evaluation reads (present, numeric, finite, of one length m),
    `featVec` m × m, `K` an integer in 1 … m, training standard deviations and the first K
    entries of `featValue` positive, and the optional `tags` (m texts), `samples` (an integer
    above K) and `lags` (L + 1 dividing m).
    """
    if not isinstance(model, dict):
        raise RecordError("model record: Model_info is not an object")
    for key in MODEL_MEMBERS:
        if key not in model:
            raise RecordError(f"model record: member {key} missing")
    mean = _number_list(model, "Train_X_mean")
    m = len(mean)
    std = _number_list(model, "Train_X_std", m)
    if not (std > 0).all():
        raise RecordError(
            f"model record: Train_X_std entry {int(np.argmin(std > 0))} is not positive"
        )
    values = _number_list(model, "featValue", m)
    k = model["K"]
    if not isinstance(k, int) or isinstance(k, bool):
        raise RecordError(f"model record: K is {k!r}, not an integer")
    if not 1 <= k <= m:
        raise RecordError(f"model record: K is {k}, outside 1 … {m} (the number of variables)")
    # T² divides by the kept eigenvalues; the discarded ones only feed the SPE limit.
    if not (values[:k] > 0).all():
        raise RecordError(
            f"model record: featValue entry {int(np.argmin(values[:k] > 0))} is "
            f"not positive (the first K = {k} are the variances T² divides by)"
        )
    vec = model["featVec"]
    if (
        not isinstance(vec, list)
        or len(vec) != m
        or not all(isinstance(row, list) and len(row) == m for row in vec)
    ):
        rows = len(vec) if isinstance(vec, list) else 0
        raise RecordError(f"model record: featVec is not {m} × {m} (has {rows} rows)")
    try:
        loadings = np.asarray(vec, dtype=float)
    except (TypeError, ValueError):
        raise RecordError("model record: featVec holds an entry that is not a number") from None
    if not np.isfinite(loadings).all():
        raise RecordError("model record: featVec holds a non-finite entry")
    tags = model.get("tags")
    if tags is not None and (
        not isinstance(tags, list) or len(tags) != m or not all(isinstance(t, str) for t in tags)
    ):
        raise RecordError(f"model record: tags is not a list of {m} texts")
    n = model.get("samples")
    if n is not None and (not isinstance(n, int) or isinstance(n, bool) or n <= k):
        raise RecordError(f"model record: samples is {n!r}, not an integer above K = {k}")
    lags = model.get("lags", 0)
    if not isinstance(lags, int) or isinstance(lags, bool) or lags < 0 or m % (lags + 1):
        raise RecordError(
            f"model record: lags is {lags!r}, not a whole number L >= 0 with "
            f"L + 1 dividing the {m} variables"
        )
    runs = model.get("longest_run")
    base = m // (lags + 1)
    if runs is not None and (
        not isinstance(runs, list)
        or len(runs) != base
        or not all(isinstance(r, int) and not isinstance(r, bool) and r >= 0 for r in runs)
    ):
        raise RecordError(f"model record: longest_run is not a list of {base} whole numbers")
    period = model.get("sampling_s")
    if period is not None and (
        not isinstance(period, (int, float))
        or isinstance(period, bool)
        or not period > 0
        or not math.isfinite(period)
    ):
        raise RecordError(
            f"model record: sampling_s is {period!r}, not a positive number of seconds"
        )
    names = model.get("names")
    if names is not None and (
        not isinstance(names, dict)
        or not all(
            isinstance(v, dict)
            and all(isinstance(v.get(k, ""), str) for k in ("description", "unit"))
            for v in names.values()
        )
    ):
        raise RecordError("model record: names is not an object of {description, unit} texts")
    return model


def request_points(request):
    """The request's point tags, as the historian client cuts them."""
    try:
        points = request["Test_Data"]["points"]
    except (KeyError, TypeError):
        raise RequestError("request: Test_Data.points missing") from None
    if not isinstance(points, str):
        raise RequestError("request: Test_Data.points is not a text")
    return points.split(",")


def check_points(model, request):
    """RequestError naming the first position where the request's points differ from `tags`.

    A model object without `tags` is not checked (beyond the count of its variables). A
    lagged model (`lags` L > 0) is asked for its base tags, the first m / (L + 1).
    """
    points = request_points(request)
    tags = dynamic.base_tags(model)
    if tags is None:
        m = len(model["Train_X_mean"]) // (dynamic.lags_of(model) + 1)
        if len(points) != m:
            raise RequestError(f"request: {len(points)} points for a model of {m} variables")
        return
    for position, (point, tag) in enumerate(zip(points, tags)):
        if point != tag:
            raise RequestError(
                "request: points differ from the model's tags at position "
                f"{position}: "
                f"request has {point!r}, model has {tag!r}"
            )
    if len(points) != len(tags):
        raise RequestError(
            f"request: points differ from the model's tags at position "
            f"{min(len(points), len(tags))}: request has {len(points)} points, "
            f"model has {len(tags)} tags"
        )


# ---------------------------------------------------------------------------- limits


def _thetas(eigenvalues, k):
    rest = np.clip(np.asarray(eigenvalues, dtype=float)[k:], 0.0, None)
    return tuple(float(np.sum(rest**i)) for i in (1, 2, 3))


def _jackson_mudholkar(thetas, confidence):
    """The Jackson-Mudholkar limit, or None where it is undefined (h0 <= 0, or a base <= 0,
    where raising to 1/h0 would invert the order of the confidences)."""
    from scipy.stats import norm

    theta1, theta2, theta3 = thetas
    h0 = 1.0 - 2.0 * theta1 * theta3 / (3.0 * theta2**2)
    if not h0 > 0.0:
        return None
    c = norm.ppf(confidence)
    base = c * np.sqrt(2.0 * theta2 * h0**2) / theta1 + 1.0 + theta2 * h0 * (h0 - 1.0) / theta1**2
    if not base > 0.0:
        return None
    return float(theta1 * base ** (1.0 / h0))


def _box(thetas, confidence):
    """Box's g·χ²_h with g = θ2/θ1, h = θ1²/θ2: always defined, monotone in the confidence."""
    from scipy.stats import chi2

    theta1, theta2, _ = thetas
    return float(theta2 / theta1 * chi2.ppf(confidence, theta1**2 / theta2))


def spe_method(eigenvalues, k, confidences=CONFIDENCES):
    """ "Jackson-Mudholkar" when that limit is defined at every confidence, else "Box"."""
    thetas = _thetas(eigenvalues, k)
    if thetas[0] <= 0.0:
        return None
    return (
        "Jackson-Mudholkar"
        if all(_jackson_mudholkar(thetas, c) is not None for c in confidences)
        else "Box"
    )


def spe_limit(eigenvalues, k, confidence, method=None):
    """Limit of the SPE from the eigenvalues discarded after K.

    Jackson-Mudholkar's approximation where it is defined, else Box's g·χ²_h (`method` forces
    one: "Jackson-Mudholkar" or "Box"). None when no residual variance is left (K = m, or all
    residual eigenvalues zero).
    """
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must lie in (0, 1), got {confidence!r}")
    thetas = _thetas(eigenvalues, k)
    if thetas[0] <= 0.0:
        return None
    limit = None if method == "Box" else _jackson_mudholkar(thetas, confidence)
    return limit if limit is not None else _box(thetas, confidence)


def t2_limit(k, n, confidence):
    """Limit of Hotelling's T² for K components from n training samples.

    K(n-1)(n+1) / (n(n-K)) · F(K, n-K); with n None, the chi-square form χ²(K).
    """
    from scipy.stats import chi2, f

    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must lie in (0, 1), got {confidence!r}")
    if n is None:
        return float(chi2.ppf(confidence, k))
    if n <= k:
        raise ValueError(f"the T² limit needs more training samples than K = {k}, got {n}")
    return float(k * (n - 1) * (n + 1) / (n * (n - k)) * f.ppf(confidence, k, n - k))


def compute_limits(eigenvalues, k, n=None, confidences=CONFIDENCES):
    """{"SPE": {"0.95": x, ...}, "T2": {...}} from the eigenvalues, K and the sample count n."""
    # One approximation for every confidence, so that the limits rise with it.
    method = spe_method(eigenvalues, k, confidences)
    return {
        "SPE": {f"{c:g}": spe_limit(eigenvalues, k, c, method) for c in confidences},
        "T2": {f"{c:g}": t2_limit(k, n, c) for c in confidences},
    }


def stored_limits(model):
    """The `limits` member of a model object when it holds every limit, else None."""
    stored = model.get("limits")
    if not isinstance(stored, dict):
        return None
    out = {}
    for stat in STATISTICS:
        table = stored.get(stat)
        if not isinstance(table, dict):
            return None
        out[stat] = {}
        for c in CONFIDENCES:
            value = table.get(f"{c:g}")
            # No SPE limit is a valid answer for a model that keeps every component.
            if value is None and stat == "SPE":
                out[stat][f"{c:g}"] = None
            elif isinstance(value, (int, float)) and not isinstance(value, bool) and value > 0:
                out[stat][f"{c:g}"] = float(value)
            else:
                return None
    return out


def limits(record):
    """(limits, source): the record's stored limits, else limits computed from the record.

    The stored `limits` are the set the record's alarms use (calibrated on out-of-sample
    statistics, as `train` writes it by default). `source` says which in a phrase for the
    summary. Computed limits use `featValue`, `K` and
    the training sample count `samples`; without a count T² takes the chi-square form.
    """
    model = _model(record)
    stored = stored_limits(model)
    if stored is not None:
        how = model.get("limits_method")
        if isinstance(how, dict) and how.get("used") == "calibrated":
            return stored, f"stored in the record (calibrated on {how.get('calibration')})"
        return stored, "stored in the record"
    k, n = int(model["K"]), model.get("samples")
    computed = compute_limits(model["featValue"], k, n)
    if n is None:
        return computed, "computed from featValue and K (no sample count: chi-square T² limit)"
    return computed, f"computed from featValue, K and {n} training samples"


# ---------------------------------------------------------------------------- statistics


def _model(record):
    """The model object of a record, or the model object itself."""
    if isinstance(record, dict) and "para" in record:
        return record["para"]["Model_info"]
    return record


def sample_matrix(sampleData):
    """The result's `sampleData` (one list per variable) as an n × m float matrix; None is NaN."""
    rows = [[math.nan if v is None else v for v in series] for series in sampleData]
    matrix = np.asarray(rows, dtype=float)
    return matrix.T if matrix.ndim == 2 else np.empty((0, len(rows)))


def standardise(record, sampleData):
    """Samples in training standard deviations from the training means (n × m)."""
    model = _model(record)
    X = sample_matrix(sampleData)
    return (X - np.asarray(model["Train_X_mean"], float)) / np.asarray(model["Train_X_std"], float)


def _retained(model):
    k = int(model["K"])
    return np.asarray(model["featVec"], float)[:, :k], np.asarray(model["featValue"], float)[:k]


def t2_of(record, Z):
    """Hotelling's T² of standardised rows Z: scores on the first K loadings over the first K
    eigenvalues."""
    P, values = _retained(_model(record))
    scores = np.asarray(Z, float) @ P
    return (scores * scores / values).sum(axis=1)


def t2(record, sampleData):
    """Hotelling's T² of every sample of a result's `sampleData`."""
    return t2_of(record, standardise(record, sampleData))


def spe_of(record, Z):
    """SPE of standardised rows Z: their squared length in the residual space."""
    Z = np.asarray(Z, float)
    return ((Z @ residual_projector(record)) * Z).sum(axis=1)


def t2_contributions(record, Z):
    """Each variable's share of T² for the standardised rows Z: z_j · (P Λ⁻¹ Pᵀ z)_j, summing
    to T²."""
    P, values = _retained(_model(record))
    return Z * ((Z @ P / values) @ P.T)


def residual_projector(record):
    """C = I - P·Pᵀ for the retained loadings P of the record."""
    P, _ = _retained(_model(record))
    return np.eye(P.shape[0]) - P @ P.T


def isolate(record, Z, limit, lars=None):
    """Per-sample fault estimates (rows of Z × m, training sds) from the least-angle path.

    Each standardised sample z is corrected by `Lars(C, z, I, C, 0, limit, 0)`; the last row of
    its `beta` is the estimate. A row whose path fails or that holds non-finite values is NaN.
    `lars` defaults to `Kelvane.Lars`. While that is the module's own Lars and its `min_pos` the
    module's own, all rows go to the engine in one call instead, in the build Kelvane loaded, with
    the same result to the bit; anything substituted is called per sample as it always was.
    """
    import importlib

    import Kelvane

    if lars is None:
        lars = Kelvane.Lars

    def own(function, name):
        return (
            type(function).__module__ == "Kelvane"
            and getattr(function, "__qualname__", None) == name
        )

    if own(lars, "Lars") and own(getattr(Kelvane, "min_pos", None), "min_pos"):
        batch = importlib.import_module("_kelvane_isolate_" + Kelvane._engine)
        Z = np.ascontiguousarray(Z, dtype=float)
        return batch.isolate(residual_projector(record), Z, float(limit))
    C = residual_projector(record)
    identity = np.eye(C.shape[0])
    out = np.full((len(Z), C.shape[0]), math.nan)
    for i, z in enumerate(np.asarray(Z, float)):
        if not np.isfinite(z).all():
            continue
        try:
            beta, _ = lars(C, np.ascontiguousarray(z), identity, C, 0, float(limit), 0)
        except (ValueError, IndexError, np.linalg.LinAlgError):
            continue  # a degenerate path isolates nothing for this sample
        out[i] = beta[-1]
    return out


# ---------------------------------------------------------------------------- time and episodes


def _parse_time(text, what):
    try:
        return datetime.datetime.strptime(text.strip(), TIME_FORMAT)
    except (AttributeError, ValueError):
        raise RequestError(
            f"request: {what} {text!r} is not a time like 2021-01-13 12:52:40"
        ) from None


def sample_times(request, count=None, drop=0):
    """The sampling instants of the request, one list per window (naive datetimes, UTC).

    With `count` (the number of samples the historian gave), the instants are those of the
    reading of window ends (excluded, else included) that accounts for exactly `count`
    samples; RequestError when none does, or when a window holds no instant at all (`count`
    "both": the two readings, ends excluded and included). `drop` leaves out the first
    instants of every window (those a lagged model has no history for).
    """
    try:
        data = request["Test_Data"]
        text, interval = data["time"], data["interval"]
    except (KeyError, TypeError) as e:
        raise RequestError(f"request: Test_Data member {e} missing") from None
    if not isinstance(text, str):
        raise RequestError("request: Test_Data.time is not a text")
    try:
        step_ms = float(interval)
    except (TypeError, ValueError):
        raise RequestError(
            f"request: interval {interval!r} is not a number of milliseconds"
        ) from None
    if not (math.isfinite(step_ms) and step_ms > 0):
        raise RequestError(
            f"request: interval {interval!r} is not a positive number of milliseconds"
        )
    step = datetime.timedelta(milliseconds=step_ms)
    spans = []
    for w, piece in enumerate(text.split(";"), start=1):
        fields = piece.split(",")
        if len(fields) < 2:
            raise RequestError(f"request: window {w} ({piece!r}) has no ',' between start and end")
        start = _parse_time(fields[0], f"window {w} start")
        end = _parse_time(fields[1], f"window {w} end")
        if end <= start:
            raise RequestError(
                f"request: window {w} ends at or before its start, so it holds no samples"
            )
        spans.append((start, end))
    readings = []
    for with_end in (False, True):
        runs = []
        for start, end in spans:
            steps = math.ceil((end - start) / step) if not with_end else (end - start) // step + 1
            runs.append([start + i * step for i in range(drop, int(steps))])
        readings.append(runs)
        if count == "both" and with_end:
            return readings
        if count is None or sum(map(len, runs)) == count:
            return runs
    expected = sum(map(len, readings[0]))
    if count == 0:
        raise RequestError("the historian gave no samples for the request's windows")
    raise RequestError(
        f"the historian gave {count} samples where the windows hold {expected}: "
        "a window without samples or missing data cannot be placed in time"
    )


def alarms(spe, t2_values, table):
    """(SPE alarm, T² alarm) boolean arrays: above the 99 % limit; non-finite never alarms."""
    key = f"{ALARM:g}"
    out = []
    for stat, values in zip(STATISTICS, (spe, t2_values)):
        values = np.asarray([math.nan if v is None else v for v in values], dtype=float)
        limit = table[stat][key]
        if limit is None:
            out.append(np.zeros(len(values), dtype=bool))
        else:
            with np.errstate(invalid="ignore"):
                out.append(np.isfinite(values) & (values > limit))
    return tuple(out)


def episodes(alarm, persistence=PERSISTENCE, runs=None, scored=None):
    """Episodes as (first, last) sample positions of their first and last alarmed sample.

    `alarm` is one boolean per sample; `runs` the lengths of the request's windows (an episode
    ends with its window). An episode starts with `persistence` consecutive alarmed samples
    and ends before `persistence` consecutive normal ones. Samples that `scored` marks False
    are neither: they are passed over, so an episode continues across them.
    """
    if not isinstance(persistence, int) or isinstance(persistence, bool) or persistence < 1:
        raise ValueError(f"persistence must be a positive integer, got {persistence!r}")
    alarm = np.asarray(alarm, dtype=bool)
    scored = np.ones(len(alarm), dtype=bool) if scored is None else np.asarray(scored, bool)
    runs = [len(alarm)] if runs is None else list(runs)
    if sum(runs) != len(alarm):
        raise ValueError(f"windows of {sum(runs)} samples for {len(alarm)} alarms")
    found, offset = [], 0
    for length in runs:
        first = last = None
        alarmed = []
        normal = 0
        for i in range(offset, offset + length):
            if not scored[i]:
                continue
            if alarm[i]:
                alarmed.append(i)
                normal = 0
                if first is None and len(alarmed) >= persistence:
                    first = alarmed[-persistence]
                if first is not None:
                    last = i
            else:
                alarmed, normal = [], normal + 1
                if first is not None and normal >= persistence:
                    found.append((first, last))
                    first = last = None
        if first is not None:
            found.append((first, last))
        offset += length
    return found


# ---------------------------------------------------------------------------- the report


@dataclasses.dataclass
class Diagnosis:
    """Everything `reduce` derives, for the report, the workbook and the chart."""

    report: dict
    tags: list[str]
    runs: list[list[datetime.datetime]]
    spe: np.ndarray
    t2: np.ndarray
    corrections: np.ndarray  # samples × variables, training sds; NaN where nothing was isolated
    limits_source: str
    std: Optional[np.ndarray] = None
    scored: Optional[np.ndarray] = None  # samples; False where unscored
    measured: Optional[np.ndarray] = None  # samples × variables, engineering units, NaN missing
    expected: Optional[np.ndarray] = None  # the model's reconstruction, engineering units
    names: Optional[dict] = None  # {tag: {"description", "unit"}}


def _float(value):
    value = float(value)
    return value if math.isfinite(value) else None


def _ranked(tags, std, estimates, contribution=None):
    """Isolated entries of one episode, by decreasing mean |estimate| (or mean contribution)."""
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # a variable never corrected
        if estimates.size == 0 or np.isnan(estimates).all():
            return []
        signed = np.nanmean(estimates, axis=0)
        score = np.nanmean(np.abs(estimates), axis=0) if contribution is None else contribution
    entries = []
    for j in np.argsort(-np.nan_to_num(score, nan=-np.inf), kind="stable"):
        if contribution is None and not score[j] > 0:
            continue
        entry = {
            "tag": tags[j],
            "magnitude": _float(signed[j] * std[j]),
            "magnitude_sd": _float(signed[j]),
        }
        if contribution is not None:
            entry["contribution"] = _float(contribution[j])
        entries.append(entry)
    return entries


def _rbc_ranked(tags, projector, Z, unusable, top=isolation.RBC_TOP):
    """isolation.ranked_rbc, with no entry for a value that is missing or stale."""
    if len(Z) == 0:
        return []
    contribution, size = isolation.rbc(projector, Z)
    contribution[unusable] = math.nan
    size[unusable] = math.nan
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        mean = np.nanmean(np.where(np.isfinite(contribution), contribution, np.nan), axis=0)
        signed = np.nanmean(np.where(np.isfinite(size), size, np.nan), axis=0)
    order = np.argsort(-np.nan_to_num(mean, nan=-np.inf), kind="stable")
    return [
        {"tag": tags[j], "rbc": float(mean[j]), "magnitude_sd": float(signed[j])}
        for j in order[:top]
        if np.isfinite(mean[j])
    ]


def _isolated(model, scores, scorer, rows, limit, lars):
    """Corrections of the completed rows, each group of one missing pattern isolated against
    the SPE limit carried to that pattern's scale."""
    out = np.full((len(rows), scores.completed.shape[1]), math.nan)
    scale = scores.spe_scale[rows]
    keys = [None if not np.isfinite(g).all() else (float(g[0]), float(g[1])) for g in scale]
    for key in dict.fromkeys(keys):
        at = np.asarray([i for i, k in enumerate(keys) if k == key])
        raw = limit if key is None else scorer.raw_limit(limit, key)
        out[at] = isolate(model, scores.completed[rows[at]], raw, lars)
    return out


def diagnose(
    record,
    request,
    result,
    persistence=PERSISTENCE,
    lars=None,
    limits_of=None,
    onset=ONSET,
    max_missing=missing.MAX_MISSING,
):
    """The Diagnosis of one result: limits, T², episodes and isolation (see the module's text).

    `limits_of`, a (limits, source) pair, replaces the record's own limits. `onset` is the
    number of an episode's first SPE-alarmed samples its `isolated` list ranks. A sample
    missing more than `max_missing` of its variables is unscored.
    """
    model = (
        check_record(record)
        if isinstance(record, dict) and "para" in record
        else check_model(record)
    )
    table, source = limits_of or limits(model)
    module_spe = np.asarray([math.nan if v is None else v for v in result["SPE"]], dtype=float)
    X = sample_matrix(result["sampleData"])
    m = len(model["Train_X_mean"])
    if X.shape[1] != m:
        raise RequestError(f"the result holds {X.shape[1]} variables, the model {m}")
    mean, std = np.asarray(model["Train_X_mean"], float), np.asarray(model["Train_X_std"], float)
    lags = dynamic.lags_of(model)
    runs = sample_times(request, len(X), lags)
    lengths = [len(r) for r in runs]
    base = m // (lags + 1)
    # Complete samples keep the module's own SPE; the others are scored on what they have.
    q = quality.score(model, X, module_spe, lengths, request["Test_Data"]["interval"], max_missing)
    absent, stale_base, unusable = q.absent, q.stale, q.unusable
    spe, t2_values, scored, Zc = q.spe, q.t2, q.scored, q.completed
    spe_alarm, t2_alarm = alarms(spe, t2_values, table)
    alarm = spe_alarm | t2_alarm
    tags = model.get("tags") or request_points(request)
    if len(tags) != m:
        tags = dynamic.lagged_tags(tags, lags)
    projector = residual_projector(model)

    corrections = np.full(X.shape, math.nan)
    spe_limit_99 = table["SPE"][f"{ALARM:g}"]
    found = []
    for first, last in episodes(alarm, persistence, lengths, scored):
        span = np.arange(first, last + 1)
        span = span[scored[span]]
        on_spe = span[spe_alarm[span]]
        statistics = [s for s, a in zip(STATISTICS, (spe_alarm, t2_alarm)) if a[span].any()]
        if len(on_spe):
            corrections[on_spe] = q.isolate(model, on_spe, spe_limit_99, lars)
            start = isolation.onset_rows(on_spe, onset)
            isolated = _ranked(tags, std, corrections[start])
            whole = _ranked(tags, std, corrections[on_spe])
            rbc = _rbc_ranked(tags, projector, Zc[start], unusable[start])
            agree = (isolated[0]["tag"] == rbc[0]["tag"]) if isolated and rbc else None
        else:
            shares = t2_contributions(model, Zc[span])
            shares[unusable[span]] = math.nan
            shown = Zc[span].copy()
            shown[unusable[span]] = math.nan
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", RuntimeWarning)
                isolated = _ranked(tags, std, shown, contribution=np.nanmean(shares, axis=0))
            start, whole, rbc, agree = span, isolated, [], None
        found.append((first, last, statistics, len(start), isolated, whole, rbc, agree))

    times = [t for run in runs for t in run]
    stamp = [t.strftime(TIME_FORMAT) for t in times]
    names = model.get("names") if isinstance(model.get("names"), dict) else None
    report = {
        "model_id": request.get("Model_id"),
        "version": request.get("version", "v-test"),
        "limits": table,
    }
    theoretical = model.get("limits_theoretical")
    if limits_of is None and isinstance(theoretical, dict) and theoretical != table:
        report["limits_theoretical"] = theoretical
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # an episode of unscored peaks
        peaks = [
            (np.nanmax(spe[first : last + 1]), np.nanmax(t2_values[first : last + 1]))
            for first, last, *_ in found
        ]
    report.update(
        {
            "samples": {
                "time": stamp,
                "SPE": [_float(v) for v in spe],
                "T2": [_float(v) for v in t2_values],
                "alarm": [bool(a) for a in alarm],
                "scored": [bool(s) for s in scored],
            },
            "episodes": [
                {
                    "start": stamp[first],
                    "end": stamp[last],
                    "statistics": statistics,
                    "peak": {"SPE": _float(peak[0]), "T2": _float(peak[1])},
                    "onset": onset_count,
                    "isolated": isolated,
                    "isolated_episode": whole,
                    "rbc": rbc,
                    "agree": agree,
                }
                for (
                    first,
                    last,
                    statistics,
                    onset_count,
                    isolated,
                    whole,
                    rbc,
                    agree,
                ), peak in zip(found, peaks)
            ],
            "data_quality": quality.events(
                {"missing": absent[:, :base], "stale": stale_base}, tags[:base], stamp, lengths
            ),
        }
    )
    if names:
        report["names"] = {t: names[t] for t in tags[:base] if t in names}
    recon = (
        sample_matrix(result["reconData"]) if "reconData" in result else np.full(X.shape, math.nan)
    )
    if recon.shape != X.shape:
        recon = np.full(X.shape, math.nan)
    filled = (Zc @ projector_complement(model)) * std + mean
    expected = np.where(np.isfinite(recon), recon, filled)
    return Diagnosis(
        report,
        list(tags),
        runs,
        spe,
        t2_values,
        corrections,
        source,
        std,
        scored,
        X,
        expected,
        names,
    )


def projector_complement(record):
    """P·Pᵀ for the retained loadings P: the model's reconstruction of standardised rows."""
    P, _ = _retained(_model(record))
    return P @ P.T


def reduce(
    record,
    request,
    result,
    persistence=PERSISTENCE,
    lars=None,
    onset=ONSET,
    max_missing=missing.MAX_MISSING,
):
    """The report document of one result (a dict ready for `to_json`).

    `record` is the model record `main` used (or its model object), `request` the request
    document, `result` the result document of `Kelvane.main` (as returned or read back from
    strict JSON). `lars` defaults to `Kelvane.Lars`. Raises RecordError for a record that
    cannot be evaluated, RequestError when the samples do not fit the request.
    """
    return diagnose(
        record, request, result, persistence, lars, onset=onset, max_missing=max_missing
    ).report


def _strict(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _strict(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_strict(v) for v in value]
    return value


_ORJSON = orjson.OPT_SERIALIZE_NUMPY | orjson.OPT_NON_STR_KEYS


def to_json(document):
    """Strict JSON text of a report or result document: NaN and infinities become null."""
    try:
        # orjson writes non-finite floats as null itself, at C speed.
        return orjson.dumps(document, option=_ORJSON).decode()
    except (orjson.JSONEncodeError, TypeError):
        # What orjson refuses (integers beyond 64 bits, unusual types) takes the slow road.
        return json.dumps(_strict(document), allow_nan=False)


def _unit(tag, names):
    entry = (names or {}).get(tag.split("[t-")[0]) or {}
    return f" {entry['unit']}" if entry.get("unit") else ""


def _entry_lines(heading, entries, top, names=None):
    """Up to `top` entries; corrections under a twentieth of the first one's are the path
    passing by, not part of the fault, and are left to the report."""
    lines = []
    entries = _leading(entries)
    for entry in entries[:top]:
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


def format_episodes(report, top=3):
    """Lines of the printed summary: every episode with its top isolated tags, at the onset and
    over the whole episode, and the top of the reconstruction-based contributions where it
    differs from the least-angle path's."""
    found = report["episodes"]
    names = report.get("names")
    if not found:
        return ["no alarm episode"]
    lines = [f"{len(found)} alarm episode{'s' if len(found) != 1 else ''}:"]
    for e in found:
        peaks = ", ".join(f"{s} peak {e['peak'][s]:.4g}" for s in e["statistics"])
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


QUALITY_LINES = 20  # stretches the summary prints; the report keeps them all


def format_data_quality(report):
    """Lines of the printed summary on the data: each missing or stale stretch of a tag, and
    the samples left unscored. Empty when the data were whole."""
    events = report.get("data_quality") or []
    scored = report["samples"].get("scored") or []
    unscored = sum(1 for s in scored if not s)
    if not events and not unscored:
        return []
    where = {t: i for i, t in enumerate(report["samples"]["time"])}
    lines = [
        f"data quality: {len(events)} stretch{'es' if len(events) != 1 else ''} of missing "
        "or stale values (not process faults: scored on the other tags, never isolated)"
        + (f"; {unscored} of {len(scored)} samples unscored" if unscored else "")
    ]
    for e in events[:QUALITY_LINES]:
        count = where[e["end"]] - where[e["start"]] + 1
        lines.append(
            f"  {e['kind']:<7} {quality.label(e['tag'], report.get('names'))}: "
            f"{e['start']} to {e['end']} UTC ({count} sample{'s' if count != 1 else ''})"
        )
    if len(events) > QUALITY_LINES:
        lines.append(f"  ... and {len(events) - QUALITY_LINES} more in the report's data_quality")
    return lines


# ---------------------------------------------------------------------------- workbook and chart


def _said(tag, names):
    """(description, unit) of a tag, empty texts where the record does not name it."""
    entry = (names or {}).get(tag.split("[t-")[0]) or {}
    return entry.get("description", ""), entry.get("unit", "")


def write_xlsx(report, path):
    """The report as a workbook: sheets samples, episodes (one row per isolated tag), data
    quality (one row per missing or stale stretch) and limits."""
    import xlsxwriter

    # Text stays text: a tag from a record or a recording that starts with "=" or looks like a
    # link is no formula or hyperlink for the spreadsheet to follow.
    book = xlsxwriter.Workbook(
        str(path),
        {"nan_inf_to_errors": True, "strings_to_formulas": False, "strings_to_urls": False},
    )
    names = report.get("names")
    try:
        bold = book.add_format({"bold": True})
        stamp = book.add_format({"num_format": "yyyy-mm-dd hh:mm:ss"})
        sheet = book.add_worksheet("samples")
        sheet.write_row(0, 0, ["time (UTC)", "SPE", "T2", "alarm", "scored"], bold)
        samples = report["samples"]
        rows = zip(
            samples["time"],
            samples["SPE"],
            samples["T2"],
            samples["alarm"],
            samples.get("scored") or [True] * len(samples["time"]),
        )
        for r, row in enumerate(rows, start=1):
            sheet.write_datetime(r, 0, datetime.datetime.strptime(row[0], TIME_FORMAT), stamp)
            for c, value in enumerate(row[1:], start=1):
                sheet.write(r, c, value) if value is not None else sheet.write_blank(r, c, None)
        sheet.set_column(0, 0, 20)
        sheet.freeze_panes(1, 0)

        sheet = book.add_worksheet("episodes")
        sheet.write_row(
            0,
            0,
            [
                "episode",
                "start (UTC)",
                "end (UTC)",
                "statistics",
                "SPE peak",
                "T2 peak",
                "rank",
                "tag",
                "description",
                "unit",
                "magnitude",
                "magnitude (sd)",
                "T2 contribution",
            ],
            bold,
        )
        r = 1
        for number, e in enumerate(report["episodes"], start=1):
            head = [
                number,
                e["start"],
                e["end"],
                " ".join(e["statistics"]),
                e["peak"]["SPE"],
                e["peak"]["T2"],
            ]
            for rank, entry in enumerate(e["isolated"] or [None], start=1):
                sheet.write(r, 0, head[0])
                sheet.write_datetime(r, 1, datetime.datetime.strptime(head[1], TIME_FORMAT), stamp)
                sheet.write_datetime(r, 2, datetime.datetime.strptime(head[2], TIME_FORMAT), stamp)
                sheet.write_row(r, 3, [v if v is not None else "" for v in head[3:]])
                if entry is not None:
                    sheet.write_row(
                        r,
                        6,
                        [rank, entry["tag"], *_said(entry["tag"], names)]
                        + [
                            "" if entry.get(k) is None else entry[k]
                            for k in ("magnitude", "magnitude_sd", "contribution")
                        ],
                    )
                r += 1
        sheet.set_column(1, 2, 20)
        sheet.set_column(7, 8, 34)
        sheet.freeze_panes(1, 0)

        sheet = book.add_worksheet("data quality")
        sheet.write_row(
            0,
            0,
            ["tag", "description", "unit", "kind", "start (UTC)", "end (UTC)", "samples"],
            bold,
        )
        where = {t: i for i, t in enumerate(samples["time"])}
        for r, e in enumerate(report.get("data_quality") or [], start=1):
            sheet.write_row(r, 0, [e["tag"], *_said(e["tag"], names), e["kind"]])
            for c, key in ((4, "start"), (5, "end")):
                sheet.write_datetime(r, c, datetime.datetime.strptime(e[key], TIME_FORMAT), stamp)
            sheet.write(r, 6, where[e["end"]] - where[e["start"]] + 1)
        sheet.set_column(0, 1, 34)
        sheet.set_column(4, 5, 20)
        sheet.freeze_panes(1, 0)

        sheet = book.add_worksheet("limits")
        sheet.write_row(0, 0, ["statistic", "confidence", "limit"], bold)
        r = 1
        for stat, table in report["limits"].items():
            for confidence, value in table.items():
                sheet.write_row(r, 0, [stat, float(confidence), "" if value is None else value])
                r += 1
    finally:
        book.close()


def _date_axis(ax):
    import matplotlib.dates as mdates

    locator = mdates.AutoDateLocator(minticks=4, maxticks=9)
    ax.xaxis.set_major_locator(locator)
    ax.xaxis.set_major_formatter(mdates.DateFormatter("%H:%M UTC\n%Y-%m-%d"))


def _broken(runs, values):
    """x and y of a line that breaks between windows: one NaN point after every window."""
    xs, ys, offset = [], [], 0
    for run in runs:
        xs += run + ([run[-1]] if run else [])
        ys += list(values[offset : offset + len(run)]) + ([math.nan] if run else [])
        offset += len(run)
    return xs, ys


def _stretches(flags, runs):
    """(first, last) positions of every stretch of True within a window."""
    out, offset = [], 0
    for run in runs:
        column = np.asarray(flags[offset : offset + len(run)], dtype=np.int8)
        edges = np.diff(np.concatenate([[0], column, [0]]))
        out += [
            (offset + a, offset + b - 1)
            for a, b in zip(np.flatnonzero(edges == 1), np.flatnonzero(edges == -1))
        ]
        offset += len(run)
    return out


def _chart_label(tag, names):
    """The tag under its description and unit, on two short lines."""
    entry = (names or {}).get(tag.split("[t-")[0]) or {}
    said = ", ".join(p for p in (entry.get("description"), entry.get("unit")) if p)
    return f"{said}\n{tag}" if said else tag


def _leading(entries):
    """The entries the summary lists: corrections under a twentieth of the first one's are the
    path passing by."""
    lead = abs(entries[0].get("magnitude_sd") or 0.0) if entries else 0.0
    return [
        e
        for i, e in enumerate(entries)
        if i == 0 or "contribution" in e or abs(e.get("magnitude_sd") or 0.0) >= 0.05 * lead
    ]


def _largest_episode(report):
    found = [e for e in report["episodes"] if e["isolated"]]
    if not found:
        return None
    times = {t: i for i, t in enumerate(report["samples"]["time"])}
    return max(found, key=lambda e: times[e["end"]] - times[e["start"]])


QUALITY_COLOURS = {"missing": "dimgray", "stale": "tab:purple"}


def plot(diag, path, log=False, title=None, rows=12, measured=3):
    """SPE and T² over time with their limits and shaded episodes, the data-quality events, a
    map of the corrections, and the measured against the reconstructed values of the top
    `measured` isolated tags of the largest episode.

    Unscored samples are greyed in the SPE and T² panels. The map shows up to `rows` variables
    with any correction, most corrected first, in training standard deviations; cells without a
    correction stay blank.
    """
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.dates as mdates
    import matplotlib.pyplot as plt

    report = diag.report
    runs = diag.runs
    names = report.get("names")
    step = (runs[0][1] - runs[0][0]) if runs and len(runs[0]) > 1 else datetime.timedelta(minutes=1)
    times = [t for run in runs for t in run]
    with np.errstate(invalid="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        weight = (
            np.nanmean(np.abs(diag.corrections), axis=0)
            if np.isfinite(diag.corrections).any()
            else np.zeros(len(diag.tags))
        )
    weight = np.nan_to_num(weight)
    # Variables the path touched only in passing would crowd out the ones that carry the fault.
    shown = [j for j in np.argsort(-weight, kind="stable") if weight[j] > 0.05 * weight.max()][
        :rows
    ]
    events = report.get("data_quality") or []
    flagged = list(dict.fromkeys(e["tag"] for e in events))[:rows]
    largest = _largest_episode(report)
    panel_tags = []
    if largest is not None and diag.measured is not None:
        for entry in _leading(largest["isolated"]) + _leading(largest["isolated_episode"]):
            base = entry["tag"].split("[t-")[0]
            if base in diag.tags and base not in panel_tags:
                panel_tags.append(base)
        panel_tags = panel_tags[:measured]
    heights = [1.0, 1.0]
    if flagged:
        heights.append(max(0.45, 0.22 * len(flagged)))
    heights.append(max(0.6, 0.25 * len(shown)))
    heights += [0.7] * len(panel_tags)
    fig, axes = plt.subplots(
        len(heights),
        1,
        sharex=True,
        figsize=(12, 2.2 * sum(heights) + 2.5),
        gridspec_kw={"height_ratios": heights},
        layout="constrained",
    )
    styles = {"0.95": ("tab:orange", ":"), "0.99": ("tab:red", "--")}
    values = {"SPE": diag.spe, "T2": diag.t2}
    for ax, stat in zip(axes[:2], STATISTICS):
        xs, ys = _broken(runs, values[stat])
        ax.plot(xs, ys, lw=1.0, color="tab:blue", label=stat)
        for confidence, limit in report["limits"][stat].items():
            if limit is not None:
                color, ls = styles.get(confidence, ("tab:gray", "-."))
                ax.axhline(
                    limit,
                    color=color,
                    ls=ls,
                    lw=1.0,
                    label=f"{float(confidence) * 100:g} % limit {limit:.3g}",
                )
        if log:
            ax.set_yscale("log")
        ax.set_ylabel("Hotelling's T²" if stat == "T2" else "SPE (standardised units)")
        ax.grid(alpha=0.3)
    unscored = (
        ~np.asarray(diag.scored, bool) if diag.scored is not None else np.zeros(len(times), bool)
    )
    for number, (first, last) in enumerate(_stretches(unscored, runs)):
        for ax in axes[:2]:
            ax.axvspan(
                times[first] - step / 2,
                times[last] + step / 2,
                facecolor="lightgray",
                edgecolor="gray",
                hatch="//",
                alpha=0.8,
                lw=0,
                label="unscored" if number == 0 else None,
            )
    panels = list(axes[2:])
    quality_ax = panels.pop(0) if flagged else None
    ax = panels.pop(0)
    for number, e in enumerate(report["episodes"]):
        start = datetime.datetime.strptime(e["start"], TIME_FORMAT) - step / 2
        end = datetime.datetime.strptime(e["end"], TIME_FORMAT) + step / 2
        for shaded in list(axes[:2]) + panels:
            shaded.axvspan(
                start,
                end,
                color="gold",
                alpha=0.3,
                lw=0,
                label="alarm episode" if number == 0 and shaded in axes[:2] else None,
            )
        for edge in (start, end):
            ax.axvline(edge, color="darkgoldenrod", lw=0.8, ls=":")
    for shaded in axes[:2]:
        shaded.legend(loc="best", fontsize=8, ncol=4, framealpha=0.9)

    if quality_ax is not None:
        seen = set()
        for e in events:
            if e["tag"] not in flagged:
                continue
            row = flagged.index(e["tag"])
            start = datetime.datetime.strptime(e["start"], TIME_FORMAT) - step / 2
            end = datetime.datetime.strptime(e["end"], TIME_FORMAT) + step / 2
            quality_ax.barh(
                row,
                mdates.date2num(end) - mdates.date2num(start),
                left=mdates.date2num(start),
                height=0.7,
                color=QUALITY_COLOURS[e["kind"]],
                label=e["kind"] if e["kind"] not in seen else None,
            )
            seen.add(e["kind"])
        quality_ax.set_yticks(np.arange(len(flagged)))
        quality_ax.set_yticklabels([_chart_label(t, names) for t in flagged], fontsize=7)
        quality_ax.set_ylim(len(flagged) - 0.5, -0.5)
        quality_ax.grid(axis="x", alpha=0.3)
        quality_ax.legend(loc="upper right", fontsize=8, ncol=2, framealpha=0.9)
        quality_ax.set_title(
            "data quality: missing and stale values (not process faults; never isolated)",
            fontsize=9,
            loc="left",
        )

    if shown:
        limit = float(np.nanmax(np.abs(diag.corrections[:, shown])))
        offset = 0
        for run in runs:
            if run:
                edges = mdates.date2num([t - step / 2 for t in run] + [run[-1] + step / 2])
                cells = np.ma.masked_invalid(diag.corrections[offset : offset + len(run), shown].T)
                mesh = ax.pcolormesh(
                    edges,
                    np.arange(len(shown) + 1),
                    cells,
                    cmap="RdBu_r",
                    vmin=-limit,
                    vmax=limit,
                    shading="flat",
                )
            offset += len(run)
        ax.set_yticks(np.arange(len(shown)) + 0.5)
        ax.set_yticklabels([_chart_label(diag.tags[j], names) for j in shown], fontsize=7)
        ax.set_ylim(len(shown), 0)
        fig.colorbar(mesh, ax=ax, label="correction (training sd)", pad=0.01, aspect=12)
        ax.set_title(
            "isolated corrections (Lars on SPE-alarmed samples of an episode)",
            fontsize=9,
            loc="left",
        )
    else:
        ax.set_yticks([])
        ax.text(
            0.5,
            0.5,
            "no SPE episode: nothing isolated",
            transform=ax.transAxes,
            ha="center",
            va="center",
            color="gray",
        )

    for number, (tag, panel) in enumerate(zip(panel_tags, panels)):
        j = diag.tags.index(tag)
        for series, colour, what in (
            (diag.measured, "black", "measured"),
            (diag.expected, "tab:green", "reconstructed by the model"),
        ):
            xs, ys = _broken(runs, series[:, j])
            panel.plot(xs, ys, lw=0.9, color=colour, label=what)
        unit = ((names or {}).get(tag) or {}).get("unit")
        panel.set_ylabel(unit or "value", fontsize=8)
        panel.grid(alpha=0.3)
        panel.legend(loc="upper left", fontsize=7, ncol=2, framealpha=0.9)
        panel.set_title(quality.label(tag, names), fontsize=9, loc="left")
        if number == 0:
            panel.set_title(
                f"measured and reconstructed, isolated in the episode "
                f"{largest['start'][5:16]} to {largest['end'][5:16]}",
                fontsize=8,
                loc="right",
                color="dimgray",
            )
    axes[-1].set_xlabel("time (UTC)")
    _date_axis(axes[-1])
    axes[0].set_title(title or f"model {report['model_id']} ({report['version']})")
    fig.savefig(str(path), dpi=100)
    plt.close(fig)
