"""Run one monitoring request through `Kelvane.main` and summarise the result.

    python3 -m kelvane_tools.run request.json [--out result.json] [--plot chart.png [--log]]
        [--report report.json] [--xlsx report.xlsx] [--persistence 3] [--max-missing 0.25]
        [--record record.json] [--config config.py]

The deployment's `config` module comes from --config FILE, or from the import path (with
`python3 -m`, a config.py in the current directory; a console script does not look there). The
model record is looked up first, the way `main` chooses the lookup, and refused with one line
naming the member when it cannot be evaluated as meant, or when the request's points differ
from its `tags`; only then does `main` run. When `main` cannot use what the historian gives
(nulls, a point with fewer values than the others, fewer samples than the windows hold), the
history is fetched again through the module's own `get_history_value` point by point and
evaluated with its `pca`, the missing values left NaN (kelvane_tools.quality). The result
document is written as strict JSON: not-a-number and infinite values become null.

The result is then diagnosed (kelvane_tools.diagnosis): T² beside SPE, their 95 % and 99 %
limits (stored in the record, else those of --record, else computed from the record), alarm
episodes of --persistence consecutive samples, and for each episode the variables the
least-angle path of `Kelvane.Lars` corrects, with their magnitudes; samples with missing or
stale values are scored on the tags they have, or unscored past --max-missing, and the
stretches are reported apart from the episodes. --report writes it as
strict JSON (- for standard output, the printed summary then going to standard error),
--xlsx as a workbook, --plot as a chart. Two outputs that are one file, or an output that is
an input, are refused before any work. Exit status: 0 done, 1 the module failed, 2 the input
(request, record, options, config) was refused, 130 interrupted; each failure is one line that
names the service, setting or member at fault.
"""

import argparse
import contextlib
import json
import os
import re
import sys
from urllib.parse import parse_qsl, urlsplit


from . import cli, diagnosis, missing, quality
from .diagnosis import to_json
from .diagnosis.summary import (  # noqa: F401  (the summary's names, where run had them)
    TOP_ERRORS,
    _finite,
    _mean,
    _r,
    format_summary,
    summarize,
)

load_config = cli.config_module  # the deployment config module defined by a file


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


def fallback_limits(record):
    """(limits, source) of a --record file, or None when it holds no usable limits."""
    table = diagnosis.stored_limits(_model_object(record))
    return None if table is None else (table, "from --record")


class _Counter:
    """Reports each historian exchange on a terminal, as a response hook of requests' sessions.

    Kelvane's client bounds an exchange only when it calls requests.get itself, so the count
    rides on the sessions that requests.get makes instead of replacing the function.
    """

    def __init__(self, total, stream):
        self._total, self._stream, self._done = total, stream, 0

    def __call__(self, response, *args, **kwargs):
        self._done += 1
        query = dict(parse_qsl(urlsplit(response.url or "").query))
        self._stream.write(
            f"\rhistorian {self._done}/{self._total} {query.get('ItemName', '')}\033[K"
        )
        self._stream.flush()
        return response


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
    import requests.sessions

    plain = requests.sessions.default_hooks
    counter = _Counter(total, stream)

    def hooks():
        table = plain()
        table["response"].append(counter)
        return table

    requests.sessions.default_hooks = hooks
    try:
        yield
    finally:
        requests.sessions.default_hooks = plain
        stream.write("\n")


def run_request(kelvane, request, stream=None):
    """`main(request)`, with a progress line on `stream` when it is a terminal."""
    with _progress(kelvane, request, stream or sys.stderr):
        return kelvane.main(request)


def tags_of(request, count):
    try:
        tags = request["Test_Data"]["points"].split(",")
    except (KeyError, AttributeError, TypeError):
        tags = []
    return tags if len(tags) == count else [f"variable {j}" for j in range(count)]


def _no_record(request):
    model_id = request.get("Model_id")
    version = request.get("version", "v-test")
    if version == "v-test":
        return (
            f"request: model {model_id!r} has no record in Model_CFG; store one with "
            f"'kelvane-modelstore load --model-id {model_id} RECORD.json'"
        )
    return (
        f"request: model {model_id!r} has no version {version!r} in model_version; store "
        f"it with 'kelvane-modelstore load --model-id {model_id} --version {version} "
        "RECORD.json'"
    )


def explained_record(kelvane, request):
    """fetch_record, with a missing Model_id, an id or version without a record and a stored
    text that is not JSON refused in words (RequestError, RecordError) instead of the
    lookup's bare KeyError, IndexError or JSON error."""
    try:
        return fetch_record(kelvane, request)
    except KeyError as e:
        if e.args != ("Model_id",):
            raise
        raise diagnosis.RequestError("request: Model_id missing") from None
    except IndexError:  # the lookup found no row
        raise diagnosis.RequestError(_no_record(request)) from None
    except json.JSONDecodeError as e:
        raise diagnosis.RecordError(
            f"model record of model {request.get('Model_id')!r} is not JSON: {e}"
        ) from None


