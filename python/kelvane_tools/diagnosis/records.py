"""Checks of a model record and of a request against it, shared by the diagnosis and by
`kelvane-modelstore load`, which refuses a record the evaluation would misread."""

import math

import numpy as np

from .. import dynamic

MODEL_MEMBERS = ("Train_X_mean", "Train_X_std", "featValue", "K", "featVec", "selectVec")


class RecordError(ValueError):
    """A model record that cannot be evaluated as meant; the message names the member."""


class RequestError(ValueError):
    """A request that does not fit its model record, or whose samples cannot be placed in time."""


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


def _model_object(record):
    if not isinstance(record, dict) or "para" not in record:
        raise RecordError("model record: member para missing")
    if not isinstance(record["para"], dict) or "Model_info" not in record["para"]:
        raise RecordError("model record: member Model_info missing")
    return record["para"]["Model_info"]


def check_record(record):
    """The model object of `record` when it can be evaluated as meant, else RecordError."""
    return check_model(_model_object(record))


def model_object(record):
    """The model object of a record (RecordError where it has none), or the model object."""
    return _model_object(record) if isinstance(record, dict) and "para" in record else record


def checked(record):
    """(model object, its arrays as `checked_arrays` gives them) of a record or of a model
    object, else RecordError."""
    model = model_object(record)
    return model, checked_arrays(model)


def check_model(model):
    """`model` when it can be evaluated as meant, else RecordError naming the member.

    Checks every member the evaluation reads (see `checked_arrays`).
    """
    checked_arrays(model)
    return model


def checked_arrays(model):
    """(mean, std, featValue, featVec) of `model` as float arrays when it can be evaluated as
    meant, else RecordError naming the member.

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
    return mean, std, values, loadings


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


def model_of(record):
    """The model object of a record, or the model object itself."""
    if isinstance(record, dict) and "para" in record:
        return record["para"]["Model_info"]
    return record
