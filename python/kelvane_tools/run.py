"""Run one monitoring request through `Kelvane.main` and summarise the result.

    python3 -m kelvane_tools.run request.json [--out result.json] [--plot spe.png]
        [--record record.json] [--config config.py]

The deployment's `config` module comes from the import path (a config.py in the current
directory works) or from --config FILE. The result document is written as strict JSON:
not-a-number and infinite values become null. The SPE control limit is the `SPE_limit` member
of the stored model record when it has one (looked up once more after `main`, the way `main`
chooses the lookup), otherwise that of --record; variables are ranked by mean absolute error
in units of the record's training standard deviations.
"""
import argparse
import contextlib
import datetime
import importlib.util
import json
import math
import sys

TIME_FORMAT = "%Y-%m-%d %H:%M:%S"
TOP_ERRORS = 5


def load_config(path):
    """The deployment config module defined by the file at `path`."""
    module_spec = importlib.util.spec_from_file_location("config", path)
    if module_spec is None:
        raise ImportError(f"cannot load a config module from {path}")
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module


@contextlib.contextmanager
def deployment(config=None):
    """Kelvane bound to `config` (a module or a file path) for the duration; None keeps its own."""
    if config is None:
        import Kelvane

        yield Kelvane
        return
    if isinstance(config, str):
        config = load_config(config)
    previous = sys.modules.get("config")
    sys.modules["config"] = config
    try:
        import Kelvane

        saved = Kelvane.config
        Kelvane.config = config
        try:
            yield Kelvane
        finally:
            Kelvane.config = saved
    finally:
        if previous is None:
            sys.modules.pop("config", None)
        else:
            sys.modules["config"] = previous


def fetch_record(kelvane, request):
    """The model record `main` uses for this request, looked up the way `main` chooses."""
    try:
        version = request["version"]
    except KeyError:
        version = "v-test"
    if version == "v-test":
        return kelvane.get_model_by_ID(request["Model_id"])
    return kelvane.get_model_by_id_and_version(request["Model_id"], version)


def _model_object(record):
    try:
        model = record["para"]["Model_info"]
    except (KeyError, TypeError, IndexError):
        return {}
    return model if isinstance(model, dict) else {}


def record_limit(record):
    limit = _model_object(record).get("SPE_limit")
    return float(limit) if isinstance(limit, (int, float)) else None


def record_std(record):
    std = _model_object(record).get("Train_X_std")
    return std if isinstance(std, list) else None


class _CountingRequests:
    """Stands in for the HTTP client to report each historian exchange on a terminal."""

    def __init__(self, real, total, stream):
        self._real, self._total, self._stream, self._done = real, total, stream, 0

    def get(self, *args, **kwargs):
        reply = self._real.get(*args, **kwargs)
        self._done += 1
        item = kwargs.get("params", {}).get("ItemName", "")
        self._stream.write(f"\rhistorian {self._done}/{self._total} {item}\033[K")
        self._stream.flush()
        return reply

    def __getattr__(self, name):
        return getattr(self._real, name)


@contextlib.contextmanager
def _progress(kelvane, request, stream):
    if not stream.isatty():
        yield
        return
    data = request.get("Test_Data", {})
    try:
        total = len(data["points"].split(",")) * len(data["time"].split(";"))
    except (KeyError, AttributeError, TypeError):
        total = "?"
    real = kelvane.requests
    kelvane.requests = _CountingRequests(real, total, stream)
    try:
        yield
    finally:
        kelvane.requests = real
        stream.write("\n")


def run_request(kelvane, request, stream=None):
    """`main(request)`, with a progress line on `stream` when it is a terminal."""
    with _progress(kelvane, request, stream or sys.stderr):
        return kelvane.main(request)


def _finite(values):
    return [v for v in values if isinstance(v, (int, float)) and math.isfinite(v)]


def _mean(values):
    return sum(values) / len(values) if values else math.nan


