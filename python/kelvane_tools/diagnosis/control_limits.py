"""Control limits of SPE and Hotelling's T²: from the record's stored set, else computed from its
eigenvalues, K and training sample count."""

import numpy as np

from .records import model_of

CONFIDENCES = (0.95, 0.99)
ALARM = 0.99
STATISTICS = ("SPE", "T2")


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
    out: dict = {}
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
    model = model_of(record)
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