def checked_record(kelvane, request, lookup=fetch_record):
    """The model record for `request`, refused (RecordError, RequestError) before any exchange."""
    record = lookup(kelvane, request)
    diagnosis.check_points(diagnosis.check_record(record), request)
    return record


def _write(text, path):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text + "\n")


def report(
    kelvane,
    request,
    out="result.json",
    plot=None,
    fallback=None,
    report_path=None,
    xlsx=None,
    persistence=diagnosis.PERSISTENCE,
    log=False,
    onset=diagnosis.ONSET,
    max_missing=missing.MAX_MISSING,
):
    """Check the record, run the request, write the result (out "-": stdout), diagnose it,
    write the report (report_path "-": stdout), workbook and chart asked for, and print the
    summary (on stderr when either document goes to stdout).

    Limits come from the stored record, else from the record `fallback`, else are computed.
    Returns the summary figures (with the report under "report").
    """
    record = checked_record(kelvane, request, explained_record)
    result = quality.evaluate(kelvane, request, record, main=lambda doc: run_request(kelvane, doc))
    text = to_json(result)
    if out == STDOUT:
        sys.stdout.write(text + "\n")
    else:
        _write(text, out)
    model = record["para"]["Model_info"]
    chosen = None if diagnosis.stored_limits(model) else fallback_limits(fallback)
    diag = diagnosis.diagnose(
        record, request, result, persistence, kelvane.Lars, chosen, onset, max_missing
    )
    if report_path == STDOUT:
        sys.stdout.write(to_json(diag.report) + "\n")
    elif report_path:
        _write(to_json(diag.report), report_path)
    if xlsx:
        diagnosis.write_xlsx(diag.report, xlsx)
    if plot:
        diagnosis.plot(
            diag,
            plot,
            log=log,
            title=f"model {request.get('Model_id')} "
            f"({request.get('version', 'v-test')}), from {result.get('time')}",
        )
    stream = sys.stderr if STDOUT in (out, report_path) else sys.stdout
    summary = summarize(request, result, diag)
    print(format_summary(summary), file=stream)
    wrote = [p for p in (out, report_path, xlsx, plot) if p and p != STDOUT]
    if wrote:
        print("wrote " + ", ".join(str(p) for p in wrote), file=stream)
    summary["report"] = diag.report
    return summary


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _persistence(text):
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError("must be a positive integer")
    return value


