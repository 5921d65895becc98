"""Load time: `import Kelvane` against importing every package it binds eagerly.

Each round starts two fresh interpreters (interleaved) that time only the import statement.
Prints the ratio of the medians (eager / Kelvane); the target is at least 4.
"""

import os
import statistics
import subprocess
import sys
import tempfile

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))

KELVANE = "import Kelvane"
EAGER = (
    "import xlsxwriter, numpy, pandas, matplotlib.pyplot, scipy.stats, "
    "scipy.stats.distributions, json, sys, pymssql, requests, datetime, jenkspy, xlrd, "
    "time, config"
)


def timed(statement, path):
    code = (
        "import time as _t\n_s = _t.perf_counter()\n"
        + statement
        + "\nprint(_t.perf_counter() - _s)"
    )
    env = dict(
        os.environ,
        PYTHONPATH=os.pathsep.join([path, os.environ.get("PYTHONPATH", "")]),
        MPLBACKEND="Agg",
    )
    out = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    return float(out.stdout.strip())


def main():
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "config.py"), "w") as f:
            f.write("_EXA_IP = '127.0.0.1'\n")
        timed(EAGER, tmp)  # warm the file-system cache for both arms
        lazy, eager = [], []
        for _ in range(ROUNDS):
            lazy.append(timed(KELVANE, tmp))
            eager.append(timed(EAGER, tmp))
    ratio = statistics.median(eager) / statistics.median(lazy)
    print(
        f"import: eager packages / import Kelvane = {ratio:.1f}x "
        f"(median of {ROUNDS}; {statistics.median(lazy) * 1e3:.0f} ms vs "
        f"{statistics.median(eager) * 1e3:.0f} ms)"
    )


if __name__ == "__main__":
    main()
