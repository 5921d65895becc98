"""What the diagnosis derives from a model object alone, kept from one window to the next.

A fleet worker, the watcher and a month's run diagnose window after window of the same few
models; checking a record, converting its arrays and fitting its missing-value scorer each
time costs more than scoring a day of samples. Entries are found by the model object's content,
its pickle (exact types, floats by their bits), so a record changed in place or read again is
never taken for another; an object that cannot be pickled is derived afresh every time. The
arrays kept are read-only: they are shared.
"""

import collections
import pickle
import threading

from .. import missing
from .control_limits import limits
from .records import checked_arrays
from .statistics import ModelArrays

MAX_ENTRIES = 16
MAX_BYTES = 64 << 20  # images and arrays of every entry together


class Derived:
    """The checked arrays of one model object, its ModelArrays, limits and scorers."""

    def __init__(self, model):
        mean, std, values, vectors = checked_arrays(model)
        self.arrays = ModelArrays(model, (mean, std, values, vectors))
        # What a scorer reads, as the arrays the check made: the caller's lists may change.
        self._scored = {"featVec": vectors, "featValue": values, "K": int(model["K"])}
        self._model = model
        self._scorers = {}
        self._limits = None

    def scorer(self, max_missing):
        """The model's missing.Scorer for `max_missing`, made on first use."""
        found = self._scorers.get(max_missing)
        if found is None:
            found = missing.Scorer(self._scored, max_missing)
            if len(self._scorers) < 4:  # a caller sweeping max_missing keeps no more
                self._scorers[max_missing] = found
        return found

    def limits(self):
        """control_limits.limits of the model: (a table of its own, source)."""
        if self._limits is None:
            self._limits = limits(self._model)
        table, source = self._limits
        return {stat: dict(row) for stat, row in table.items()}, source

    def freeze(self):
        """Computes what is left to compute and makes every array read-only, for sharing;
        whatever the limits raise passes through, leaving the entry as it was."""
        self.limits()
        # The entry outlives this call; the caller's object may change after it.
        self._model = None
        arrays = self.arrays
        shared = [arrays.projector, arrays.complement, arrays.mean, arrays.std, arrays.P]
        shared += [arrays.values, self._scored["featVec"], self._scored["featValue"]]
        for value in shared:
            value.flags.writeable = False
        return self

    def size(self):
        m = self.arrays.m
        return 8 * m * m * 6


_entries: "collections.OrderedDict[bytes, Derived]" = collections.OrderedDict()
_held = [0]
_lock = threading.Lock()


def derived(model):
    """The Derived of a model object, else RecordError naming the member (as checked_arrays)."""
    try:
        key = pickle.dumps(model, protocol=4)
    except Exception:  # whatever cannot be pickled has nothing to be found by
        return Derived(model)
    with _lock:
        found = _entries.get(key)
        if found is not None:
            _entries.move_to_end(key)
            return found
    made = Derived(model)
    cost = len(key) + made.size()
    if cost > MAX_BYTES // 4:
        return made
    try:
        made.freeze()
    except Exception:  # the diagnosis meets it again, where it asks for the limits
        return made
    with _lock:
        if key not in _entries:
            _entries[key] = made
            _held[0] += cost
        while len(_entries) > MAX_ENTRIES or _held[0] > MAX_BYTES:
            old_key, old = _entries.popitem(last=False)
            _held[0] -= len(old_key) + old.size()
    return made


def forget():
    """Empties the store (tests, or a host that wants the memory back)."""
    with _lock:
        _entries.clear()
        _held[0] = 0
