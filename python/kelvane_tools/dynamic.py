"""Dynamic models: each tag beside its L previous samples (lagged columns).

A model trained with `lags` L > 0 has m·(L + 1) variables. Its `tags` list the m base tags
first, in model order, then the same tags one sample earlier, and so on:

    TAG1, TAG2, ..., TAG1[t-1], TAG2[t-1], ..., TAG1[t-L], ..., TAGm[t-L]

and its `lags` member is L. Row t of the lagged matrix is (x_t, x_{t-1}, ..., x_{t-L}); the
first L samples of every window have no full history and are left out. A request to such a
model names the base tags only; `Kelvane.main` refuses it (its points do not match the
record's tags), so the tools fetch the base points with `get_history_value`, build the lagged
matrix per window and evaluate it with `Kelvane.pca`.
"""

import numpy as np


def lag_name(tag, lag):
    return tag if lag == 0 else f"{tag}[t-{lag}]"


def lagged_tags(tags, lags):
    """The tags of a model on `tags` with `lags` lags, in the record's order."""
    return [lag_name(tag, lag) for lag in range(lags + 1) for tag in tags]


def lagged(X, lags):
    """The lagged matrix of consecutive rows X (n × m): (n - lags) × m·(lags + 1)."""
    X = np.asarray(X, dtype=float)
    if lags == 0:
        return X
    n = len(X)
    if n <= lags:
        return np.empty((0, X.shape[1] * (lags + 1)))
    return np.hstack([X[lags - lag : n - lag] for lag in range(lags + 1)])


def lagged_frame(frame, lags):
    """A time-indexed frame with the lagged columns; the first `lags` rows left out.

    Rows are shifted, not times: the frame is taken to be sampled at a fixed period, and a gap
    in any lagged value makes a gap in the row.
    """
    import pandas as pd

    if lags == 0:
        return frame
    parts = [
        frame.shift(lag).rename(columns=lambda tag, lag=lag: lag_name(tag, lag))
        for lag in range(lags + 1)
    ]
    return pd.concat(parts, axis=1).iloc[lags:]


def lags_of(model):
    """The record's `lags` (0 for a static model or a record without the member)."""
    lags = model.get("lags", 0) if isinstance(model, dict) else 0
    return lags if isinstance(lags, int) and not isinstance(lags, bool) else 0


def base_tags(model):
    """The tags a request to the model names: the first m / (lags + 1) of its `tags`."""
    tags = model.get("tags")
    if tags is None:
        return None
    return tags[: len(tags) // (lags_of(model) + 1)]


def lag_runs(X, runs, lags):
    """The lagged rows of X cut into windows of `runs` samples, each lagged on its own."""
    pieces, offset = [], 0
    for length in runs:
        pieces.append(lagged(X[offset : offset + length], lags))
        offset += length
    if not pieces:
        return np.empty((0, X.shape[1] * (lags + 1)))
    return np.vstack(pieces)


def evaluate(kelvane, request, record):
    """The result document of `request` under a lagged `record`, as `main` would give it.

    The base points' history comes from the module's own `get_history_value`, the lagged
    matrix (the first `lags` samples of every window left out) goes through its own `pca`.
    """
    from . import diagnosis

    model = record["para"]["Model_info"]
    lags = lags_of(model)
    data = request["Test_Data"]
    text = data["time"]
    X = np.asarray(kelvane.get_history_value(data["points"], text, data["interval"]), float)
    if X.ndim != 2:
        X = X.reshape(-1, len(diagnosis.request_points(request)))
    runs = diagnosis.sample_times(request, len(X))
    matrix = lag_runs(X, [len(r) for r in runs], lags)
    if len(matrix) == 0:
        raise diagnosis.RequestError(
            f"request: no window holds more than the model's {lags} lags of samples"
        )
    result = kelvane.pca(model, np.ascontiguousarray(matrix))
    result["time"] = text[: text.index(",")]
    return result
