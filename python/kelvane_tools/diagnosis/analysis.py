"""The diagnosis of one result: statistics, episodes and isolation, kept as arrays."""

import contextlib
import dataclasses
import functools
import math
import warnings
from typing import Optional

import numpy as np

from .. import dynamic, isolation, missing, quality
from ..constants import DEFAULT_VERSION
from ..isolation import ONSET
from . import report as documents
from .control_limits import ALARM, STATISTICS
from .derived import derived
from .records import RequestError, model_object, request_points
from .statistics import ModelArrays, alarms, isolate, sample_matrix, t2_contributions
from .timeline import PERSISTENCE, datetimes, episodes, sample_instants, stamps


@dataclasses.dataclass
class Diagnosis:
    """Everything `diagnose` derives, as arrays, for the summary, the report, the workbook and
    the chart. The report document (`report`) is built from them when first asked for."""

    tags: list[str]
    spe: np.ndarray  # samples
    t2: np.ndarray  # samples
    limits_source: str
    std: np.ndarray
    scored: np.ndarray  # samples; False where unscored
    measured: np.ndarray  # samples × variables, engineering units, NaN missing
    names: Optional[dict]  # {tag: {"description", "unit"}}
    limits: dict  # the table the alarms used
    spe_alarm: np.ndarray
    t2_alarm: np.ndarray
    lengths: list[int]  # samples per window
    instants: np.ndarray  # the samples' times, int64 microseconds since 1970 (UTC)
    episodes: list[documents.Episode]
    data_quality: list[documents.QualityEvent]
    head: dict  # the report's model_id, version, limits and limits_theoretical
    named: Optional[dict]  # the report's names: those of the tags the model has
    completed: np.ndarray = dataclasses.field(repr=False)  # standardised, missing ones by CMR
    scores: np.ndarray = dataclasses.field(repr=False)  # the samples' on the retained loadings
    arrays: ModelArrays = dataclasses.field(repr=False)
    recon: Optional[list] = dataclasses.field(repr=False, default=None)  # result's reconData
    corrected: tuple = dataclasses.field(repr=False, default=((), None))  # (rows, their values)

    @functools.cached_property
    def corrections(self):
        """Samples × variables, training sds; NaN where nothing was isolated."""
        out = np.full(self.measured.shape, math.nan)
        rows, values = self.corrected
        if len(rows):
            out[rows] = values
        return out

    @property
    def alarm(self):
        return self.spe_alarm | self.t2_alarm

    @functools.cached_property
    def stamps(self):
        """The samples' times as the report writes them."""
        return stamps(self.instants)

    @functools.cached_property
    def runs(self):
        """The samples' times, one list of naive datetimes (UTC) per window."""
        return datetimes(self.instants, self.lengths)

    @functools.cached_property
    def expected(self):
        """The model's reconstruction, engineering units: the result's, else the completed
        samples' where the result has none."""
        X = self.measured
        recon = sample_matrix(self.recon) if self.recon is not None else None
        if recon is None or recon.shape != X.shape:
            recon = np.full(X.shape, math.nan)
        filled = (self.completed @ self.arrays.complement) * self.arrays.std + self.arrays.mean
        return np.where(np.isfinite(recon), recon, filled)

    @functools.cached_property
    def residuals(self):
        """Measured minus reconstructed, engineering units, to 3 decimals: the result's
        `errorData` (samples × variables), from the arrays."""
        arrays = self.arrays
        errors = self.scores @ arrays.P.T
        errors *= arrays.std
        errors += arrays.mean
        np.subtract(self.measured, errors, out=errors)
        return np.around(errors, 3, out=errors)

    @functools.cached_property
    def report(self) -> documents.Report:
        """The report document (see kelvane_tools.diagnosis.report)."""
        return documents.build(self)


def _float(value):
    value = float(value)
    return value if math.isfinite(value) else None


def _nanmean(values, gaps=None):
    """np.nanmean over axis 0, the same sums, without its checks and warnings; `gaps`, where
    values are NaN, when the caller has them."""
    gaps = np.isnan(values) if gaps is None else gaps
    if len(values) and not gaps.any():
        return values.sum(axis=0) / len(values)
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(gaps, 0.0, values).sum(axis=0) / (~gaps).sum(axis=0)


