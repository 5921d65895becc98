"""A historian that replays a recording as if it were happening now, `speed` times as fast.

A ReplayClock runs from the moment it is made: it starts at `start` (epoch seconds, "now" by
default) and advances `speed` seconds per second. ReplayHistorian serves the recording shifted so
that its instant `recording_start` falls on the clock's start, and holds back every sample newer
than the clock: a watcher given the same clock sees data arrive as a plant's would.
"""

import time

from ..historian import HistorianServer, parse_time


class ReplayClock:
    def __init__(self, speed=1.0, start=None):
        if not speed > 0:
            raise ValueError(f"speed must be positive, got {speed!r}")
        self.speed = float(speed)
        self.start = int(time.time()) // 60 * 60 if start is None else int(start)
        self._began = time.monotonic()

    def __call__(self):
        """The replay's now, in whole epoch seconds."""
        return int(self.start + (time.monotonic() - self._began) * self.speed)


class _ShiftedData:
    """A recording seen through the clock: times moved by `offset_ms`, nothing after now."""

    def __init__(self, data, offset_ms, clock):
        self._data, self._offset, self._clock = data, offset_ms, clock
        self.columns = data.columns

    def _upto(self, end_ms):
        return min(end_ms, self._clock() * 1000 + 1) - self._offset

    def sample(self, tag, start_ms, end_ms, period_ms, gaps="hold"):
        rows = self._data.sample(tag, start_ms - self._offset, self._upto(end_ms), period_ms, gaps)
        return [[t + self._offset, v] for t, v in rows]

    def count(self, start_ms, end_ms, period_ms):
        return self._data.count(start_ms - self._offset, self._upto(end_ms), period_ms)


class ReplayHistorian(HistorianServer):
    """HistorianServer on a recording replayed by `clock` from `recording_start`
    ("YYYY-MM-DD HH:MM:SS"); every other argument as HistorianServer's."""

    def __init__(self, clock, recording_start, data_path=None, **kwargs):
        super().__init__(data_path, **kwargs)
        self.clock = clock
        offset_ms = clock.start * 1000 - parse_time(recording_start)
        self.data = _ShiftedData(self.data, offset_ms, clock)
