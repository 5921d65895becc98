"""Historian client speed: get_history_value against the plain Python loop, in one process.

1. Over HTTP, against the project's historian server on loopback (bundled plant data, 27
   points): one window of 288 samples, and seven windows of 288 samples. The plain loop makes
   the same requests.get calls (same headers, parameters and time limit, raise_for_status) with
   str.replace and json.loads. Target: module / plain <= 1.0.
2. The module's own work per exchange (repair, decode, extraction, assembly), with requests
   substituted by a function that returns prepared replies (the same for both arms), against the
   plain Python equivalent (str.replace, json.loads, a comprehension over the rows,
   numpy.array). Target: module / plain <= 0.5. Also for one large reply per point (8640 rows).

Arms alternate round by round; each figure is the ratio of the medians. Run it as
    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE python bench/bench_historian.py
with the extension and python/ on PYTHONPATH.
"""

import json
import os
import statistics
import sys
import time
import types

import numpy as np
import requests

try:
    import config  # noqa: F401  (a deployment's own, if there is one)
except ImportError:
    sys.modules["config"] = types.ModuleType("config")

import Kelvane
from kelvane_tools.historian import HistorianServer

ROUNDS = int(os.environ.get("BENCH_ROUNDS", "9"))
PATH = ":9000/exawebapi/exatime/GetSamplingValueArrayFloat"
HEADERS = {"Content-Type": "application/json;charset=utf-8"}
LIMIT = (10, 60)


def plain_loop(points, time_text, interval, get):
    url = "http://" + str(Kelvane.config._EXA_IP) + PATH
    value_array = []
    for item in points.split(","):
        value_group = []
        for time_piece in time_text.split(";"):
            fields = time_piece.split(",")
            para = {
                "ItemName": item,
                "StartingTime": fields[0],
                "TerminalTime": fields[1],
                "SamplingPeriod": interval,
            }
            response = get(url, headers=HEADERS, params=para, timeout=LIMIT)
            response.raise_for_status()
            content = response.text.replace('"[', "[").replace(']"', "]")
            value = json.loads(content)
            value_group.extend([row[1] for row in value])
        value_array.append(value_group)
    return np.transpose(np.array(value_array))


def windows(count):
    """`count` one-day windows starting 12 hours apart, from the start of the recording."""
    out = []
    for i in range(count):
        start = 10 * 24 + 12 * i
        a = f"2021-01-{start // 24:02d} {start % 24:02d}:00:00"
        b = f"2021-01-{start // 24 + 1:02d} {start % 24:02d}:00:00"
        out.append(f"{a},{b}")
    return ";".join(out)


def compare(label, exchanges, module_call, plain_call, rounds=ROUNDS):
    got, want = module_call(), plain_call()
    assert got.dtype == want.dtype and got.shape == want.shape and np.array_equal(got, want)
    mod, ref = [], []
    for _ in range(rounds):
        t = time.perf_counter()
        module_call()
        mod.append(time.perf_counter() - t)
        t = time.perf_counter()
        plain_call()
        ref.append(time.perf_counter() - t)
    m, p = statistics.median(mod), statistics.median(ref)
    print(
        f"{label}: module / plain = {m / p:.2f} "
        f"({m / exchanges * 1e6:.0f} us vs {p / exchanges * 1e6:.0f} us per exchange)"
    )
    return m / p


class Prepared:
    """Stands in for requests: every GET answers the prepared text at once."""

    def __init__(self, texts):
        self.replies = {
            k: types.SimpleNamespace(text=v, raise_for_status=lambda: None)
            for k, v in texts.items()
        }

    def get(self, url, headers=None, params=None, timeout=None):
        return self.replies[params["ItemName"], params["StartingTime"]]


def main():
    with HistorianServer() as server:
        Kelvane.config._EXA_IP = server.host
        tags = list(server.data.columns)
        points = ",".join(tags)
        cases = [
            ("27 points x 1 window of 288", "2021-01-13 12:52:40,2021-01-14 12:52:40", 1),
            ("27 points x 7 windows of 288", windows(7), 7),
        ]
        print("over HTTP against the historian server on loopback:")
        for label, span, count in cases:
            compare(
                f"  {label}",
                len(tags) * count,
                lambda: Kelvane.get_history_value(points, span, 300000),
                lambda: plain_loop(points, span, 300000, requests.get),
                rounds=max(3, ROUNDS // 2),
            )

        # The same replies, fetched once, then served from memory.
        print("own work per exchange (requests substituted by prepared replies):")
        wide = "2021-01-10 00:00:00,2021-01-16 00:00:00"
        for label, span, period, count in [
            ("27 points x 1 window of 288", cases[0][1], 300000, 1),
            ("27 points x 7 windows of 288", cases[1][1], 300000, 7),
            ("27 points x 1 window of 7201", wide, 60000, 1),
        ]:
            texts = {}
            for tag in tags:
                for piece in span.split(";"):
                    st, et = piece.split(",")
                    texts[tag, st] = requests.get(
                        f"http://{server.host}:9000{PATH[5:]}",
                        headers=HEADERS,
                        timeout=LIMIT,
                        params={
                            "ItemName": tag,
                            "StartingTime": st,
                            "TerminalTime": et,
                            "SamplingPeriod": period,
                        },
                    ).text
            fake = Prepared(texts)
            saved, Kelvane.requests = Kelvane.requests, fake
            try:
                compare(
                    f"  {label}",
                    len(tags) * count,
                    lambda: Kelvane.get_history_value(points, span, period),
                    lambda: plain_loop(points, span, period, fake.get),
                    rounds=ROUNDS * 3,
                )
            finally:
                Kelvane.requests = saved


if __name__ == "__main__":
    main()
