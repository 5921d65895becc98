"""Train a PCA monitoring model and write it as a model record.

    python3 -m kelvane_tools.train --data NORMAL.csv --out record.json
        [--start T --end T] [--variance 0.85 | --k K] [--tags TAG ...] [--confidence 0.99]
        [--dropna] [--time-format F] [--sep ;] [--decimal ,] [--plot train.png]

The CSV holds one row per sampling instant: a time column (the first column, or one named
"time") and one numeric column per measurement point, headed by the point's tag, read by
kelvane_tools.csvread (--time-format, --sep, --decimal). A row with a gap in a used tag is
refused, or left out with --dropna. The record
is what the module's evaluation reads:

    {"para": {"Model_info": {"Train_X_mean", "Train_X_std", "featValue", "K",
                             "featVec", "selectVec", "tags", "samples", "limits",
                             "SPE_limit", ...}}}

Standard deviations use ddof=1 (the sample standard deviation), and the correlation matrix is
Z'Z / (n - 1) of the standardised training data Z, so its diagonal is exactly 1. Eigenvectors
are unit columns of `featVec` (row j = variable j), sorted by decreasing eigenvalue, each with
its largest-magnitude entry made positive so that training is reproducible. `tags`,
`samples` (the training sample count), `limits`, `SPE_limit`, `confidence` and
`explained_variance` are extra members the module ignores. `limits` holds the SPE and T² limits
at 95 % and 99 % ({"SPE": {"0.95": x, "0.99": y}, "T2": {...}}): the SPE's by the
Jackson-Mudholkar approximation from the discarded eigenvalues, T²'s by the F distribution for
K components and n samples. `SPE_limit` is the SPE limit at --confidence.

    --plot train.png draws the scree plot with the cumulative explained variance and K; the
    command prints how often the 99 % limits are exceeded on the training data itself.
"""
import json
import sys

import numpy as np

from . import cli, csvread
from .constants import TIME_FORMAT
# spe_limit and t2_limit stay reachable here: they are part of this tool's API.
from .diagnosis import compute_limits, spe_limit, t2_limit  # noqa: F401

DDOF = 1


def choose_k(eigenvalues, variance):
    """Smallest K whose leading eigenvalues explain at least `variance` of the total."""
    if not 0.0 < variance <= 1.0:
        raise ValueError(f"variance must lie in (0, 1], got {variance!r}")
    values = np.clip(np.asarray(eigenvalues, dtype=float), 0.0, None)
    share = np.cumsum(values) / values.sum()
    # The tolerance keeps a share that reaches the target up to rounding from needing one more.
    return int(min(np.searchsorted(share, variance - 1e-12) + 1, len(values)))


def train_array(X, tags=None, variance=0.85, k=None, confidence=0.99):
    """Model record (a dict ready for json.dumps) trained on the rows of X (n samples × m)."""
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

    mean = X.mean(axis=0)
    std = X.std(axis=0, ddof=DDOF)
    flat = [tags[j] for j in np.flatnonzero(std == 0.0)]
    if flat:
        raise ValueError("variables without spread cannot be standardised: " + ", ".join(flat))
    Z = (X - mean) / std
    corr = Z.T @ Z / (n - DDOF)
    corr = (corr + corr.T) / 2.0

    values, vectors = np.linalg.eigh(corr)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    lead = np.argmax(np.abs(vectors), axis=0)
    vectors = vectors * np.sign(vectors[lead, np.arange(m)])

    if k is None:
        k = choose_k(values, variance)
    else:
        k = int(k)
        if not 1 <= k <= m:
            raise ValueError(f"K must lie between 1 and {m}, got {k}")
    total = float(np.clip(values, 0.0, None).sum())
    explained = float(np.clip(values[:k], 0.0, None).sum() / total) if total > 0 else 1.0

    model = {
        "Train_X_mean": mean.tolist(),
        "Train_X_std": std.tolist(),
        "featValue": values.tolist(),
        "K": k,
        "featVec": vectors.tolist(),
        "selectVec": vectors[:, :k].tolist(),
        "tags": tags,
        "SPE_limit": spe_limit(values, k, confidence),
        "confidence": confidence,
        "explained_variance": explained,
        "samples": n,
        "limits": compute_limits(values, k, n),
    }
    return {"para": {"Model_info": model}}


def false_alarm_rates(record, X):
    """Share of the rows of X above each 99 % limit: {"SPE": r, "T2": r, "either": r}."""
    from . import diagnosis

    model = record["para"]["Model_info"]
    X = np.asarray(X, dtype=float)
    Z = (X - np.asarray(model["Train_X_mean"])) / np.asarray(model["Train_X_std"])
    on_spe, on_t2 = diagnosis.alarms(diagnosis.spe_of(model, Z), diagnosis.t2_of(model, Z),
                                     model["limits"])
    n = max(len(X), 1)
    return {"SPE": on_spe.sum() / n, "T2": on_t2.sum() / n, "either": (on_spe | on_t2).sum() / n}


