"""One request's road: record, result, diagnosis and summary, for every command.

The record is looked up once, through the module's own lookups chosen by `main`'s version
rule, and checked before any exchange. The result is then composed of the module's own steps,
`get_history_value` and `pca`, called as `main` calls them, so it is `main`'s result document
without `main` looking the record up a second time. With a progress line the history is
fetched one point and window at a time (the same exchanges in the same order), which the line
counts; when it then cannot form a matrix (nulls, a lagging point), the values already fetched
are placed in time by kelvane_tools.quality without fetching them again.
"""

import json
import sys
from dataclasses import dataclass

import numpy as np

from . import diagnosis, missing, quality
from .diagnosis.summary import format_summary, summarize
from .request import Request

STDOUT = "-"  # an output path that means standard output


def fetch_record(kelvane, request):
    """The model record `main` uses for `request`, looked up the way `main` chooses."""
    request = Request.parse(request)
    if request.current:
        return kelvane.get_model_by_ID(request.model_id)
    return kelvane.get_model_by_id_and_version(request.model_id, request.version)


def _no_record(request):
    model_id, version = request.model_id, request.version
    if request.current:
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
    """fetch_record, with an id or version without a record and a stored text that is not
    JSON refused in words (RequestError, RecordError) instead of the lookup's bare IndexError
    or JSON error."""
    request = Request.parse(request)
    try:
        return fetch_record(kelvane, request)
    except IndexError:  # the lookup found no row
        raise diagnosis.RequestError(_no_record(request)) from None
    except json.JSONDecodeError as e:
        raise diagnosis.RecordError(
            f"model record of model {request.model_id!r} is not JSON: {e}"
        ) from None


def checked_record(kelvane, request):
    """The model record for `request`, refused (RecordError, RequestError) before any exchange."""
    request = Request.parse(request)
    record = explained_record(kelvane, request)
    diagnosis.check_points(diagnosis.check_record(record), request.document)
    return record


def fallback_limits(record):
    """(limits, source) of a --record file, or None when it holds no usable limits."""
    try:
        model = record["para"]["Model_info"]
    except (KeyError, TypeError, IndexError):
        return None
    if not isinstance(model, dict):
        return None
    table = diagnosis.stored_limits(model)
    return None if table is None else (table, "from --record")


class Progress:
    """historian exchanges done / total on one updating line of a terminal."""

    def __init__(self, total, stream):
        self.total, self.stream, self.done = total, stream, 0

    def __call__(self, points, count=1, windows=1):
        self.done += count * windows
        shown = points.rsplit(",", 1)[-1]
        self.stream.write(f"\rhistorian {self.done}/{self.total} {shown}\033[K")
        self.stream.flush()

    def close(self):
        if self.done:
            self.stream.write("\n")
            self.stream.flush()


def progress_on(stream, request):
    """A Progress for `request` on `stream` when it is a terminal, else None."""
    if stream is None or not (hasattr(stream, "isatty") and stream.isatty()):
        return None
    return Progress(Request.parse(request).exchanges, stream)


class _Exchanges:
    """Kelvane as the evaluation sees it: its historian client called one point and window at
    a time, each reply kept for the rest of the evaluation, so that the per-point road of
    kelvane_tools.quality places what was fetched instead of fetching it again."""

    def __init__(self, kelvane, request, model, progress):
        self._kelvane, self._request, self._model = kelvane, request, model
        self._progress = progress
        self._replies = {}
        self.evaluated = None  # (result, samples) of the last main

    def __getattr__(self, name):
        return getattr(self._kelvane, name)

    def get_history_value(self, points, time, interval):
        key = (points, time, interval)
        if key not in self._replies:
            reply = self._kelvane.get_history_value(points, time, interval)
            if self._progress is not None:
                self._progress(points, points.count(",") + 1, time.count(";") + 1)
            self._replies[key] = reply
        return self._replies[key]

    def main(self, document):
        """`main`'s result document for the checked request, with the record already found."""
        request = self._request
        if self._progress is None:
            data = self._kelvane.get_history_value(
                ",".join(request.points), request.time, request.interval
            )
        else:
            data = self._by_exchange()
        result = self._kelvane.pca(self._model, data)
        result["time"] = request.start
        self.evaluated = (result, data)
        return result

    def _by_exchange(self):
        """The sample matrix `get_history_value` gives for the request's points and windows,
        fetched one exchange at a time, in the module's order, so a progress line counts them."""
        request = self._request
        columns = []
        for point in request.points:
            pieces = []
            for piece in request.pieces:
                values = np.asarray(self.get_history_value(point, piece, request.interval))
                if values.ndim != 2 or values.shape[1] != 1:
                    raise diagnosis.RequestError(
                        f"the historian gave values of point {point!r} that are not numbers"
                    )
                pieces.append(values[:, 0])
            columns.append(np.concatenate(pieces))
        if len({len(c) for c in columns}) > 1:  # what the module's client says of the same replies
            said = ", ".join(f"{p!r}: {len(c)}" for p, c in zip(request.points, columns))
            raise ValueError(f"the points have different numbers of values ({said})")
        # The module's own layout: one row per point, transposed.
        return np.transpose(np.array(columns))


