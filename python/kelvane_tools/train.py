"""Train a PCA monitoring model and write it as a model record.

    python3 -m kelvane_tools.train --data NORMAL.csv --out record.json
        [--start T --end T] [--k-method cv|parallel | --variance 0.85 | --k K] [--folds 5]
        [--validate START,END] [--theoretical] [--max-false-alarms 0.05] [--keep]
        [--lags L] [--tags TAG ...] [--confidence 0.99] [--dropna] [--time-format F]
        [--sep ;] [--decimal ,] [--names NAMES.csv] [--plot train.png]

The CSV holds one row per sampling instant: a time column (the first column, or one named
"time") and one numeric column per measurement point, headed by the point's tag, read by
kelvane_tools.csvread (--time-format, --sep, --decimal). A row with a gap in a used tag is
refused, or left out with --dropna. A matrix with fewer than SAMPLES_PER_VARIABLE rows per
column is refused as looking transposed. The record is what the module's evaluation reads:

    {"para": {"Model_info": {"Train_X_mean", "Train_X_std", "featValue", "K",
                             "featVec", "selectVec", "tags", "lags", "samples", "limits",
                             "limits_theoretical", "limits_calibrated", "limits_method",
                             "K_method", "K_curve", "SPE_limit", "longest_run",
                             "sampling_s", ["names",] ...}}}

Standard deviations use ddof=1 (the sample standard deviation), and the correlation matrix is
Z'Z / (n - 1) of the standardised training data Z, so its diagonal is exactly 1. Eigenvectors
are unit columns of `featVec` (row j = variable j), sorted by decreasing eigenvalue, each with
its largest-magnitude entry made positive so that training is reproducible. Members beyond the
six the module reads are ignored by it.

K is chosen by element-wise cross-validation over --folds time blocks (default), parallel
analysis (--k-method parallel), a share of variance (--variance) or given (--k); `K_method`
says how and `K_curve` holds the curve the choice looked at (kelvane_tools.components).

Limits ({"SPE": {"0.95": x, "0.99": y}, "T2": {...}}) come in two sets. `limits_theoretical`:
the SPE's by Jackson-Mudholkar from the discarded eigenvalues (Box's g·χ²_h where that is
undefined), T²'s by the F distribution for K components and n samples. `limits_calibrated`:
empirical quantiles of out-of-sample statistics, from time-blocked cross-validation and from
the --validate period, with the 99 % limits raised to hold false episodes to one per 48 h
(kelvane_tools.limits). `limits` is the set the alarms use: the calibrated one, unless
--theoretical or too few out-of-sample values; `limits_method` says which and how. A model
whose 99 % limits flag more than --max-false-alarms of its out-of-sample values is refused
unless --keep. `SPE_limit` is the used SPE limit at --confidence.

`longest_run` holds, per tag, the most consecutive samples it held one value for; a longer
hold at run time is stale (`sampling_s` is the training period those samples have). --names
CSV (columns tag, description, unit) stores `names`, which the summary, chart and workbook
show beside each tag.

--lags L trains a dynamic model on each tag and its L previous rows (kelvane_tools.dynamic).
The command prints K with its curve, both limit sets with the share of the out-of-sample and
training values each flags, and --plot draws the scree plot with the curve that chose K.
"""

import dataclasses
import json
import sys

import numpy as np

from . import cli, components, csvread, dynamic, options, quality
from . import limits as calibration
from .constants import TIME_FORMAT

# spe_limit and t2_limit stay reachable here: they are part of this tool's API.
from .diagnosis import CONFIDENCES, compute_limits, spe_limit, spe_method, t2_limit  # noqa: F401

DDOF = components.DDOF
FOLDS = components.FOLDS
SAMPLES_PER_VARIABLE = 5  # fewer rows than this per column: the matrix looks transposed
MAX_FALSE_ALARMS = 0.05  # share of its own validation data a kept model may flag at 99 %
choose_k = components.choose_by_variance


@dataclasses.dataclass
class Training:
    """A trained record and the out-of-sample statistics that calibrated its limits.

    `calibration` maps "cross-validation" and/or "validation period" to (SPE, T², lengths of
    the contiguous stretches).
    """

    record: dict
    calibration: dict