def share(text):
    """A --max-missing value: a share in [0, 1)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("must be a share between 0 and 1") from None
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError("must be a share from 0 up to (not including) 1")
    return value


def _read_input(path):
    try:
        return read_json(path)
    except OSError as e:
        raise cli.InputError(f"cannot read {path}: {e.strerror or e}") from None
    except ValueError as e:
        raise cli.InputError(f"{path} is not JSON: {e}") from None


SETTINGS = {
    "_EXA_IP": "the historian's host",
    "_SQL_IP": "the model store's host",
    "_PORT": "the model store's port",
    "_SQL_PWD": "the model store's password",
}


def _config_attribute(error):
    """One line for a missing deployment setting, or None for another AttributeError."""
    text = str(error)
    found = re.fullmatch(r"module 'config' has no attribute '(\w+)'", text)
    if found:
        name = found[1]
        meaning = f" ({SETTINGS[name]})" if name in SETTINGS else ""
        return (
            f"the deployment config has no {name}{meaning}; add it (see examples/config.example.py)"
        )
    if text.startswith("config."):
        return f"deployment config: {text}"
    return None


STDOUT = "-"


def _same_file(a, b):
    if os.path.realpath(a) == os.path.realpath(b):
        return True
    try:
        return os.path.samefile(a, b)  # hard links, and names a resolved path cannot tell apart
    except OSError:
        return False


def check_files(outputs, inputs):
    """Refuses (InputError) two outputs that are one file, or an output that is an input: the
    result would replace the request, or one output the other. `outputs` and `inputs` are
    (path or None, what) pairs; an output "-" is standard output."""
    outputs = [(path, what) for path, what in outputs if path is not None]
    for n, (path, what) in enumerate(outputs):
        for other, other_what in outputs[n + 1 :]:
            if path == STDOUT and other == STDOUT:
                raise cli.InputError(
                    f"{what} - and {other_what} - both write to standard "
                    "output; send one of them to a file"
                )
            if STDOUT not in (path, other) and _same_file(path, other):
                raise cli.InputError(
                    f"{what} {path} and {other_what} {other} are the same file; give each its own"
                )
        if path == STDOUT:
            continue
        for source, source_what in inputs:
            if source is not None and _same_file(path, source):
                raise cli.InputError(
                    f"{what} {path} would replace {source_what} {source}; give another file"
                )


def plot_format(path):
    """Refuses a --plot name whose extension matplotlib cannot draw, before any work."""
    if path is None:
        return
    if path == STDOUT:
        raise cli.InputError("--plot -: a chart cannot go to standard output; give a file name")
    extension = os.path.splitext(path)[1][1:].lower()
    if not extension:
        return  # matplotlib's default format, PNG
    from matplotlib.backend_bases import FigureCanvasBase

    known = set(FigureCanvasBase.get_supported_filetypes()) - {"pgf"}  # pgf needs a TeX system
    if extension not in known:
        raise cli.InputError(
            f"--plot {path}: cannot draw a .{extension} file; give a name "
            "ending in .png (or .svg, .pdf, .jpg)"
        )


def _run(args):
    for path, option in (
        (args.out, "--out"),
        (args.report, "--report"),
        (args.xlsx, "--xlsx"),
        (args.plot, "--plot"),
    ):
        cli.output_path(path, option)
    if args.xlsx == STDOUT:
        raise cli.InputError("--xlsx -: a workbook cannot go to standard output; give a file name")
    check_files(
        [
            (args.out, "--out"),
            (args.report, "--report"),
            (args.xlsx, "--xlsx"),
            (args.plot, "--plot"),
        ],
        [(args.request, "the request"), (args.record, "--record"), (args.config, "--config")],
    )
    plot_format(args.plot)
    request = _read_input(args.request)
    fallback = _read_input(args.record) if args.record else None
    if not isinstance(request, dict):
        raise cli.InputError(f"{args.request}: the request must be a JSON object")
    config = cli.load_config(args.config) if args.config else None
    try:
        with deployment(config) as kelvane:
            try:
                report(
                    kelvane,
                    request,
                    out=args.out,
                    plot=args.plot,
                    fallback=fallback,
                    report_path=args.report,
                    xlsx=args.xlsx,
                    persistence=args.persistence,
                    log=args.log,
                    onset=args.onset,
                    max_missing=args.max_missing,
                )
            except Exception as e:  # the module's failures are the caller's to read, not a crash
                raise explained(e, kelvane.config) from None
    except ModuleNotFoundError as e:
        if e.name != "config":
            raise
        raise cli.InputError(
            "no deployment config: put config.py on the import path or pass "
            "--config FILE (see examples/config.example.py)"
        ) from None


def explained(error, config):
    """The ToolError (InputError for a refused input) whose text says in one line what went
    wrong with a request: its record, a setting of `config`, a service, a file."""
    if isinstance(error, (diagnosis.RecordError, diagnosis.RequestError)):
        return cli.InputError(str(error))
    if isinstance(error, AttributeError):
        said = _config_attribute(error)
        return (
            cli.ToolError(f"{type(error).__name__}: {error}")
            if said is None
            else cli.InputError(said)
        )
    if isinstance(error, (TypeError, ValueError)) and str(error).startswith("config."):
        # the module names a setting of the wrong type or value: the deployment's input
        return cli.InputError(f"deployment config: {error}")
    said = cli.service_failure(error, config)
    if said is None and isinstance(error, OSError) and error.filename is not None:
        said = f"cannot write {error.filename}: {error.strerror or error}"
    return cli.ToolError(said or f"{type(error).__name__}: {error}")


def main(argv=None):
    parser = cli.parser(
        "run", "Run a monitoring request through Kelvane.main and diagnose the result."
    )
    parser.add_argument("request", help="request document (JSON)")
    parser.add_argument(
        "--out",
        default="result.json",
        help="where to write the result document (default result.json; - for stdout)",
    )
    parser.add_argument(
        "--report",
        help="write the diagnosis report (strict JSON) into this file (- for "
        "stdout; the summary then goes to stderr)",
    )
    parser.add_argument("--xlsx", help="write the diagnosis report as a workbook into this file")
    parser.add_argument(
        "--plot",
        help="draw SPE, T2 and the isolated corrections into this file (.png, .svg, .pdf, ...)",
    )
    parser.add_argument("--log", action="store_true", help="log scale for SPE and T2 in the chart")
    parser.add_argument(
        "--persistence",
        type=_persistence,
        default=diagnosis.PERSISTENCE,
        help="consecutive alarmed (normal) samples that start (end) an episode "
        f"(default {diagnosis.PERSISTENCE})",
    )
    parser.add_argument(
        "--onset",
        type=_persistence,
        default=diagnosis.ONSET,
        help="first SPE-alarmed samples of an episode that rank its isolated "
        f"variables (default {diagnosis.ONSET})",
    )
    parser.add_argument(
        "--max-missing",
        type=share,
        default=missing.MAX_MISSING,
        help="a sample missing more than this share of its variables is "
        f"unscored (default {missing.MAX_MISSING:g})",
    )
    parser.add_argument(
        "--record", help="model record (JSON) whose limits apply when the stored one has none"
    )
    parser.add_argument(
        "--config", help="deployment config file (default: `config` on the import path)"
    )
    args = parser.parse_args(argv)
    return cli.run_tool("run", lambda: _run(args))


if __name__ == "__main__":
    sys.exit(main())