def tags_of(request, count):
    try:
        tags = request["Test_Data"]["points"].split(",")
    except (KeyError, AttributeError, TypeError):
        tags = []
    return tags if len(tags) == count else [f"variable {j}" for j in range(count)]


def summarize(request, result, limit=None, std=None):
    """Figures of the summary as a dict.

    With the training standard deviations `std`, variables are ranked by their mean absolute
    error in those units, so that a sensor measured in large units does not win on units alone.
    """
    spe = result["SPE"]
    finite = _finite(spe)
    errors = result["errorData"]
    tags = tags_of(request, len(errors))
    if std is not None and len(std) != len(errors):
        std = None
    largest = []
    for j, (tag, series) in enumerate(zip(tags, errors)):
        mae = _mean([abs(v) for v in _finite(series)])
        entry = {"tag": tag, "mean_abs_error": mae}
        if std is not None:
            entry["in_std"] = mae / std[j] if std[j] else math.inf
        largest.append(entry)
    score = "in_std" if std is not None else "mean_abs_error"
    largest.sort(key=lambda e: -e[score] if math.isfinite(e[score]) else math.inf)
    summary = {
        "model": request.get("Model_id"),
        "version": request.get("version", "v-test"),
        "time": result.get("time"),
        "samples": len(spe),
        "variables": len(errors),
        "spe_mean": _mean(finite),
        "spe_max": max(finite) if finite else math.nan,
        "spe_non_finite": len(spe) - len(finite),
        "R": result.get("R"),
        "limit": limit,
        "above_limit": None if limit is None else sum(1 for v in finite if v > limit),
        "largest_errors": largest[:TOP_ERRORS],
    }
    return summary


def format_summary(s):
    lines = [f"model {s['model']} ({s['version']}), from {s['time']}: "
             f"{s['samples']} samples of {s['variables']} variables",
             f"SPE mean {s['spe_mean']:.4g}, max {s['spe_max']:.4g}"
             + (f" ({s['spe_non_finite']} not finite)" if s["spe_non_finite"] else "")]
    if s["limit"] is None:
        lines.append("SPE limit: none in the record")
    else:
        share = s["above_limit"] / s["samples"] if s["samples"] else 0.0
        lines.append(f"SPE limit {s['limit']:.4g}: {s['above_limit']} samples above ({share:.1%})")
    lines.append(f"R {s['R']}")
    if s["largest_errors"]:
        scaled = "in_std" in s["largest_errors"][0]
        lines.append("largest mean absolute errors" + (" (in training standard deviations):" if scaled else ":"))
        width = max(len(e["tag"]) for e in s["largest_errors"])
        for e in s["largest_errors"]:
            lines.append(f"  {e['tag']:<{width}}  " + (f"{e['in_std']:.3g} sd ({e['mean_abs_error']:.4g})"
                                                        if scaled else f"{e['mean_abs_error']:.4g}"))
    return "\n".join(lines)


