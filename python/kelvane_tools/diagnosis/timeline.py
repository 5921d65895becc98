"""The instants a request samples, and alarm episodes along them."""

import datetime
import math
import re

import numpy as np

from ..constants import TIME_FORMAT
from .records import RequestError

PERSISTENCE = 3
_EPOCH = datetime.datetime(1970, 1, 1)
_MICROSECOND = datetime.timedelta(microseconds=1)


_CANONICAL = re.compile(r"(\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)", re.ASCII)


def _parse_time(text, what):
    try:
        stripped = text.strip()
        # The form the tools write, read without strptime's pattern machinery; strptime
        # takes every other spelling it accepts.
        canonical = _CANONICAL.fullmatch(stripped)
        if canonical:
            year, month, day, hour, minute, second = map(int, canonical.groups())
            return datetime.datetime(year, month, day, hour, minute, second)
        return datetime.datetime.strptime(stripped, TIME_FORMAT)
    except (AttributeError, ValueError):
        raise RequestError(
            f"request: {what} {text!r} is not a time like 2021-01-13 12:52:40"
        ) from None


def _windows(request):
    """([(start, end)], step) of the request's windows."""
    try:
        data = request["Test_Data"]
        text, interval = data["time"], data["interval"]
    except (KeyError, TypeError) as e:
        raise RequestError(f"request: Test_Data member {e} missing") from None
    if not isinstance(text, str):
        raise RequestError("request: Test_Data.time is not a text")
    try:
        step_ms = float(interval)
    except (TypeError, ValueError):
        raise RequestError(
            f"request: interval {interval!r} is not a number of milliseconds"
        ) from None
    if not (math.isfinite(step_ms) and step_ms > 0):
        raise RequestError(
            f"request: interval {interval!r} is not a positive number of milliseconds"
        )
    step = datetime.timedelta(milliseconds=step_ms)
    spans = []
    for w, piece in enumerate(text.split(";"), start=1):
        fields = piece.split(",")
        if len(fields) < 2:
            raise RequestError(f"request: window {w} ({piece!r}) has no ',' between start and end")
        start = _parse_time(fields[0], f"window {w} start")
        end = _parse_time(fields[1], f"window {w} end")
        if end <= start:
            raise RequestError(
                f"request: window {w} ends at or before its start, so it holds no samples"
            )
        spans.append((start, end))
    return spans, step


def _readings(request, count, drop):
    """(step, readings): each reading a list of (start, first, stop) per window, the window's
    instants being start + i·step for i in first … stop - 1; one reading, or both for "both"."""
    spans, step = _windows(request)
    readings = []
    for with_end in (False, True):
        runs = []
        for start, end in spans:
            steps = math.ceil((end - start) / step) if not with_end else (end - start) // step + 1
            runs.append((start, drop, max(drop, int(steps))))
        readings.append(runs)
        held = sum(stop - first for _, first, stop in runs)
        if count == "both" and with_end:
            return step, readings
        if count is None or held == count:
            return step, [runs]
    expected = sum(stop - first for _, first, stop in readings[0])
    if count == 0:
        raise RequestError("the historian gave no samples for the request's windows")
    raise RequestError(
        f"the historian gave {count} samples where the windows hold {expected}: "
        "a window without samples or missing data cannot be placed in time"
    )


def sample_times(request, count=None, drop=0):
    """The sampling instants of the request, one list per window (naive datetimes, UTC).

    With `count` (the number of samples the historian gave), the instants are those of the
    reading of window ends (excluded, else included) that accounts for exactly `count`
    samples; RequestError when none does, or when a window holds no instant at all (`count`
    "both": the two readings, ends excluded and included). `drop` leaves out the first
    instants of every window (those a lagged model has no history for).
    """
    step, readings = _readings(request, count, drop)
    lists = [
        [[start + i * step for i in range(first, stop)] for start, first, stop in runs]
        for runs in readings
    ]
    return lists if count == "both" else lists[0]


def sample_instants(request, count, drop=0):
    """(lengths, microseconds): `sample_times` as the windows' sample counts and one int64
    array of the instants in microseconds since 1970 (UTC), without a datetime per sample."""
    step, (runs,) = _readings(request, count, drop)
    step_us = step // _MICROSECOND
    pieces = [
        (start - _EPOCH) // _MICROSECOND + step_us * np.arange(first, stop, dtype=np.int64)
        for start, first, stop in runs
    ]
    lengths = [stop - first for _, first, stop in runs]
    return lengths, (np.concatenate(pieces) if pieces else np.empty(0, np.int64))


_YEARS = (np.datetime64("1000-01-01", "D").astype(np.int64), np.datetime64("9999-12-31", "D"))
# "HH:MM:SS" of every second of a day, as ASCII bytes, made on first use.
_CLOCK: list[np.ndarray] = []


