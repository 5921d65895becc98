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

Quantiles are monotone in their confidence by construction. Plant statistics are
autocorrelated, so the few values above a 99 % quantile come in runs, and runs are what an
engineer sees as alarm episodes. When the sampling period is known, the 99 % limits of both
statistics are therefore raised together, to the lowest common quantile level (from 99 % up)
at which the out-of-sample values give at most EPISODES_PER_48H episodes per 48 hours at
persistence PERSISTENCE. The 99 % limits then flag at most 1 % of the out-of-sample values.
"""

from typing import Optional

import numpy as np

from .components import FOLDS, fold_models

MIN_CALIBRATION = 100  # out-of-sample values below which an empirical 99 % quantile is guesswork
ALARM = "0.99"
PERSISTENCE = 3
EPISODES_PER_48H = 1
LEVELS = np.linspace(0.99, 1.0, 201)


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
    """(SPE, T², block lengths) of every row of X from the fold model that left its time block
    out."""
    spe, t2 = [], []
    for start, stop, (mean, std, values, vectors) in models or fold_models(X, folds):
        s, t = statistics(mean, std, values, vectors, k, X[start:stop])
        spe.append(s)
        t2.append(t)
    if not spe:
        return np.zeros(0), np.zeros(0), []
    return np.concatenate(spe), np.concatenate(t2), [len(s) for s in spe]


def held_to_episodes(
    spe, t2, runs, table, samples_per_48h, persistence=PERSISTENCE, per_48h=EPISODES_PER_48H
):
    """(table, level): `table` with its 99 % limits raised to the lowest common quantile level
    of the values at which they give at most `per_48h` episodes per 48 hours (`runs`: the
    lengths of the contiguous stretches, which no episode spans)."""
    from .diagnosis import episodes

    spe, t2 = np.asarray(spe, float), np.asarray(t2, float)
    allowed = int(len(spe) / samples_per_48h * per_48h)

    def limits_at(i):
        return (
            float(np.quantile(spe, LEVELS[i])) if table["SPE"][ALARM] is not None else None,
            float(np.quantile(t2, LEVELS[i])),
        )

    def holds(i):
        s, t = limits_at(i)
        with np.errstate(invalid="ignore"):
            alarm = (spe > s if s is not None else np.zeros(len(spe), bool)) | (t2 > t)
        return len(episodes(alarm, persistence, runs)) <= allowed

    if holds(0):
        return table, float(LEVELS[0])
    low, high = 0, len(LEVELS) - 1  # the maximum of the values never alarms
    while high - low > 1:
        middle = (low + high) // 2
        low, high = (low, middle) if holds(middle) else (middle, high)
    s, t = limits_at(high)
    raised = {stat: dict(values) for stat, values in table.items()}
    raised["SPE"][ALARM] = s if s is None else max(s, table["SPE"][ALARM])
    raised["T2"][ALARM] = max(t, table["T2"][ALARM])
    return raised, float(LEVELS[high])


def empirical(spe, t2, confidences, residual=True):
    """{"SPE": {"0.95": q, ...}, "T2": {...}}: quantiles of the finite values.

    SPE limits are None for a model without residual (K = m), as the theoretical ones are.
    """
    table: dict[str, dict[str, Optional[float]]] = {"SPE": {}, "T2": {}}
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
    out: dict[str, dict[str, Optional[float]]] = {}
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
