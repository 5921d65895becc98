"""Episodes that grow sample by sample, across cycles, with their isolation.

The rule is the report's (kelvane_tools.diagnosis): an episode starts with `persistence`
consecutive alarmed samples, ends before `persistence` consecutive normal ones, and spans its
first to its last alarmed sample. Here it is carried from one batch of samples to the next by
three numbers kept with the model's resume point, so that a cut between cycles (or a restart)
changes nothing. An unscored sample (too many values missing or stale, or one the model cannot
do without) neither extends an episode nor ends it; a missing or stale value is never isolated.
"""

import json
import math
import warnings

import numpy as np

from .. import diagnosis
from .state import json_or, stamp, unpack


class Tracker:
    """The episode state of one model: consecutive alarmed and normal samples, the first
    alarmed sample of the current run, and the open episode's start (or None)."""

    def __init__(
        self, persistence, alarmed=0, normal=0, run_start=None, open_start=None, open_end=None
    ):
        self.persistence = persistence
        self.alarmed, self.normal, self.run_start = alarmed, normal, run_start
        self.open_start, self.open_end = open_start, open_end

    def feed(self, t, alarm, unscored):
        """One sample; returns ("open", start) / ("close", start, end) / None."""
        if unscored:
            return None
        if alarm:
            self.alarmed, self.normal = self.alarmed + 1, 0
            if self.alarmed == 1:
                self.run_start = t
            if self.open_start is not None:
                self.open_end = t
            elif self.alarmed >= self.persistence:
                self.open_start, self.open_end = self.run_start, t
                return ("open", self.open_start)
            return None
        self.alarmed, self.normal, self.run_start = 0, self.normal + 1, None
        if self.open_start is not None and self.normal >= self.persistence:
            closed = ("close", self.open_start, self.open_end)
            self.open_start = self.open_end = None
            return closed
        return None

    @property
    def keeps_vectors(self):
        return self.open_start is not None


finite = diagnosis._float  # a float for the state, None for NaN and infinities


def names(model):
    """(descriptions, units) aligned with a model object's tags, from the record's `names`
    ({tag: {"description", "unit"}}, as `train --names` stores them); None where it has none."""
    tags = model.get("tags") or []
    found = model.get("names") if isinstance(model.get("names"), dict) else {}

    def field(tag, key):
        entry = found.get(tag)
        value = entry.get(key) if isinstance(entry, dict) else None
        return value if isinstance(value, str) else None

    return [field(t, "description") for t in tags], [field(t, "unit") for t in tags]


def ranked(tags, std, estimates, descriptions, units, contribution=None):
    """The report's ranking of isolated entries (diagnosis), each with its description and
    unit."""
    column = {tag: j for j, tag in enumerate(tags)}
    entries = diagnosis._ranked(tags, std, np.asarray(estimates, float), contribution)
    for entry in entries:
        j = column[entry["tag"]]
        entry.update(description=descriptions[j], unit=units[j])
    return entries


def refresh(con, episode_id, model, tags, onset_samples):
    """Recompute an episode's statistics, peaks and rankings from the stored samples of its
    span; the onset ranking only until `onset_samples` samples are in."""
    row = con.execute("SELECT * FROM episodes WHERE id = ?", (episode_id,)).fetchone()
    span = con.execute(
        "SELECT s.t, s.spe, s.t2, s.spe_alarm, s.t2_alarm, v.z, v.correction, v.unusable "
        "FROM samples s "
        "LEFT JOIN vectors v ON v.model = s.model AND v.t = s.t "
        "WHERE s.model = ? AND s.t BETWEEN ? AND ? ORDER BY s.t",
        (row["model"], row["start"], row["end"]),
    ).fetchall()
    spe = np.array([math.nan if r["spe"] is None else r["spe"] for r in span])
    t2 = np.array([math.nan if r["t2"] is None else r["t2"] for r in span])
    on_spe = [r for r in span if r["spe_alarm"]]
    statistics = [
        s
        for s, key in zip(diagnosis.STATISTICS, ("spe_alarm", "t2_alarm"))
        if any(r[key] for r in span)
    ]
    std = np.asarray(model["Train_X_std"], float)
    descriptions, units = names(model)
    m = len(tags)

    def vector(blob):
        # Samples stored under a record of other variables have nothing to say under this one.
        values = unpack(blob)
        return values if values is not None and len(values) == m else np.full(m, math.nan)

    def unusable(rows):
        # Missing or stale values were filled to score the sample; they say nothing of a fault.
        masks = [unpack(r["unusable"]) for r in rows]
        return np.array(
            [
                mask != 0 if mask is not None and len(mask) == m else np.zeros(m, bool)
                for mask in masks
            ]
        ).reshape(-1, m)

    def rank(rows):
        if on_spe:
            estimates = np.array([vector(r["correction"]) for r in rows]).reshape(-1, m)
            return ranked(tags, std, estimates, descriptions, units)
        Z = np.array([vector(r["z"]) for r in rows]).reshape(-1, m)
        gone = unusable(rows)
        shares = diagnosis.t2_contributions(model, Z)
        shares[gone] = math.nan
        shown = Z.copy()
        shown[gone] = math.nan
        with np.errstate(invalid="ignore"), warnings.catch_warnings():
            warnings.simplefilter("ignore", RuntimeWarning)  # a variable missing throughout
            shares = np.nanmean(shares, axis=0)
        return ranked(tags, std, shown, descriptions, units, contribution=shares)

    basis = on_spe if on_spe else span
    whole = rank(basis)
    onset, taken = json_or(row["isolated"], []), row["onset_samples"]
    contributions = json_or(row["rbc"], [])
    if taken < onset_samples:
        head = basis[:onset_samples]
        onset, taken = rank(head), len(head)
        if on_spe:
            Z = np.array([vector(r["z"]) for r in head]).reshape(-1, m)
            contributions = diagnosis._rbc_ranked(
                tags, diagnosis.residual_projector(model), Z, unusable(head)
            )
    with np.errstate(invalid="ignore"):
        peak_spe = finite(np.nanmax(spe)) if np.isfinite(spe).any() else None
        peak_t2 = finite(np.nanmax(t2)) if np.isfinite(t2).any() else None
    con.execute(
        "UPDATE episodes SET statistics = ?, peak_spe = ?, peak_t2 = ?, isolated = ?, "
        "onset_samples = ?, isolated_episode = ?, rbc = ? WHERE id = ?",
        (
            json.dumps(statistics),
            peak_spe,
            peak_t2,
            json.dumps(onset),
            taken,
            json.dumps(whole),
            json.dumps(contributions),
            episode_id,
        ),
    )


def document(row, model_id, version, url=None):
    """The episode as the API and the alerts give it."""
    onset = json.loads(row["isolated"])
    whole = json.loads(row["isolated_episode"])
    rbc = json.loads(row["rbc"])
    doc = {
        "id": row["id"],
        "Model_id": model_id,
        "version": version,
        "start": stamp(row["start"]),
        "end": stamp(row["end"]),
        "open": bool(row["open"]),
        "statistics": json.loads(row["statistics"]),
        "peak": {"SPE": row["peak_spe"], "T2": row["peak_t2"]},
        "isolated": onset,
        "isolated_episode": whole,
        "rbc": rbc,
        # as in the run's report: whether the least-angle and the reconstruction-based
        # rankings name the same variable first at the onset (None: nothing to compare)
        "agree": (onset[0]["tag"] == rbc[0]["tag"]) if onset and rbc else None,
    }
    if url is not None:
        doc["url"] = url
    return doc
