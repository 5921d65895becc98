"""The principal components of training data and the choice of how many to keep.

`decompose` is the one decomposition training and its cross-validation share. K is chosen by
one of:

- "cv" (the default): element-wise cross-validation over contiguous time blocks. Each block is
  left out in turn; a model is fitted on the rest and every value of the left-out block is
  predicted from the other variables of its row through that model (the value that brings the
  row closest to the model's plane, e = (C̃z)ⱼ / c̃ⱼⱼ with C̃ = I - PPᵀ). PRESS(K) is the sum of
  the squared prediction errors; K is the smallest number of components whose PRESS lies
  within `CV_TOLERANCE` of the lowest. Unlike the row-wise form, a left-out value never takes
  part in its own prediction, so the curve turns up once components only fit noise.
- "parallel": parallel analysis; keep the components whose eigenvalue exceeds the 95th
  percentile of the same eigenvalue of uncorrelated normal data of the same shape.
- "variance": the smallest K whose components explain a given share of the variance.
"""

import numpy as np

DDOF = 1
FOLDS = 5
CV_TOLERANCE = 0.01
PARALLEL_DRAWS = 20
PARALLEL_QUANTILE = 0.95
PARALLEL_SEED = 20240101
METHODS = ("cv", "parallel", "variance")


def decompose(X):
    """(mean, std, eigenvalues, eigenvectors) of the correlation matrix of the rows of X.

    Eigenvalues decrease; each eigenvector (a column) has its largest-magnitude entry positive,
    so that training is reproducible. std uses ddof = 1 and may hold zeros (the caller refuses).
    """
    X = np.asarray(X, dtype=float)
    n, m = X.shape
    mean = X.mean(axis=0)
    std = X.std(axis=0, ddof=DDOF)
    safe = np.where(std > 0, std, 1.0)
    Z = (X - mean) / safe
    corr = Z.T @ Z / (n - DDOF)
    corr = (corr + corr.T) / 2.0
    values, vectors = np.linalg.eigh(corr)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    lead = np.argmax(np.abs(vectors), axis=0)
    vectors = vectors * np.sign(vectors[lead, np.arange(m)])
    return mean, std, values, vectors


def blocks(n, folds=FOLDS):
    """`folds` contiguous (start, stop) row ranges that cover 0 … n, as even as can be."""
    edges = np.linspace(0, n, folds + 1).round().astype(int)
    return [(int(a), int(b)) for a, b in zip(edges[:-1], edges[1:]) if b > a]


def fold_models(X, folds=FOLDS):
    """For every time block: (start, stop, decomposition of the other rows), skipping folds
    whose remaining rows leave a variable without spread."""
    X = np.asarray(X, dtype=float)
    out = []
    for start, stop in blocks(len(X), folds):
        rest = np.concatenate([X[:start], X[stop:]])
        if len(rest) < 3:
            continue
        fit = decompose(rest)
        if not (fit[1] > 0).all():
            continue
        out.append((start, stop, fit))
    return out


def choose_by_variance(eigenvalues, variance):
    """Smallest K whose leading eigenvalues explain at least `variance` of the total."""
    if not 0.0 < variance <= 1.0:
        raise ValueError(f"variance must lie in (0, 1], got {variance!r}")
    values = np.clip(np.asarray(eigenvalues, dtype=float), 0.0, None)
    share = np.cumsum(values) / values.sum()
    # The tolerance keeps a share that reaches the target up to rounding from needing one more.
    return int(min(np.searchsorted(share, variance - 1e-12) + 1, len(values)))


def press_curve(X, folds=FOLDS, models=None):
    """Element-wise PRESS per value for K = 1 … m - 1 (index K - 1), over time-blocked folds.

    Each fold's residual is updated one component at a time, so the whole curve costs about as
    much as one correlation matrix per fold.
    """
    X = np.asarray(X, dtype=float)
    m = X.shape[1]
    top = m - 1
    if top < 1:
        return np.zeros(0)
    press = np.zeros(top)
    count = 0
    for start, stop, (mean, std, _, vectors) in models or fold_models(X, folds):
        Z = (X[start:stop] - mean) / std
        residual = Z.copy()
        diagonal = np.ones(m)
        scores = Z @ vectors[:, :top]
        for k in range(top):
            p = vectors[:, k]
            residual -= np.outer(scores[:, k], p)
            diagonal = diagonal - p * p
            # A variable the first K components explain completely cannot be predicted from the
            # others: its error is unbounded, so that K is not chosen.
            with np.errstate(divide="ignore", invalid="ignore"):
                errors = residual / diagonal
            value = float(np.sum(errors * errors))
            press[k] += value if np.isfinite(value) and (diagonal > 1e-12).all() else np.inf
        count += Z.size
    return press / max(count, 1)


def choose_by_press(press, tolerance=CV_TOLERANCE):
    """Smallest K whose PRESS lies within `tolerance` (a share) of the lowest PRESS."""
    press = np.asarray(press, dtype=float)
    if press.size == 0 or not np.isfinite(press).any():
        return 1
    best = np.nanmin(press[np.isfinite(press)])
    return int(np.flatnonzero(press <= best * (1.0 + tolerance))[0] + 1)


def parallel_thresholds(n, m, draws=PARALLEL_DRAWS, quantile=PARALLEL_QUANTILE, seed=PARALLEL_SEED):
    """Per rank, the `quantile` of the correlation eigenvalues of n × m uncorrelated normal data."""
    rng = np.random.default_rng(seed)
    found = np.empty((draws, m))
    for d in range(draws):
        found[d] = np.sort(np.linalg.eigvalsh(np.corrcoef(rng.normal(size=(n, m)), rowvar=False)))[
            ::-1
        ]
    return np.quantile(found, quantile, axis=0)


def choose_by_parallel(eigenvalues, thresholds):
    """Number of leading eigenvalues above their random counterparts (at least 1)."""
    above = np.asarray(eigenvalues, float) > np.asarray(thresholds, float)
    k = int(np.argmin(above)) if not above.all() else len(above)
    return max(k, 1)


def choose(X, values, method="cv", variance=None, folds=FOLDS, models=None):
    """(K, method text, curve) for the standardised data's eigenvalues `values`.

    `curve` is a dict {"name", "values"} of what the choice looked at (PRESS per K, the random
    eigenvalues, or the cumulative share), for the record, the print-out and the scree plot.
    """
    m = len(values)
    if method == "variance":
        share = np.cumsum(np.clip(values, 0, None)) / np.clip(values, 0, None).sum()
        k = choose_by_variance(values, variance)
        return (
            k,
            f"the share of variance {variance:g}",
            {"name": "cumulative share of variance", "values": share.tolist()},
        )
    if m == 1:
        return 1, "a single variable", {"name": "none", "values": []}
    if method == "parallel":
        thresholds = parallel_thresholds(len(X), m)
        return (
            choose_by_parallel(values, thresholds),
            f"parallel analysis ({PARALLEL_DRAWS} draws, {PARALLEL_QUANTILE:.0%} quantile)",
            {"name": "eigenvalues of random data", "values": thresholds.tolist()},
        )
    if method != "cv":
        raise ValueError(f"K method must be one of {', '.join(METHODS)}, got {method!r}")
    press = press_curve(X, folds, models)
    k = choose_by_press(press)
    return (
        k,
        (
            f"element-wise cross-validation over {folds} time blocks, the smallest K within "
            f"{CV_TOLERANCE:.0%} of the lowest PRESS"
        ),
        {
            "name": "PRESS per value",
            "values": [float(v) if np.isfinite(v) else None for v in press],
        },
    )