def _descending(score):
    """Positions by decreasing score, NaN last, ties in order; for scores whose entries at or
    below -inf are not ranked (nan_to_num's order but for them)."""
    return np.argsort(-np.where(np.isnan(score), -np.inf, score), kind="stable")


def _ranked(tags, std, estimates, contribution=None):
    """Isolated entries of one episode, by decreasing mean |estimate| (or mean contribution)."""
    gaps = np.isnan(estimates)
    if estimates.size == 0 or gaps.all():
        return []
    signed = _nanmean(estimates, gaps)
    score = _nanmean(np.abs(estimates), gaps) if contribution is None else contribution
    if contribution is None:
        order = _descending(score)
        order = order[score[order] > 0]
    else:
        order = np.argsort(-np.nan_to_num(score, nan=-np.inf), kind="stable")
    order = order.tolist()
    # Plain floats, read once: indexing numpy arrays per entry costs more than the entries.
    signed_sd = signed[order].tolist()
    magnitude = (signed[order] * std[order]).tolist()
    shares = contribution[order].tolist() if contribution is not None else None
    entries = []
    for i, j in enumerate(order):
        entry = {
            "tag": tags[j],
            "magnitude": _float(magnitude[i]),
            "magnitude_sd": _float(signed_sd[i]),
        }
        if shares is not None:
            entry["contribution"] = _float(shares[i])
        entries.append(entry)
    return entries


def _peak(values):
    """np.nanmax, without its wrapper where nothing is NaN."""
    return values.max() if not np.isnan(values).any() else np.nanmax(values)


def _rbc_ranked(tags, projector, Z, unusable, top=isolation.RBC_TOP):
    """isolation.ranked_rbc, with no entry for a value that is missing or stale."""
    if len(Z) == 0:
        return []
    contribution, size = isolation.rbc(projector, Z)
    if unusable.any():
        contribution[unusable] = math.nan
        size[unusable] = math.nan
    # Each column's mean over its finite values.
    mean = _nanmean(contribution, ~np.isfinite(contribution))
    signed = _nanmean(size, ~np.isfinite(size))
    order = _descending(mean)[:top]
    order = order[np.isfinite(mean[order])].tolist()
    return [
        {"tag": tags[j], "rbc": rbc, "magnitude_sd": sd}
        for j, rbc, sd in zip(order, mean[order].tolist(), signed[order].tolist())
    ]


