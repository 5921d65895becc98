"""SPE, Hotelling's T², contributions, alarms and isolation over numpy arrays.

Every function takes a model record, its model object, or the `ModelArrays` of one (converted
once, for a caller that evaluates many windows). Samples are n × m arrays, one row per sample;
the standardised ones (Z) are in training standard deviations from the training means.
"""

import dataclasses
import math

import numpy as np

from .control_limits import ALARM, STATISTICS
from .records import model_of


class ModelArrays:
    """The arrays of a model object that the statistics read, converted once."""

    def __init__(self, model, converted=None):
        """`converted`: the (mean, std, featValue, featVec) arrays of `model`, where a check
        has made them already."""
        k = int(model["K"])
        if converted is None:
            converted = (
                np.asarray(model[key], float)
                for key in ("Train_X_mean", "Train_X_std", "featValue", "featVec")
            )
        self.mean, self.std, values, vectors = converted
        self.P = vectors[:, :k]
        self.values = values[:k]
        self.m = len(self.mean)

    @property
    def projector(self):
        """C = I - P·Pᵀ."""
        if not hasattr(self, "_projector"):
            self._projector = np.eye(self.P.shape[0]) - self.P @ self.P.T
        return self._projector

    @property
    def complement(self):
        """P·Pᵀ: the model's reconstruction of standardised rows."""
        if not hasattr(self, "_complement"):
            self._complement = self.P @ self.P.T
        return self._complement


def arrays_of(record):
    """The ModelArrays of a record, a model object, or the ModelArrays themselves."""
    return record if isinstance(record, ModelArrays) else ModelArrays(model_of(record))


def sample_matrix(sampleData):
    """The result's `sampleData` (one list per variable) as an n × m float matrix; None is NaN."""
    matrix = np.array(sampleData, dtype=float)
    return matrix.T if matrix.ndim == 2 else np.empty((0, len(sampleData)))


def standardise(record, sampleData):
    """Samples in training standard deviations from the training means (n × m)."""
    arrays = arrays_of(record)
    return (sample_matrix(sampleData) - arrays.mean) / arrays.std


def standardised(arrays, X):
    """(X - mean) / std as the module computes it, without a second temporary."""
    Z = np.subtract(X, arrays.mean)
    Z /= arrays.std
    return Z


def t2_of(record, Z):
    """Hotelling's T² of standardised rows Z: scores on the first K loadings over the first K
    eigenvalues."""
    arrays = arrays_of(record)
    scores = np.asarray(Z, float) @ arrays.P
    return _t2_of_scores(arrays, scores)


def _t2_of_scores(arrays, scores):
    scores *= scores
    scores /= arrays.values
    return scores.sum(axis=1)


def t2(record, sampleData):
    """Hotelling's T² of every sample of a result's `sampleData`."""
    arrays = arrays_of(record)
    return t2_of(arrays, standardise(arrays, sampleData))


def spe_of(record, Z):
    """SPE of standardised rows Z: their squared length in the residual space."""
    Z = np.asarray(Z, float)
    return ((Z @ residual_projector(record)) * Z).sum(axis=1)


def t2_contributions(record, Z):
    """Each variable's share of T² for the standardised rows Z: z_j · (P Λ⁻¹ Pᵀ z)_j, summing
    to T²."""
    arrays = arrays_of(record)
    P = arrays.P
    return Z * ((Z @ P / arrays.values) @ P.T)


def residual_projector(record):
    """C = I - P·Pᵀ for the retained loadings P of the record."""
    return arrays_of(record).projector


def projector_complement(record):
    """P·Pᵀ for the retained loadings P: the model's reconstruction of standardised rows."""
    return arrays_of(record).complement


def _above(values, limit):
    """Above `limit`, a non-finite value never; no limit, nothing."""
    if limit is None:
        return np.zeros(len(values), dtype=bool)
    with np.errstate(invalid="ignore"):
        return (values > limit) & (values != math.inf)


def alarms(spe, t2_values, table):
    """(SPE alarm, T² alarm) boolean arrays: above the 99 % limit; non-finite never alarms."""
    key = f"{ALARM:g}"
    return tuple(
        _above(np.asarray(values, dtype=float), table[stat][key])
        for stat, values in zip(STATISTICS, (spe, t2_values))
    )


@dataclasses.dataclass
class Evaluation:
    """SPE, T² and alarms of a window of samples (`evaluate_arrays`)."""

    Z: np.ndarray  # n × m standardised samples
    scores: np.ndarray  # n × K scores on the retained loadings
    spe: np.ndarray  # n
    t2: np.ndarray  # n
    spe_alarm: np.ndarray  # n booleans: above the 99 % SPE limit
    t2_alarm: np.ndarray  # n booleans: above the 99 % T² limit

    @property
    def alarm(self):
        return self.spe_alarm | self.t2_alarm


def evaluate_arrays(model, X, table):
    """The Evaluation of the raw samples X (n × m, engineering units) under `model` (a record,
    model object or ModelArrays) and the limits `table` ({"SPE": {"0.99": x}, "T2": ...}).

    SPE is the squared residual after projection on the retained loadings, T² the scores over
    the kept eigenvalues; one pass of array operations, no Python loop over the samples.
    """
    arrays = arrays_of(model)
    Z = standardised(arrays, np.asarray(X, float))
    scores = Z @ arrays.P
    residual = scores @ arrays.P.T
    np.subtract(Z, residual, out=residual)
    spe = np.einsum("ij,ij->i", residual, residual)
    squared = scores * scores
    squared /= arrays.values
    t2_values = squared.sum(axis=1)
    spe_alarm, t2_alarm = alarms(spe, t2_values, table)
    return Evaluation(Z, scores, spe, t2_values, spe_alarm, t2_alarm)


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

    C = residual_projector(record)
    if own(lars, "Lars") and own(getattr(Kelvane, "min_pos", None), "min_pos"):
        batch = importlib.import_module("_kelvane_isolate_" + vars(Kelvane)["_engine"])
        Z = np.ascontiguousarray(Z, dtype=float)
        return batch.isolate(C, Z, float(limit))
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