def check_shape(n, m):
    """ValueError when n samples of m variables look like a matrix with a row per variable."""
    if n < SAMPLES_PER_VARIABLE * m:
        raise ValueError(
            f"the training data has {n} samples of {m} variables, fewer than "
            f"{SAMPLES_PER_VARIABLE} samples per variable: is the file transposed "
            "(it needs one row per instant and one column per tag)?"
        )


def train_model(
    X,
    tags=None,
    variance=None,
    k=None,
    confidence=0.99,
    k_method="cv",
    folds=FOLDS,
    validate=None,
    use="calibrated",
    lags=0,
    interval_s=None,
    names=None,
):
    """Training of a model on the rows of X (n samples × m, lagged already when `lags` > 0).

    K is `k`, else the smallest K for `variance` of the variance when given, else chosen by
    `k_method` ("cv" or "parallel", kelvane_tools.components). The limits are calibrated on
    the out-of-sample statistics of `folds` time blocks (0: none) and of the rows `validate`
    (optional, same columns), unless `use` is "theoretical" or fewer than
    limits.MIN_CALIBRATION values are out of sample. With the sampling period `interval_s`
    (seconds), the 99 % limits are raised to hold the out-of-sample episodes to
    limits.EPISODES_PER_48H per 48 hours. `names` ({tag: {"description", "unit"}}) are kept
    for the tags of the model. Each base tag's longest run of equal consecutive values goes into
    `longest_run` (samples of `sampling_s` = `interval_s` seconds): a longer one at run time is
    stale (kelvane_tools.quality).
    """
    X = np.asarray(X, dtype=float)
    if X.ndim != 2:
        raise ValueError(f"training data must be a 2-D matrix, got {X.ndim} dimension(s)")
    n, m = X.shape
    if m < 1:
        raise ValueError("training data has no variables")
    if n < 2:
        raise ValueError(f"training needs at least 2 samples, got {n}")
    tags = [str(t) for t in tags] if tags is not None else [f"x{j}" for j in range(m)]
    if len(tags) != m:
        raise ValueError(f"{len(tags)} tags given for {m} variables")
    if not np.isfinite(X).all():
        bad = [tags[j] for j in np.flatnonzero(~np.isfinite(X).all(axis=0))]
        raise ValueError("training data holds missing or non-finite values in: " + ", ".join(bad))
    check_shape(n, m)
    if not 0.0 < confidence < 1.0:
        raise ValueError(f"confidence must lie in (0, 1), got {confidence!r}")
    if use not in ("calibrated", "theoretical"):
        raise ValueError(f"limits must be calibrated or theoretical, got {use!r}")

    mean, std, values, vectors = components.decompose(X)
    flat = [tags[j] for j in np.flatnonzero(std == 0.0)]
    if flat:
        raise ValueError("variables without spread cannot be standardised: " + ", ".join(flat))

    models = components.fold_models(X, folds) if folds else []
    if k is not None:
        k = int(k)
        if not 1 <= k <= m:
            raise ValueError(f"K must lie between 1 and {m}, got {k}")
        how, curve = "the number given", None
    else:
        method = "variance" if variance is not None else k_method
        if method == "cv" and not models:
            method = "parallel"  # too few rows to leave blocks out
        k, how, curve = components.choose(X, values, method, variance, folds or FOLDS, models)
    total = float(np.clip(values, 0.0, None).sum())
    explained = float(np.clip(values[:k], 0.0, None).sum() / total) if total > 0 else 1.0
    residual = k < m and float(np.clip(values[k:], 0.0, None).sum()) > 0.0

    confidences = sorted(set(CONFIDENCES) | {confidence})
    theory = compute_limits(values, k, n)
    theory_at = compute_limits(values, k, n, confidences)
    found = {}
    if models:
        found["cross-validation"] = calibration.cross_validated(X, k, models=models)
    if validate is not None:
        V = np.asarray(validate, dtype=float)
        if V.ndim != 2 or V.shape[1] != m:
            raise ValueError(
                f"the validation data has {V.shape[-1] if V.ndim else 0} columns for {m} variables"
            )
        found["validation period"] = (
            *calibration.statistics(mean, std, values, vectors, k, V),
            [len(V)],
        )
    # The out-of-sample SPE and T² values.
    pooled_spe, pooled_t2 = (
        np.concatenate([v[i] for v in found.values()]) if found else np.zeros(0) for i in (0, 1)
    )
    runs = [r for v in found.values() for r in v[2]]
    info = {
        "theoretical_SPE": spe_method(values, k),
        "quantile": "empirical",
        "calibration": " and ".join(
            f"{name} over {folds} time blocks" if name == "cross-validation" else name
            for name in found
        )
        or None,
        "values": int(len(pooled_spe)),
    }
    calibrated = None
    if found and len(pooled_spe) >= calibration.MIN_CALIBRATION:
        calibrated_at = calibration.empirical(pooled_spe, pooled_t2, confidences, residual)
        if interval_s:
            calibrated_at, level = calibration.held_to_episodes(
                pooled_spe, pooled_t2, runs, calibrated_at, 48 * 3600 / interval_s
            )
            info["episodes"] = {
                "persistence": calibration.PERSISTENCE,
                "per_48h": calibration.EPISODES_PER_48H,
                "level": level,
                "interval_s": interval_s,
            }
        calibrated = {s: {c: calibrated_at[s][c] for c in theory[s]} for s in theory}
    if use == "calibrated" and calibrated is not None:
        info["used"], table, table_at = "calibrated", calibrated, calibrated_at
    else:
        info["used"], table, table_at = "theoretical", theory, theory_at
        if use == "calibrated":
            info["why"] = (
                f"{len(pooled_spe)} out-of-sample values, fewer than the "
                f"{calibration.MIN_CALIBRATION} a calibration needs"
                if found
                else "no out-of-sample values: no folds and no validation period"
            )

    model = {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": values.tolist(),
        "K": k,
        "featVec": vectors.tolist(),
        "selectVec": vectors[:, :k].tolist(),
        "tags": tags,
        "lags": int(lags),
        "SPE_limit": table_at["SPE"][f"{confidence:g}"],
        "confidence": confidence,
        "explained_variance": explained,
        "K_method": how,
        "K_curve": curve,
        "samples": n,
        "limits": table,
        "limits_theoretical": theory,
        "limits_calibrated": calibrated,
        "limits_method": info,
        "longest_run": quality.longest_runs(X[:, : m // (int(lags) + 1)]),
        "sampling_s": interval_s,
    }
    if names:
        base = tags[: m // (int(lags) + 1)]
        model["names"] = {
            t: {
                "description": str(names[t].get("description", "")),
                "unit": str(names[t].get("unit", "")),
            }
            for t in base
            if t in names
        }
    return Training({"para": {"Model_info": model}}, found)


def train_array(X, tags=None, variance=None, k=None, confidence=0.99, **options):
    """Model record (a dict ready for json.dumps) trained on the rows of X (n samples × m);
    the options are those of `train_model`."""
    return train_model(X, tags, variance, k, confidence, **options).record


def false_alarm_rates(record, X, table=None):
    """Share of the rows of X above each 99 % limit: {"SPE": r, "T2": r, "either": r}.

    `table` replaces the record's `limits` (the set its alarms use).
    """
    from . import diagnosis

    model = record["para"]["Model_info"]
    X = np.asarray(X, dtype=float)
    Z = (X - np.asarray(model["Train_X_mean"])) / np.asarray(model["Train_X_std"])
    on_spe, on_t2 = diagnosis.alarms(
        diagnosis.spe_of(model, Z), diagnosis.t2_of(model, Z), table or model["limits"]
    )
    n = max(len(X), 1)
    return {"SPE": on_spe.sum() / n, "T2": on_t2.sum() / n, "either": (on_spe | on_t2).sum() / n}


def limit_sets(model):
    """[(name, table)] of the limit sets of a model: the one its alarms use first."""
    used = (model.get("limits_method") or {}).get("used", "theoretical")
    sets = [(used, model["limits"])]
    for name in ("calibrated", "theoretical"):
        table = model.get(f"limits_{name}")
        if name != used and table:
            sets.append((name, table))
    return sets


def rate_lines(training, X):
    """The printed table: every limit set, and the share of each data set it flags."""
    from . import diagnosis

    model = training.record["para"]["Model_info"]
    Z = (np.asarray(X, float) - np.asarray(model["Train_X_mean"])) / np.asarray(
        model["Train_X_std"]
    )
    data = dict(training.calibration)
    data["training data"] = (diagnosis.spe_of(model, Z), diagnosis.t2_of(model, Z))
    keys = [(s, c) for s in ("SPE", "T2") for c in ("0.95", "0.99")]
    width = max(len(name) for name in data) + 8
    lines = [" " * (width + 2) + "".join(f"{s} {float(c) * 100:g} %".rjust(11) for s, c in keys)]
    for name, table in limit_sets(model):
        label = f"{name} limits" + (" (used)" if table is model["limits"] else "")
        lines.append(
            "  "
            + label.ljust(width)
            + "".join(
                ("none" if table[s][c] is None else f"{table[s][c]:.4g}").rjust(11) for s, c in keys
            )
        )
        for where, (spe, t2, *_) in data.items():
            found = calibration.rates(spe, t2, table)
            lines.append(
                "    flag "
                + where.ljust(width - 7)
                + "".join(f"{found[s][c]:.2%}".rjust(11) for s, c in keys)
            )
    return lines


def refusal(training, share):
    """The reason to refuse the model: its 99 % limits flag more than `share` of data it did
    not see; None when they hold."""
    model = training.record["para"]["Model_info"]
    for where, (spe, t2, *_) in training.calibration.items():
        found = calibration.rates(spe, t2, model["limits"])
        for stat in ("SPE", "T2"):
            rate = found[stat]["0.99"]
            if rate is not None and rate > share:
                return (
                    f"the {model['limits_method']['used']} 99 % limits flag {rate:.1%} of the "
                    f"{where} values by {stat}, more than {share:.0%}: the model does not "
                    "hold on normal operation it did not see; train on a period that spans "
                    "normal operation, or keep it anyway with --keep"
                )
    return None


SHORT_METHODS = {
    "PRESS per value": "element-wise cross-validation",
    "eigenvalues of random data": "parallel analysis",
    "cumulative share of variance": "the share of variance",
}


def plot_scree(record, path):
    """Eigenvalues as bars, the cumulative explained variance as a line, the chosen K marked;
    below, the curve that chose K (PRESS per K), or the random eigenvalues over the bars."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    model = record["para"]["Model_info"]
    values = np.clip(np.asarray(model["featValue"], dtype=float), 0.0, None)
    k, number = model["K"], np.arange(1, len(values) + 1)
    curve: dict = model.get("K_curve") or {}
    press = curve.get("name") == "PRESS per value" and curve.get("values")
    cumulative = np.cumsum(values) / values.sum() * 100.0
    fig, axes = plt.subplots(
        2 if press else 1,
        1,
        figsize=(9, 7.5 if press else 4.5),
        layout="constrained",
        squeeze=False,
    )
    ax = axes[0, 0]
    ax.bar(
        number,
        values,
        color=["tab:blue" if i <= k else "tab:gray" for i in number],
        label="eigenvalue (retained in blue)",
    )
    if curve.get("name") == "eigenvalues of random data":
        ax.plot(
            number,
            curve["values"],
            color="tab:green",
            marker=".",
            lw=1.0,
            label="95 % of random data's eigenvalue (parallel analysis)",
        )
    ax.set_xlabel("principal component")
    ax.set_ylabel("eigenvalue (standardised variance)")
    if len(values) <= 30:
        ax.set_xticks(number)
    ax.axvline(k + 0.5, color="tab:red", ls="--", lw=1.0)
    share = ax.twinx()
    share.plot(
        number,
        cumulative,
        color="tab:orange",
        marker="o",
        ms=3,
        label="cumulative explained variance",
    )
    share.set_ylim(0, 105)
    share.set_ylabel("cumulative explained variance (%)")
    share.annotate(
        f"K = {k}: {cumulative[k - 1]:.1f} %",
        (k, cumulative[k - 1]),
        xytext=(12, -18),
        textcoords="offset points",
        color="tab:red",
    )
    handles = ax.get_legend_handles_labels()[0] + share.get_legend_handles_labels()[0]
    ax.legend(handles, [h.get_label() for h in handles], loc="center right")
    lags = model.get("lags") or 0
    ax.set_title(
        f"scree plot: {len(values)} variables"
        + (f" ({len(values) // (lags + 1)} tags, {lags} lags)" if lags else "")
        + f", {model['samples']} training samples; K = {k} by "
        + SHORT_METHODS.get(curve.get("name", ""), "the number given"),
        fontsize=9,
    )
    ax.grid(alpha=0.3, axis="y")
    if press:
        ax = axes[1, 0]
        y = np.array([np.nan if v is None else v for v in press], dtype=float)
        x = np.arange(1, len(y) + 1)
        ax.plot(x, y, color="tab:purple", marker="o", ms=4, label="PRESS per value")
        if k <= len(y) and np.isfinite(y[k - 1]):
            ax.plot(
                [k],
                [y[k - 1]],
                marker="o",
                ms=10,
                mfc="none",
                mec="tab:red",
                mew=2,
                ls="none",
                label=f"chosen K = {k}",
            )
        ax.axvline(k + 0.5, color="tab:red", ls="--", lw=1.0)
        ax.set_yscale("log")
        ax.set_xlabel("retained components K")
        ax.set_ylabel("PRESS per value (log)")
        if len(y) <= 30:
            ax.set_xticks(x)
        ax.set_xlim(axes[0, 0].get_xlim())
        ax.set_title(
            "element-wise cross-validation over time blocks: each left-out value "
            "predicted from the other variables",
            fontsize=9,
        )
        ax.legend(loc="upper center")
        ax.grid(alpha=0.3)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def read_samples(path, time_format=TIME_FORMAT, sep=",", decimal="."):
    """The CSV as a frame indexed by time (sorted), one numeric column per tag, NaN at gaps."""
    return csvread.read_frame(path, time_format, sep, decimal).sort_index()


def period(frame, start=None, end=None):
    """The rows of a time-indexed frame in [start, end), either bound optional."""
    import pandas as pd

    if start is not None:
        frame = frame[frame.index >= pd.Timestamp(start)]
    if end is not None:
        frame = frame[frame.index < pd.Timestamp(end)]
    return frame


def training_rows(frame, tags=None, start=None, end=None, dropna=False, lags=0):
    """The rows and columns of a time-indexed frame that training uses, lagged `lags` times
    (kelvane_tools.dynamic).

    Rows with a gap in any used value are refused, or left out with dropna.
    """
    frame = period(frame, start, end)
    if tags is None:
        tags = list(frame.columns)
    missing = [t for t in tags if t not in frame.columns]
    if missing:
        raise ValueError("tags not in the training data: " + ", ".join(missing))
    if not isinstance(lags, int) or lags < 0:
        raise ValueError(f"lags must be a whole number of at least 0, got {lags!r}")
    frame = dynamic.lagged_frame(frame[list(tags)], lags)
    columns = list(frame.columns)
    gaps = frame.isna().to_numpy()
    if gaps.any():
        if dropna:
            return frame[~gaps.any(axis=1)]
        row, col = np.argwhere(gaps)[0]
        raise ValueError(
            f"the training data has gaps in {int(gaps.any(axis=1).sum())} of "
            f"{len(frame)} rows, the first at {frame.index[row]} in {columns[col]}; "
            "leave those rows out with --dropna"
        )
    return frame


def train_frame(
    frame, tags=None, start=None, end=None, dropna=False, lags=0, validate=None, **options
):
    """Model record trained on a time-indexed frame, limited to [start, end) when given.

    `validate`, a (start, end) pair, names a later normal period to calibrate the limits on.
    """
    return train_frame_model(frame, tags, start, end, dropna, lags, validate, **options).record


def train_frame_model(
    frame, tags=None, start=None, end=None, dropna=False, lags=0, validate=None, **options
):
    """The Training of `train_frame`."""
    rows = training_rows(frame, tags, start, end, dropna, lags)
    held = None
    if validate is not None:
        first, last = validate
        held = training_rows(frame, tags, first, last, dropna, lags).to_numpy(dtype=float)
        if not len(held):
            raise ValueError(f"the validation period {validate[0]} to {validate[1]} holds no rows")
    options.setdefault("interval_s", sampling_period(rows.index))
    return train_model(
        rows.to_numpy(dtype=float), tags=list(rows.columns), lags=lags, validate=held, **options
    )


def sampling_period(index):
    """The median step of a time index in seconds, None when it has fewer than two instants."""
    if len(index) < 2:
        return None
    step = float(np.median((index[1:] - index[:-1]).total_seconds()))
    return step if step > 0 else None


def write_record(record, path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f)
        f.write("\n")


def _validate_period(text):
    import argparse

    fields = text.split(",")
    if len(fields) != 2 or not all(f.strip() for f in fields):
        raise argparse.ArgumentTypeError("must be START,END (two instants)")
    return fields[0].strip(), fields[1].strip()


def _curve_line(model):
    curve = model.get("K_curve")
    if not curve or not curve.get("values"):
        return None
    shown = [
        ("-" if v is None else f"{v:.4g}") + ("*" if i + 1 == model["K"] else "")
        for i, v in enumerate(curve["values"][: max(12, model["K"] + 3)])
    ]
    more = " …" if len(curve["values"]) > len(shown) else ""
    return f"{curve['name']} for K = 1, 2, …: {' '.join(shown)}{more} (* the chosen K)"


def _train(args):
    cli.output_path(args.out, "--out")
    cli.output_path(args.plot, "--plot")
    options = dict(
        variance=args.variance,
        k=args.k,
        confidence=args.confidence,
        k_method=args.k_method,
        folds=args.folds,
        use="theoretical" if args.theoretical else "calibrated",
    )
    if args.names:
        try:
            options["names"] = quality.read_names(args.names)
        except OSError as e:
            raise cli.InputError(f"cannot read {args.names}: {e.strerror or e}") from None
        except ValueError as e:
            raise cli.InputError(str(e)) from None
    try:
        frame = read_samples(args.data, args.time_format, args.sep, args.decimal)
        rows = training_rows(frame, args.tags, args.start, args.end, args.dropna, args.lags)
        held = None
        if args.validate:
            first, last = args.validate
            held = training_rows(frame, args.tags, first, last, args.dropna, args.lags)
            if not len(held):
                raise ValueError(f"--validate {','.join(args.validate)} holds no rows of the data")
            held = held.to_numpy(dtype=float)
        training = train_model(
            rows.to_numpy(dtype=float),
            tags=list(rows.columns),
            lags=args.lags,
            validate=held,
            interval_s=sampling_period(rows.index),
            **options,
        )
    except OSError as e:
        raise cli.InputError(f"cannot read {args.data}: {e.strerror or e}") from None
    except ValueError as e:
        raise cli.InputError(str(e)) from None
    record = training.record
    model = record["para"]["Model_info"]
    refused = refusal(training, args.max_false_alarms)
    if refused and not args.keep:
        raise cli.InputError(refused)
    try:
        write_record(record, args.out)
    except OSError as e:
        raise cli.ToolError(f"cannot write {args.out}: {e.strerror or e}") from None
    limit = model["SPE_limit"]
    dropped = len(period(frame, args.start, args.end)) - args.lags - len(rows)
    print(
        f"{model['samples']} samples of {len(model['tags'])} variables"
        + (
            f" ({len(model['tags']) // (args.lags + 1)} tags with {args.lags} lags)"
            if args.lags
            else ""
        )
        + (f" ({dropped} rows with gaps left out)" if dropped > 0 else "")
        + f"; K = {model['K']} ({model['explained_variance']:.1%} of the variance) by "
        + f"{model['K_method']}; SPE limit "
        + (
            f"{limit:.4g} at {args.confidence * 100:g} % confidence"
            if limit is not None
            else "none (no residual)"
        )
        + f"; written to {args.out}"
    )
    curve = _curve_line(model)
    if curve:
        print(curve)
    info = model["limits_method"]
    print(
        f"limits used: {info['used']}"
        + (
            f", empirical quantiles of {info['values']} out-of-sample values from "
            f"{info['calibration']}"
            if info["used"] == "calibrated"
            else ""
        )
        + (f" ({info['why']})" if info.get("why") else "")
        + f"; theoretical SPE limit by {info['theoretical_SPE'] or 'none'}"
    )
    for line in rate_lines(training, rows.to_numpy(dtype=float)):
        print(line)
    rates = false_alarm_rates(record, rows.to_numpy(dtype=float))
    print(
        f"on the training data the 99 % limits flag {rates['SPE']:.2%} of samples by SPE, "
        f"{rates['T2']:.2%} by T2, {rates['either']:.2%} by either (false alarms)"
    )
    if refused:
        print(f"kept (--keep) although {refused.split(': the model')[0]}")
    if args.plot:
        try:
            plot_scree(record, args.plot)
        except OSError as e:
            raise cli.ToolError(f"cannot write {args.plot}: {e.strerror or e}") from None
        print(f"wrote {args.plot}")


def main(argv=None):
    parser = cli.parser("train", "Train a PCA monitoring model record.")
    parser.add_argument(
        "--data", required=True, help="CSV of normal operation (time, then one column per tag)"
    )
    parser.add_argument("--out", required=True, help="where to write the record (JSON)")
    parser.add_argument("--start", help=f"first instant to use ({TIME_FORMAT.replace('%', '%%')})")
    parser.add_argument("--end", help="instant to stop before")
    pick = parser.add_mutually_exclusive_group()
    pick.add_argument(
        "--k-method",
        choices=("cv", "parallel"),
        default="cv",
        help="how K is chosen: element-wise cross-validation over time blocks "
        "(cv, the default) or parallel analysis",
    )
    pick.add_argument(
        "--variance",
        type=float,
        help="K: the fewest components that explain this share of the variance",
    )
    pick.add_argument("--k", type=int, help="number of retained components")
    parser.add_argument(
        "--folds",
        type=int,
        default=FOLDS,
        help=f"time blocks of the cross-validation that chooses K and calibrates "
        f"the limits (default {FOLDS}; 0: none, K then by parallel "
        "analysis)",
    )
    parser.add_argument(
        "--validate",
        type=_validate_period,
        metavar="START,END",
        help="a normal period not trained on, to calibrate the limits on too",
    )
    parser.add_argument(
        "--theoretical",
        action="store_true",
        help="alarm on the theoretical limits (F and Jackson-Mudholkar/Box) "
        "instead of the calibrated ones",
    )
    parser.add_argument(
        "--max-false-alarms",
        type=options.open_share,
        default=MAX_FALSE_ALARMS,
        help="refuse a model whose 99 %% limits flag more than this share of "
        f"its validation data (default {MAX_FALSE_ALARMS:g})",
    )
    parser.add_argument(
        "--keep",
        action="store_true",
        help="write the model even when its limits flag too much of its validation data",
    )
    parser.add_argument(
        "--lags",
        type=int,
        default=0,
        help="dynamic model: each tag beside its LAGS previous samples (default 0)",
    )
    parser.add_argument(
        "--tags", nargs="+", help="tags to use, in model order (default: all columns)"
    )
    parser.add_argument(
        "--confidence",
        type=float,
        default=0.99,
        help="confidence of the SPE_limit member (default 0.99; the limits member "
        "always holds 95 %% and 99 %%)",
    )
    parser.add_argument(
        "--dropna",
        action="store_true",
        help="leave out rows with a gap (an empty cell) in a used tag",
    )
    csvread.add_options(parser)
    parser.add_argument(
        "--names",
        metavar="CSV",
        help="descriptions and units of the tags: a CSV with the columns tag, "
        "description, unit, kept in the record",
    )
    parser.add_argument("--plot", metavar="PNG", help="draw the scree plot into this PNG file")
    args = parser.parse_args(argv)
    if args.folds < 0 or args.folds == 1:
        parser.error("--folds must be 0 or at least 2")
    if args.lags < 0:
        parser.error("--lags must be 0 or more")
    return cli.run_tool("train", lambda: _train(args))


if __name__ == "__main__":
    sys.exit(main())
