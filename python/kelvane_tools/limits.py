"""Control limits calibrated on statistics the model did not fit.

Theoretical limits (kelvane_tools.diagnosis.compute_limits) assume independent normal samples
and a training period that spans all normal variation; plant data are autocorrelated and a
later day wanders further, so those limits flag far more than their share of later normal
operation. Calibrated limits are empirical quantiles of out-of-sample values of each
statistic:

- time-blocked cross-validation over the training period: the rows are cut into `folds`
  contiguous blocks; for each block a model with the same K is fitted on the other rows
  (means, standard deviations and loadings) and the block's SPE and T² are taken from it;
- a validation period the user names: its SPE and T² under the trained model;
- or both, pooled.

Quantiles are monotone in their confidence by construction.
"""
import numpy as np

from .components import FOLDS, fold_models

MIN_CALIBRATION = 100  # out-of-sample values below which an empirical 99 % quantile is guesswork


def statistics(mean, std, values, vectors, k, X):
    """(SPE, T²) of the rows of X under the model (mean, std, eigenvalues, eigenvectors, K)."""
    Z = (np.asarray(X, float) - mean) / std
    P = vectors[:, :k]
    scores = Z @ P
    residual = Z - scores @ P.T
    spe = (residual * residual).sum(axis=1)
    with np.errstate(divide="ignore", invalid="ignore"):
        t2 = (scores * scores / values[:k]).sum(axis=1)
    return spe, t2


def cross_validated(X, k, folds=FOLDS, models=None):
    """(SPE, T²) of every row of X from the fold model that left its time block out."""
    spe, t2 = [], []
    for start, stop, (mean, std, values, vectors) in (models or fold_models(X, folds)):
        s, t = statistics(mean, std, values, vectors, k, X[start:stop])
        spe.append(s)
        t2.append(t)
    if not spe:
        return np.zeros(0), np.zeros(0)
    return np.concatenate(spe), np.concatenate(t2)


def empirical(spe, t2, confidences, residual=True):
    """{"SPE": {"0.95": q, ...}, "T2": {...}}: quantiles of the finite values.

    SPE limits are None for a model without residual (K = m), as the theoretical ones are.
    """
    table = {"SPE": {}, "T2": {}}
    for stat, values in (("SPE", spe), ("T2", t2)):
        values = np.asarray(values, float)
        values = values[np.isfinite(values)]
        for c in confidences:
            key = f"{c:g}"
            if stat == "SPE" and not residual:
                table[stat][key] = None
            else:
                table[stat][key] = float(np.quantile(values, c))
    return table


def rates(spe, t2, table):
    """Share of the values above each limit: {"SPE": {"0.95": r, ...}, "T2": {...}}."""
    out = {}
    for stat, values in (("SPE", spe), ("T2", t2)):
        values = np.asarray(values, float)
        out[stat] = {}
        for key, limit in table[stat].items():
            if limit is None or values.size == 0:
                out[stat][key] = 0.0 if limit is None else None
            else:
                with np.errstate(invalid="ignore"):
                    out[stat][key] = float(np.mean(values > limit))
    return out