def plot_scree(record, path):
    """Eigenvalues as bars, the cumulative explained variance as a line, the chosen K marked."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    model = record["para"]["Model_info"]
    values = np.clip(np.asarray(model["featValue"], dtype=float), 0.0, None)
    k, number = model["K"], np.arange(1, len(values) + 1)
    cumulative = np.cumsum(values) / values.sum() * 100.0
    fig, ax = plt.subplots(figsize=(9, 4.5), layout="constrained")
    ax.bar(number, values, color=["tab:blue" if i <= k else "tab:gray" for i in number],
           label="eigenvalue (retained in blue)")
    ax.set_xlabel("principal component")
    ax.set_ylabel("eigenvalue (standardised variance)")
    ax.set_xticks(number)
    ax.axvline(k + 0.5, color="tab:red", ls="--", lw=1.0)
    share = ax.twinx()
    share.plot(number, cumulative, color="tab:orange", marker="o", ms=3,
               label="cumulative explained variance")
    share.set_ylim(0, 105)
    share.set_ylabel("cumulative explained variance (%)")
    share.annotate(f"K = {k}: {cumulative[k - 1]:.1f} %", (k, cumulative[k - 1]),
                   xytext=(12, -18), textcoords="offset points", color="tab:red")
    handles = ax.get_legend_handles_labels()[0] + share.get_legend_handles_labels()[0]
    ax.legend(handles, [h.get_label() for h in handles], loc="center right")
    ax.set_title(f"scree plot: {len(values)} variables, {model['samples']} training samples")
    ax.grid(alpha=0.3, axis="y")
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


def training_rows(frame, tags=None, start=None, end=None, dropna=False):
    """The rows and columns of a time-indexed frame that training uses.

    Rows with a gap in any used tag are refused, or left out with dropna.
    """
    frame = period(frame, start, end)
    if tags is None:
        tags = list(frame.columns)
    missing = [t for t in tags if t not in frame.columns]
    if missing:
        raise ValueError("tags not in the training data: " + ", ".join(missing))
    frame = frame[list(tags)]
    gaps = frame.isna().to_numpy()
    if gaps.any():
        if dropna:
            return frame[~gaps.any(axis=1)]
        row, col = np.argwhere(gaps)[0]
        raise ValueError(f"the training data has gaps in {int(gaps.any(axis=1).sum())} of "
                         f"{len(frame)} rows, the first at {frame.index[row]} in {tags[col]}; "
                         "leave those rows out with --dropna")
    return frame


def train_frame(frame, tags=None, start=None, end=None, dropna=False, **options):
    """Model record trained on a time-indexed frame, limited to [start, end) when given."""
    rows = training_rows(frame, tags, start, end, dropna)
    return train_array(rows.to_numpy(dtype=float), tags=list(rows.columns), **options)


def write_record(record, path):
    with open(path, "w", encoding="utf-8") as f:
        json.dump(record, f)
        f.write("\n")


def _train(args):
    cli.output_path(args.out, "--out")
    cli.output_path(args.plot, "--plot")
    try:
        frame = read_samples(args.data, args.time_format, args.sep, args.decimal)
        rows = training_rows(frame, args.tags, args.start, args.end, args.dropna)
        record = train_array(rows.to_numpy(dtype=float), tags=list(rows.columns),
                             variance=args.variance, k=args.k, confidence=args.confidence)
    except OSError as e:
        raise cli.InputError(f"cannot read {args.data}: {e.strerror or e}") from None
    except ValueError as e:
        raise cli.InputError(str(e)) from None
    try:
        write_record(record, args.out)
    except OSError as e:
        raise cli.ToolError(f"cannot write {args.out}: {e.strerror or e}") from None
    model = record["para"]["Model_info"]
    limit = model["SPE_limit"]
    dropped = len(period(frame, args.start, args.end)) - len(rows)
    print(f"{model['samples']} samples of {len(model['tags'])} variables"
          + (f" ({dropped} rows with gaps left out)" if dropped else "")
          + f"; K = {model['K']} ({model['explained_variance']:.1%} of variance); SPE limit "
          + (f"{limit:.4g} at {args.confidence * 100:g} % confidence" if limit is not None
             else "none (no residual)")
          + f"; written to {args.out}")
    rates = false_alarm_rates(record, rows.to_numpy(dtype=float))
    print(f"on the training data the 99 % limits flag {rates['SPE']:.2%} of samples by SPE, "
          f"{rates['T2']:.2%} by T2, {rates['either']:.2%} by either (false alarms)")
    if args.plot:
        try:
            plot_scree(record, args.plot)
        except OSError as e:
            raise cli.ToolError(f"cannot write {args.plot}: {e.strerror or e}") from None
        print(f"wrote {args.plot}")


def main(argv=None):
    parser = cli.parser("train", "Train a PCA monitoring model record.")
    parser.add_argument("--data", required=True,
                        help="CSV of normal operation (time, then one column per tag)")
    parser.add_argument("--out", required=True, help="where to write the record (JSON)")
    parser.add_argument("--start", help=f"first instant to use ({TIME_FORMAT.replace('%', '%%')})")
    parser.add_argument("--end", help="instant to stop before")
    pick = parser.add_mutually_exclusive_group()
    pick.add_argument("--variance", type=float, default=0.85,
                      help="share of variance the retained components explain (default 0.85)")
    pick.add_argument("--k", type=int, help="number of retained components")
    parser.add_argument("--tags", nargs="+",
                        help="tags to use, in model order (default: all columns)")
    parser.add_argument("--confidence", type=float, default=0.99,
                        help="confidence of the SPE_limit member (default 0.99; the limits member "
                             "always holds 95 %% and 99 %%)")
    parser.add_argument("--dropna", action="store_true",
                        help="leave out rows with a gap (an empty cell) in a used tag")
    csvread.add_options(parser)
    parser.add_argument("--plot", metavar="PNG", help="draw the scree plot into this PNG file")
    args = parser.parse_args(argv)
    return cli.run_tool("train", lambda: _train(args))


if __name__ == "__main__":
    sys.exit(main())
