"""One check that calls leave memory flat: Python objects, the process size, reference counts."""

import gc
import os
import sys
import tracemalloc

import numpy as np

# numpy before 1.20 dereferences a failed allocation whenever it frees an array once any array
# has lent its buffer: under an allocation-failure hook the process dies in numpy, not here.
NUMPY_FREES_WITHOUT_MEMORY = tuple(int(p) for p in np.__version__.split(".")[:2]) >= (1, 20)


def rss_bytes():
    """The process's resident size, or None where it says nothing or cannot be read."""
    # AddressSanitizer keeps freed blocks in quarantine, so the process size says nothing there.
    if "libasan" in os.environ.get("LD_PRELOAD", ""):
        return None
    try:
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
    except (OSError, ValueError, AttributeError):
        return None


def assert_flat(
    case, name, calls, python_bytes=None, process_bytes=None, shared=(), warmup=0, rounds=3
):
    """Call case() `warmup` times, then `calls` times more: over those, Python memory may grow by
    at most `python_bytes` and the process by at most `process_bytes` (each when given), and
    the reference counts of the `shared` objects not at all.

    The calls run in `rounds` equal rounds and the growth counted is the smallest round's, scaled
    to all calls: a leak grows in every round, while an interpreter cache that fills once (3.13
    allocates megabytes after some thousands of raised exceptions in a process) grows in one.
    """
    for _ in range(warmup):
        case()
    gc.collect()
    refs = [sys.getrefcount(o) for o in shared]
    per_round = max(1, calls // rounds)
    grown_py = grown_rss = None
    if python_bytes is not None:
        tracemalloc.start()
    try:
        for _ in range(rounds):
            base_py = tracemalloc.get_traced_memory()[0]
            base_rss = rss_bytes() if process_bytes is not None else None
            for _ in range(per_round):
                case()
            gc.collect()
            py = tracemalloc.get_traced_memory()[0] - base_py
            grown_py = py if grown_py is None else min(grown_py, py)
            if base_rss is not None:
                rss = rss_bytes() - base_rss
                grown_rss = rss if grown_rss is None else min(grown_rss, rss)
    finally:
        if python_bytes is not None:
            tracemalloc.stop()
    if python_bytes is not None:
        kept = grown_py * rounds
        assert kept < python_bytes, f"{name}: {kept} bytes of Python objects kept"
    if grown_rss is not None:
        grown = grown_rss * rounds
        assert grown < process_bytes, f"{name}: process grew by {grown} bytes"
    assert [sys.getrefcount(o) for o in shared] == refs, f"{name}: references kept"
