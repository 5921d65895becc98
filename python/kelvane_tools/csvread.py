"""The one reader of recorded plant data in CSV, for training and for the historian server.

A file holds one row per sampling instant: a time column (the one headed "time", else the
first) and one column per measurement point, headed by its tag. Tags must be distinct. An
empty cell (or NA, N/A, NaN, nan, null) is a gap: the point has no value at that instant; so
are the missing last fields of a short line. Blank lines are skipped.
Numbers are read exactly as Python's float() reads them, so a file reads the same everywhere.
Times carry no zone and are read as UTC; a format with a zone (%z, ISO8601 with an offset)
is converted to UTC. Messages name the file, its line and the column.
"""

import datetime as _dt
import os
import re
import warnings

import numpy as np

from .constants import TIME_FORMAT

GAPS = frozenset({"", "NA", "N/A", "NaN", "nan", "null"})
# pandas' own name for "any ISO 8601 form", passed through as the --time-format value.
ISO8601 = "ISO8601"


class CsvError(ValueError):
    """A recording that cannot be read as it stands; the text says where and why."""


def example_time(time_format):
    if time_format == ISO8601:
        return "2021-01-13T12:52:40"
    try:
        return _dt.datetime(2021, 1, 13, 12, 52, 40).strftime(time_format)
    except ValueError:
        return time_format


def _header(path, sep):
    import pandas as pd

    try:
        head = pd.read_csv(
            path, sep=sep, header=None, nrows=1, dtype=str, keep_default_na=False, engine="c"
        )
    except pd.errors.EmptyDataError:
        raise CsvError(
            f"{path}: empty file; need a header line: time, then one tag per column"
        ) from None
    names = [str(n) for n in head.iloc[0].tolist()]
    if len(names) < 2:
        hint = f" (is the separator {sep!r}? give it with --sep)" if len(names) == 1 else ""
        raise CsvError(f"{path}: line 1: need a time column and at least one tag column{hint}")
    empty = [j + 1 for j, n in enumerate(names) if not n.strip()]
    if empty:
        raise CsvError(f"{path}: line 1, column {empty[0]}: no tag in the header")
    seen, twice = set(), []
    for n in names:
        if n in seen and n not in twice:
            twice.append(n)
        seen.add(n)
    if twice:
        raise CsvError(
            f"{path}: line 1: tag {twice[0]!r} heads more than one column; "
            "each point needs its own column"
        )
    return names


def _times(path, texts, lines, time_format, name):
    import pandas as pd

    fmt = "ISO8601" if time_format == ISO8601 else time_format
    parsed = pd.to_datetime(pd.Series(texts), format=fmt, errors="coerce", utc=True)
    bad = np.flatnonzero(parsed.isna().to_numpy())
    if len(bad):
        i = bad[0]
        shown = texts[i]
        problem = (
            "no time"
            if not shown.strip()
            else f"{shown!r} is not a time like {example_time(time_format)!r} ({time_format})"
        )
        raise CsvError(
            f"{path}: line {lines[i]}, column {name!r}: {problem}; give the file's "
            "form with --time-format (strftime codes, or ISO8601)"
        )
    return parsed.dt.tz_localize(None).to_numpy(dtype="datetime64[ns]")


def _values(path, texts, lines, decimal, name):
    cells = np.asarray(texts, dtype=object)
    gap = np.fromiter((t.strip() in GAPS for t in cells), dtype=bool, count=len(cells))
    if decimal != ".":
        # A point beside another decimal mark is more likely a thousands mark than a fraction.
        cells = np.array(
            [None if "." in t else t.replace(decimal, ".") for t in cells], dtype=object
        )
    out = np.full(len(cells), np.nan)
    try:
        out[~gap] = cells[~gap].astype(float)
        if np.isfinite(out[~gap]).all():
            return out
    except (ValueError, TypeError):
        pass
    for i in np.flatnonzero(~gap):
        try:
            if np.isfinite(float(cells[i])):
                continue
        except (ValueError, TypeError):
            pass
        hint = (
            " (decimal commas? give --decimal , and a --sep other than ',')"
            if decimal == "." and "," in texts[i]
            else ""
        )
        raise CsvError(
            f"{path}: line {lines[i]}, column {name!r}: {texts[i]!r} is not a finite number{hint}"
        )
    return out


def read(path, time_format=TIME_FORMAT, sep=",", decimal="."):
    """(times, tags, values, lines) of a recording: times as datetime64[ns] (UTC) in file
    order, the tags in column order, values an (n, m) float array with NaN at the gaps, and
    each row's line in the file."""
    import pandas as pd

    path = os.fspath(path)
    if sep == decimal:
        raise CsvError(f"the separator and the decimal mark are both {sep!r}")
    names = _header(path, sep)
    try:
        with warnings.catch_warnings():
            # A first data line one field longer than the header would silently become an
            # index, or lose its last field: refused instead.
            warnings.simplefilter("error", pd.errors.ParserWarning)
            # Everything as text, blank lines kept, so that row i is line i + 2; only an empty
            # field (or a short line's missing ones) is "" here.
            raw = pd.read_csv(
                path,
                sep=sep,
                header=0,
                index_col=False,
                dtype=str,
                keep_default_na=False,
                skip_blank_lines=False,
                engine="c",
            )
    except pd.errors.ParserWarning:
        raise CsvError(
            f"{path}: the first data line has more fields than the header's {len(names)}"
        ) from None
    except pd.errors.ParserError as e:
        found = re.search(r"Expected (\d+) fields in line (\d+), saw (\d+)", str(e))
        text = (
            f"line {found[2]}: {found[3]} fields, expected {found[1]}" if found else str(e).strip()
        )
        raise CsvError(f"{path}: {text}; every line needs one field per column") from None
    except UnicodeDecodeError as e:
        raise CsvError(f"{path}: not UTF-8 text ({e.reason} at byte {e.start})") from None
    raw.columns = names
    lines = np.arange(2, len(raw) + 2)
    blank = (raw.apply(lambda column: column.str.strip()) == "").all(axis=1).to_numpy()
    raw, lines = raw[~blank], lines[~blank]
    time_name = "time" if "time" in names else names[0]
    tags = [n for n in names if n != time_name]
    times = _times(path, raw[time_name].tolist(), lines, time_format, time_name)
    values = np.empty((len(raw), len(tags)))
    for j, tag in enumerate(tags):
        values[:, j] = _values(path, raw[tag].tolist(), lines, decimal, tag)
    return times, tags, values, lines


def read_frame(path, time_format=TIME_FORMAT, sep=",", decimal="."):
    """The recording as a frame indexed by time (file order), one float column per tag."""
    import pandas as pd

    times, tags, values, _ = read(path, time_format, sep, decimal)
    return pd.DataFrame(values, index=pd.DatetimeIndex(times, name="time"), columns=tags)


def epoch_ms(times):
    """Epoch milliseconds (floored) of datetime64 values."""
    return times.astype("datetime64[ns]").astype(np.int64) // 1_000_000


def add_options(parser):
    """--time-format, --sep and --decimal of a command line that reads a recording."""
    parser.add_argument(
        "--time-format",
        default=TIME_FORMAT,
        metavar="FORMAT",
        help="form of the times: strftime codes, or ISO8601 (default "
        f"{TIME_FORMAT.replace('%', '%%')})",
    )
    parser.add_argument("--sep", default=",", help="field separator (default ,)")
    parser.add_argument("--decimal", default=".", help="decimal mark (default .)")