def _isolated(arrays, completed, scale, scorer, rows, limit, lars):
    """Corrections of the completed rows, each group of one missing pattern isolated against
    the SPE limit carried to that pattern's scale (complete rows: the limit itself)."""
    out = np.full((len(rows), arrays.m), math.nan)
    fitted = np.zeros(len(rows), bool) if scale is None else np.isfinite(scale[rows]).all(axis=1)
    whole = np.flatnonzero(~fitted)
    if len(whole):
        out[whole] = isolate(arrays, completed[rows[whole]], limit, lars)
    if fitted.any():
        at = np.flatnonzero(fitted)
        keys, group = np.unique(scale[rows[at]], axis=0, return_inverse=True)
        group = np.asarray(group).reshape(-1)
        for p, key in enumerate(keys):
            chosen = at[group == p]
            raw = scorer.raw_limit(limit, (float(key[0]), float(key[1])))
            out[chosen] = isolate(arrays, completed[rows[chosen]], raw, lars)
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
    samples=None,
):
    """The Diagnosis of one result: limits, T², episodes and isolation (see the package's text).

    `limits_of`, a (limits, source) pair, replaces the record's own limits. `onset` is the
    number of an episode's first SPE-alarmed samples its `isolated` list ranks. A sample
    missing more than `max_missing` of its variables is unscored. `samples`, the n × m matrix
    the caller gave `pca` for this result, spares reading `sampleData` back into an array.
    """
    model = model_object(record)
    found = derived(model)
    arrays = found.arrays
    table, source = limits_of or found.limits()
    module_spe = np.array(result["SPE"], dtype=float)
    X = sample_matrix(result["sampleData"]) if samples is None else np.asarray(samples, float)
    m = arrays.m
    if X.ndim != 2 or X.shape[1] != m:
        raise RequestError(f"the result holds {X.shape[-1]} variables, the model {m}")
    n = len(X)
    if n != len(module_spe):
        raise RequestError(f"the samples hold {n} rows, the result's SPE {len(module_spe)}")
    lags = dynamic.lags_of(model)
    lengths, instants = sample_instants(request, n, lags)
    base = m // (lags + 1)
    q = quality.score(
        model,
        X,
        module_spe,
        lengths,
        request["Test_Data"]["interval"],
        max_missing,
        scorer=found.scorer(max_missing),
        arrays=arrays,
    )
    absent, stale_base, unusable, completed = q.absent, q.stale, q.unusable, q.completed
    spe, t2_values, scored = q.spe, q.t2, q.scored
    spe_alarm, t2_alarm = alarms(spe, t2_values, table)
    alarm = spe_alarm | t2_alarm
    tags = model.get("tags") or request_points(request)
    if len(tags) != m:
        tags = dynamic.lagged_tags(tags, lags)
    std = arrays.std

    spe_limit_99 = table["SPE"][f"{ALARM:g}"]
    found = episodes(alarm, persistence, lengths, scored)
    spans = []
    for first, last in found:
        span = np.arange(first, last + 1)
        span = span[scored[span]]
        spans.append((span, span[spe_alarm[span]]))
    alarmed = [on_spe for _, on_spe in spans if len(on_spe)]
    if alarmed:
        rows = np.concatenate(alarmed)
        fixed = q.isolate(rows, spe_limit_99, lars)  # a missing or stale value never is
    else:
        rows, fixed = np.empty(0, int), None
    offset = 0  # where an episode's SPE-alarmed samples begin among the isolated rows
    entries: list[documents.Episode] = []
    with warnings.catch_warnings() if found else contextlib.nullcontext():
        if found:
            warnings.simplefilter("ignore", RuntimeWarning)  # an episode of unscored peaks
        for (first, last), (span, on_spe) in zip(found, spans):
            statistics = [s for s, a in zip(STATISTICS, (spe_alarm, t2_alarm)) if a[span].any()]
            if len(on_spe):
                start = isolation.onset_rows(on_spe, onset)
                mine = fixed[offset : offset + len(on_spe)]
                offset += len(on_spe)
                isolated = _ranked(tags, std, mine[: len(start)])
                whole = _ranked(tags, std, mine)
                rbc = _rbc_ranked(tags, arrays.projector, completed[start], unusable[start])
                agree = (isolated[0]["tag"] == rbc[0]["tag"]) if isolated and rbc else None
            else:
                shares = t2_contributions(arrays, completed[span])
                shares[unusable[span]] = math.nan
                shown = completed[span].copy()
                shown[unusable[span]] = math.nan
                isolated = _ranked(tags, std, shown, contribution=_nanmean(shares))
                start, whole, rbc, agree = span, isolated, [], None
            peak = (_peak(spe[first : last + 1]), _peak(t2_values[first : last + 1]))
            ends = stamps(instants[[first, last]])
            entries.append(
                documents.Episode(
                    start=ends[0],
                    end=ends[1],
                    statistics=statistics,
                    peak={"SPE": _float(peak[0]), "T2": _float(peak[1])},
                    onset=len(start),
                    isolated=isolated,
                    isolated_episode=whole,
                    rbc=rbc,
                    agree=agree,
                )
            )

    names = model.get("names") if isinstance(model.get("names"), dict) else None
    head = {
        "model_id": request.get("Model_id"),
        "version": request.get("version", DEFAULT_VERSION),
        "limits": table,
    }
    theoretical = model.get("limits_theoretical")
    if limits_of is None and isinstance(theoretical, dict) and theoretical != table:
        head["limits_theoretical"] = theoretical
    diag = Diagnosis(
        tags=list(tags),
        spe=spe,
        t2=t2_values,
        limits_source=source,
        std=std,
        scored=scored,
        measured=X,
        names=names,
        limits=table,
        spe_alarm=spe_alarm,
        t2_alarm=t2_alarm,
        lengths=lengths,
        instants=instants,
        episodes=entries,
        data_quality=[],
        head=head,
        named={t: names[t] for t in tags[:base] if t in names} if names else None,
        completed=completed,
        scores=q.scores,
        arrays=arrays,
        recon=result.get("reconData"),
        corrected=(rows, fixed),
    )
    # A kind that never occurs adds no event: leaving it out spares a pass over every tag.
    masks = {"missing": absent[:, :base], "stale": stale_base}
    masks = {kind: mask for kind, mask in masks.items() if mask.any()}
    if masks:
        diag.data_quality = quality.events(masks, tags[:base], diag.stamps, lengths)
    return diag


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