def evaluate(kelvane, request, record, progress=None):
    """The result document of `request` under `record`, as `main` gives it where it can."""
    return _evaluate(kelvane, request, record, progress)[0]


def _evaluate(kelvane, request, record, progress):
    """(result, samples): the result document and the sample matrix `pca` was given for it,
    or None where the per-point road made the matrix."""
    request = Request.parse(request)
    view = _Exchanges(kelvane, request, record["para"]["Model_info"], progress)
    try:
        result = quality.evaluate(view, request.document, record, main=view.main)
    finally:
        if progress is not None:
            progress.close()
    if view.evaluated is not None and view.evaluated[0] is result:
        samples = view.evaluated[1]
        if isinstance(samples, np.ndarray) and samples.ndim == 2:
            return result, samples
    return result, None


@dataclass
class Outcome:
    request: Request
    record: dict
    result: dict
    diagnosis: diagnosis.Diagnosis
    summary: dict


def monitor(
    kelvane,
    request,
    persistence=diagnosis.PERSISTENCE,
    onset=diagnosis.ONSET,
    max_missing=missing.MAX_MISSING,
    fallback=None,
    progress=None,
):
    """The Outcome of `request` (a document or a Request): its record, checked before any
    exchange, the result, the diagnosis and the summary figures. Limits come from the stored
    record, else from the record `fallback`, else are computed."""
    request = Request.parse(request)
    record = checked_record(kelvane, request)
    result, samples = _evaluate(kelvane, request, record, progress)
    model = record["para"]["Model_info"]
    chosen = None if diagnosis.stored_limits(model) else fallback_limits(fallback)
    diag = diagnosis.diagnose(
        record,
        request.document,
        result,
        persistence,
        kelvane.Lars,
        chosen,
        onset,
        max_missing,
        samples=samples,
    )
    return Outcome(request, record, result, diag, summarize(request.document, result, diag))


def _write(document, path):
    with open(path, "wb") as f:
        f.write(diagnosis.to_json_line(document))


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
    stream=None,
):
    """Run the request through the pipeline, write the result (out "-": stdout), the report
    (report_path "-": stdout), workbook and chart asked for, and print the summary (on stderr
    when either document goes to stdout).

    Limits come from the stored record, else from the record `fallback`, else are computed.
    Returns the summary figures (with the report under "report").
    """
    request = Request.parse(request)
    done = monitor(
        kelvane,
        request,
        persistence,
        onset,
        max_missing,
        fallback,
        progress_on(stream or sys.stderr, request),
    )
    if out == STDOUT:
        sys.stdout.write(diagnosis.to_json(done.result) + "\n")
    else:
        _write(done.result, out)
    diag = done.diagnosis
    if report_path == STDOUT:
        sys.stdout.write(diagnosis.to_json(diag.report) + "\n")
    elif report_path:
        _write(diag.report, report_path)
    if xlsx:
        diagnosis.write_xlsx(diag.report, xlsx)
    if plot:
        diagnosis.plot(diag, plot, log=log, title=request.title)
    stream = sys.stderr if STDOUT in (out, report_path) else sys.stdout
    summary = done.summary
    print(format_summary(summary), file=stream)
    wrote = [p for p in (out, report_path, xlsx, plot) if p and p != STDOUT]
    if wrote:
        print("wrote " + ", ".join(str(p) for p in wrote), file=stream)
    summary["report"] = diag.report
    return summary