def _strict(value):
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, dict):
        return {k: _strict(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_strict(v) for v in value]
    return value


def to_json(result):
    """The result document as strict JSON text (NaN and infinities as null)."""
    return json.dumps(_strict(result), allow_nan=False)


def sample_times(time_text, interval, count):
    """Instants of the samples when the windows and period account for exactly `count` of them.

    The historian samples each window from its start every `interval` milliseconds; whether the
    end is included is the historian's, so both readings are tried. None when neither fits.
    """
    try:
        windows = [piece.split(",") for piece in time_text.split(";")]
        spans = [(datetime.datetime.strptime(w[0], TIME_FORMAT),
                  datetime.datetime.strptime(w[1], TIME_FORMAT)) for w in windows]
        step = datetime.timedelta(milliseconds=float(interval))
    except (AttributeError, IndexError, ValueError, TypeError):
        return None
    if step <= datetime.timedelta(0):
        return None
    for with_end in (True, False):
        times = []
        for start, end in spans:
            steps = (end - start) // step
            if not with_end and start + steps * step == end:
                steps -= 1
            times += [start + i * step for i in range(steps + 1)] if end >= start else []
        if len(times) == count:
            return times
    return None


def plot_spe(request, result, limit, path):
    """SPE over time (or sample number when the instants are unknown) with the control limit."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    spe = [math.nan if v is None else v for v in result["SPE"]]
    data = request.get("Test_Data", {})
    times = sample_times(data.get("time"), data.get("interval"), len(spe))
    fig, ax = plt.subplots(figsize=(10, 4), layout="constrained")
    x = times if times is not None else range(len(spe))
    ax.plot(x, spe, lw=1.0, color="tab:blue", label="SPE")
    if limit is not None:
        ax.axhline(limit, color="tab:red", ls="--", lw=1.0, label=f"limit {limit:.3g}")
        above = [(xi, yi) for xi, yi in zip(x, spe) if yi > limit]
        if above:
            ax.scatter(*zip(*above), s=8, color="tab:red", zorder=3,
                       label=f"{len(above)} above limit")
    ax.set_xlabel("time" if times is not None else "sample")
    ax.set_ylabel("SPE (standardised units)")
    ax.set_title(f"model {request.get('Model_id')} ({request.get('version', 'v-test')}), "
                 f"from {result.get('time')}")
    if times is not None:
        fig.autofmt_xdate()
    ax.legend(loc="upper left")
    ax.grid(alpha=0.3)
    fig.savefig(path, dpi=100)
    plt.close(fig)


def report(kelvane, request, out="result.json", plot=None, fallback=None):
    """Run the request, write the result (out "-": stdout) and the chart, print the summary.

    The limit and the training spreads come from the stored record, else from the record
    `fallback`. Returns the summary figures.
    """
    result = run_request(kelvane, request)
    record = fetch_record(kelvane, request)
    limit = record_limit(record)
    if limit is None:
        limit = record_limit(fallback)
    std = record_std(record) or record_std(fallback)
    text = to_json(result)
    if out == "-":
        sys.stdout.write(text + "\n")
    else:
        with open(out, "w", encoding="utf-8") as f:
            f.write(text + "\n")
    stream = sys.stderr if out == "-" else sys.stdout
    summary = summarize(request, result, limit, std)
    print(format_summary(summary), file=stream)
    if plot:
        plot_spe(request, result, limit, plot)
    wrote = [p for p in (None if out == "-" else out, plot) if p]
    if wrote:
        print("wrote " + ", ".join(str(p) for p in wrote), file=stream)
    return summary


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m kelvane_tools.run",
                                     description="Run a monitoring request through Kelvane.main.")
    parser.add_argument("request", help="request document (JSON)")
    parser.add_argument("--out", default="result.json",
                        help="where to write the result document (default result.json; - for stdout)")
    parser.add_argument("--plot", help="draw the SPE series into this PNG file")
    parser.add_argument("--record", help="model record (JSON) whose SPE_limit applies when the stored one has none")
    parser.add_argument("--config", help="deployment config file (default: `config` on the import path)")
    args = parser.parse_args(argv)
    try:
        request = read_json(args.request)
        fallback = read_json(args.record) if args.record else None
    except (OSError, ValueError) as e:
        parser.exit(2, f"run: {e}\n")
    if not isinstance(request, dict):
        parser.exit(2, "run: the request must be a JSON object\n")
    try:
        with deployment(args.config) as kelvane:
            report(kelvane, request, out=args.out, plot=args.plot, fallback=fallback)
    except ModuleNotFoundError as e:
        if e.name != "config":
            raise
        parser.exit(2, "run: no deployment config: put config.py on the import path or pass "
                       "--config FILE (see examples/config.example.py)\n")
    except Exception as e:  # the module's failures are the caller's to read, not a crash of ours
        parser.exit(1, f"run: {type(e).__name__}: {e}\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
