"""Run one monitoring request and diagnose the result.

    python3 -m kelvane_tools.run request.json [--out result.json] [--plot chart.png [--log]]
        [--report report.json] [--xlsx report.xlsx] [--persistence 3] [--max-missing 0.25]
        [--record record.json] [--config config.py]

The deployment's `config` module comes from --config FILE, or from the import path (with
`python3 -m`, a config.py in the current directory; a console script does not look there). The
model record is looked up once, the way `main` chooses the lookup, and refused with one line
naming the member when it cannot be evaluated as meant, or when the request's points differ
from its `tags`; only then is the history fetched, through the module's own
`get_history_value` one point and window at a time, and evaluated with its own `pca`: `main`'s
result document (kelvane_tools.pipeline). Where the historian's values cannot form a matrix
(nulls, a point with fewer values than the others, fewer samples than the windows hold), they
are placed in time, the missing values left NaN (kelvane_tools.quality). The result document
is written as strict JSON: not-a-number and infinite values become null.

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

import json
import os
import sys


from . import cli, diagnosis, options, pipeline
from .deployment import bound as deployment
from .deployment import load as load_config
from .diagnosis import to_json  # noqa: F401 (the tests' name for it)
from .failures import SETTINGS, explained  # noqa: F401 (the watcher's names for them)
from .pipeline import STDOUT, checked_record, explained_record, fetch_record  # noqa: F401
from .pipeline import report
from .request import Request
from .diagnosis.summary import (  # noqa: F401  (the summary's names, where run had them)
    TOP_ERRORS,
    _finite,
    _mean,
    _r,
    format_summary,
    summarize,
)


def run_request(kelvane, request, stream=None):
    """The result document of `request`, as `main` gives it, with a progress line on `stream`
    (default stderr) when it is a terminal."""
    progress = pipeline.progress_on(stream or sys.stderr, request)
    return pipeline.evaluate(kelvane, request, fetch_record(kelvane, request), progress)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def _read_input(path):
    try:
        return read_json(path)
    except OSError as e:
        raise cli.InputError(f"cannot read {path}: {e.strerror or e}") from None
    except ValueError as e:
        raise cli.InputError(f"{path} is not JSON: {e}") from None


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
    config = load_config(args.config) if args.config else None
    try:
        request = Request.parse(request)
    except diagnosis.RequestError as e:
        raise cli.InputError(str(e)) from None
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
    cli.add_diagnosis_options(parser)
    parser.add_argument(
        "--record", help="model record (JSON) whose limits apply when the stored one has none"
    )
    options.add_config(parser)
    args = parser.parse_args(argv)
    return cli.run_tool("run", lambda: _run(args))


if __name__ == "__main__":
    sys.exit(main())
