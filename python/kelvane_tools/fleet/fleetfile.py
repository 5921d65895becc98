"""The fleet file: a backfill of models over windows, or a list of request documents.

A backfill is cut into one request per model and window, each made when asked for, so a fleet
of a million windows holds no million documents; any key the fleet file does not know is
refused, since a misspelt optional key would otherwise be its default.
"""

import collections.abc
import datetime
import hashlib
import json

from ..constants import TIME_FORMAT

# A fleet file that cuts a year into seconds would fill the client's memory before any work.
MAX_TASKS = 1_000_000
# Windows and sampling periods up to about 31 years: beyond that the time arithmetic overflows.
MAX_WINDOW_S = 10**9
MODEL_KEYS = ("Model_id", "version", "points")
BACKFILL_KEYS = ("start", "end", "window_s", "interval")
TOP_LEVEL = 'a fleet file holds "requests", or "models" with "backfill"'


class FleetError(ValueError):
    """A fleet file, config or option that cannot be run; the message says which and why."""


def _time(text, what):
    if not isinstance(text, str):
        raise FleetError(f"backfill: {what} must be a time like '2021-01-13 12:52:40'")
    try:
        return datetime.datetime.strptime(text, TIME_FORMAT)
    except ValueError:
        raise FleetError(
            f"backfill: {what} {text!r} is not a time like '2021-01-13 12:52:40'"
        ) from None


def _whole(value, what, unit, largest):
    if not isinstance(value, int) or isinstance(value, bool) or not 1 <= value <= largest:
        raise FleetError(f"backfill: {what} must be a whole number of {unit} from 1 to {largest}")
    return value


def _known(found, allowed, where, hint):
    """Refuses keys outside `allowed`: a misspelt optional key would otherwise be its default."""
    unknown = [k for k in found if k not in allowed]
    if unknown:
        names = ", ".join(repr(k) for k in unknown[:5]) + (
            f" and {len(unknown) - 5} more" if len(unknown) > 5 else ""
        )
        raise FleetError(f"{where}: unknown key{'s' if len(unknown) > 1 else ''} {names}; {hint}")


class _Cut:
    """The windows of [first, last) of `step` each, the last one shorter, counted not listed."""

    def __init__(self, start, end, window_s):
        self.first, self.last = _time(start, "start"), _time(end, "end")
        if self.first >= self.last:
            raise FleetError("backfill: start must lie before end")
        self.step = datetime.timedelta(
            seconds=_whole(window_s, "window_s", "seconds", MAX_WINDOW_S)
        )
        self.count = -((self.first - self.last) // self.step)
        if self.count > MAX_TASKS:
            raise FleetError(
                f"backfill: {self.count} windows, more than the {MAX_TASKS} tasks a fleet may hold"
            )

    def __getitem__(self, n):
        # Offsets from the start, never a sum past the end, so no window reaches beyond year 9999.
        span = self.last - self.first
        lower = self.first + n * self.step
        upper = self.last if (n + 1) * self.step >= span else self.first + (n + 1) * self.step
        return f"{lower:{TIME_FORMAT}},{upper:{TIME_FORMAT}}"


def windows(start, end, window_s):
    """The time texts "start,end" of the windows cutting [start, end), the last one shorter."""
    cut = _Cut(start, end, window_s)
    return [cut[n] for n in range(cut.count)]


class Backfill(collections.abc.Sequence):
    """The request documents of a backfill, one per model and window, each made when asked for:
    a fleet of a million windows holds no million documents."""

    def __init__(self, models, cut, interval):
        self.models, self._cut, self.interval = models, cut, interval

    def __len__(self):
        return len(self.models) * self._cut.count

    def __getitem__(self, n):
        if isinstance(n, slice):
            return [self[i] for i in range(*n.indices(len(self)))]
        if n < 0:
            n += len(self)
        if not 0 <= n < len(self):
            raise IndexError("backfill task index out of range")
        entry = self.models[n // self._cut.count]
        request = {
            "Test_Data": {
                "points": entry["points"],
                "time": self._cut[n % self._cut.count],
                "interval": self.interval,
            },
            "Model_id": entry["Model_id"],
        }
        if "version" in entry:
            request["version"] = entry["version"]
        return request


def _model_entry(entry, n):
    if not isinstance(entry, dict):
        raise FleetError(f"models[{n}] must be an object")
    _known(entry, MODEL_KEYS, f"models[{n}]", f"a model takes {', '.join(MODEL_KEYS)}")
    if "Model_id" not in entry:
        raise FleetError(f"models[{n}]: Model_id missing")
    points = entry.get("points")
    if not isinstance(points, str) or not points:
        raise FleetError(f"models[{n}]: points must be the tags separated by ','")
    return entry


def requests_of(fleet):
    """The request documents of a fleet file's contents, in order (FleetError when refused): a
    list, or for a backfill a Backfill sequence."""
    if not isinstance(fleet, dict):
        raise FleetError("the fleet file must hold a JSON object")
    if "requests" in fleet:
        if "models" in fleet or "backfill" in fleet:
            raise FleetError(
                "the fleet file holds either requests or models with a backfill, not both"
            )
        _known(fleet, ("requests",), "the fleet file", TOP_LEVEL)
        found = fleet["requests"]
        if not isinstance(found, list) or not found:
            raise FleetError("requests must be a non-empty list of request documents")
        for n, request in enumerate(found):
            if not isinstance(request, dict):
                raise FleetError(f"requests[{n}] must be an object")
        if len(found) > MAX_TASKS:
            raise FleetError(
                f"{len(found)} requests, more than the {MAX_TASKS} tasks a fleet may hold"
            )
        return found
    models, backfill = fleet.get("models"), fleet.get("backfill")
    if not isinstance(models, list) or not models or not isinstance(backfill, dict):
        raise FleetError(
            'the fleet file needs "requests", or "models" (a non-empty list) '
            'with "backfill" (an object)'
        )
    _known(fleet, ("models", "backfill"), "the fleet file", TOP_LEVEL)
    models = [_model_entry(entry, n) for n, entry in enumerate(models)]
    _known(backfill, BACKFILL_KEYS, "backfill", f"a backfill takes {', '.join(BACKFILL_KEYS)}")
    for name in BACKFILL_KEYS:
        if name not in backfill:
            raise FleetError(f"backfill: {name} missing")
    interval = _whole(backfill["interval"], "interval", "milliseconds", MAX_WINDOW_S * 1000)
    found = Backfill(
        models, _Cut(backfill["start"], backfill["end"], backfill["window_s"]), interval
    )
    if len(found) > MAX_TASKS:
        raise FleetError(f"{len(found)} tasks, more than the {MAX_TASKS} a fleet may hold")
    return found


def task_key(request):
    """A stable name of a request: the same document gives the same key in every run."""
    text = json.dumps(request, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return hashlib.sha256(text.encode("utf-8")).hexdigest()[:20]