def _clock():
    if not _CLOCK:
        second = np.arange(86400)
        letters = np.empty((86400, 8), dtype=np.uint8)
        letters[:, 2] = letters[:, 5] = ord(":")
        for column, value in ((0, second // 3600), (3, second // 60 % 60), (6, second % 60)):
            letters[:, column] = ord("0") + value // 10
            letters[:, column + 1] = ord("0") + value % 10
        _CLOCK.append(letters)
    return _CLOCK[0]


def stamps(microseconds):
    """TIME_FORMAT texts of instants in microseconds since 1970, as strftime writes them."""
    microseconds = np.asarray(microseconds, np.int64)
    if len(microseconds) <= 4:  # so few samples are not worth arrays
        return [(_EPOCH + v * _MICROSECOND).strftime(TIME_FORMAT) for v in microseconds.tolist()]
    day, second = np.divmod(np.floor_divide(microseconds, 1_000_000), 86400)
    first, last = int(day.min()), int(day.max())
    # strftime writes a year before 1000 with fewer digits; a span of centuries is no window.
    if first < _YEARS[0] or last > _YEARS[1].astype(np.int64) or last - first > 100_000:
        return [(_EPOCH + v * _MICROSECOND).strftime(TIME_FORMAT) for v in microseconds.tolist()]
    dates = np.datetime_as_string(np.arange(first, last + 1).astype("datetime64[D]")).astype("S10")
    # One ASCII line per instant, decoded and split at once: no string is made per piece.
    letters = np.empty((len(second), 20), dtype=np.uint8)
    dates = dates.view(np.uint8).reshape(len(dates), 10)
    letters[:, :10] = dates[0] if first == last else dates[day - first]
    letters[:, 10] = ord(" ")
    letters[:, 11:19] = _clock()[second]
    letters[:, 19] = ord("\n")
    return letters.tobytes().decode("ascii").split("\n")[:-1]


def datetimes(microseconds, lengths):
    """One list of datetimes per window from instants in microseconds since 1970."""
    out, offset = [], 0
    values = np.asarray(microseconds, np.int64).tolist()
    for length in lengths:
        out.append([_EPOCH + v * _MICROSECOND for v in values[offset : offset + length]])
        offset += length
    return out


def episodes(alarm, persistence=PERSISTENCE, runs=None, scored=None):
    """Episodes as (first, last) sample positions of their first and last alarmed sample.

    `alarm` is one boolean per sample; `runs` the lengths of the request's windows (an episode
    ends with its window). An episode starts with `persistence` consecutive alarmed samples
    and ends before `persistence` consecutive normal ones. Samples that `scored` marks False
    are neither: they are passed over, so an episode continues across them.
    """
    if not isinstance(persistence, int) or isinstance(persistence, bool) or persistence < 1:
        raise ValueError(f"persistence must be a positive integer, got {persistence!r}")
    alarm = np.asarray(alarm, dtype=bool)
    runs = [len(alarm)] if runs is None else list(runs)
    if sum(runs) != len(alarm):
        raise ValueError(f"windows of {sum(runs)} samples for {len(alarm)} alarms")
    # An episode needs `persistence` alarmed samples: a normal day has fewer.
    if np.count_nonzero(alarm) < persistence:
        return []
    # One window of scored samples, the usual case, needs neither the window cuts nor a
    # selection of samples.
    cut = len(runs) > 1
    everything = scored is None or bool(np.all(scored))
    at = np.arange(len(alarm)) if everything else np.flatnonzero(np.asarray(scored, bool))
    if len(at) == 0:
        return []
    # Runs of equal alarm state within a window, over the scored samples only.
    flags = alarm if everything else alarm[at]
    edges = flags[1:] != flags[:-1]
    if cut:
        window = np.repeat(np.arange(len(runs)), runs)[at]
        edges |= window[1:] != window[:-1]
    change = np.flatnonzero(edges) + 1
    first = np.concatenate([[0], change])
    last = np.concatenate([change - 1, [len(at) - 1]])
    state, length = flags[first], last - first + 1
    # An episode lives between two breaks: a window's start or persistence normal samples. It
    # starts at the first long enough alarmed run there and ends with the last alarmed sample.
    breaks = (~state & (length >= persistence))[:-1]
    if cut:
        breaks |= window[first[1:]] != window[first[:-1]]
    stretch = np.concatenate([[0], np.cumsum(breaks)])
    starting = np.flatnonzero(state & (length >= persistence))
    if len(starting) == 0:
        return []
    # The stretches are numbered in order, so the first run of each is where its number changes.
    numbers = stretch[starting]
    where = np.flatnonzero(np.concatenate([[True], numbers[1:] != numbers[:-1]]))
    opened = numbers[where]
    alarmed = np.flatnonzero(state)
    closing = alarmed[np.searchsorted(stretch[alarmed], opened, side="right") - 1]
    return list(zip(at[first[starting[where]]].tolist(), at[last[closing]].tolist()))
