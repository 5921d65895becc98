"""The watcher at a plant's scale, and its model page over a month of one-minute samples.

    PYTHONPATH=build/dev-NAME:python env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
        .venv/bin/python bench/bench_watch.py [--models 50] [--cycles 10] [--loads 7]

Cycle: 50 models (the bundled plant's 27 tags each) at a one-minute interval against both
stand-in servers in child processes; the watcher runs on one core, on a clock that moves one
interval per cycle, so each cycle fetches, evaluates and commits one new sample per model. It
prints the median cycle's time as a ratio of the interval (the target is at most 0.20).

Page: a state folder holding 30 days of one-minute samples of one model (43200, two episodes),
its model page loaded in headless Chromium until the chart is drawn, against a plain page that
draws the same samples with the same plotly bundle from data written into the page: the ratio
of the median load times, after two loads of each that warm the browser's caches.
"""

import argparse
import contextlib
import json
import os
import secrets
import shutil
import statistics
import sys
import tempfile
import threading
import time
from functools import partial
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import numpy as np

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "python"))

import bench_main  # noqa: E402  (its child servers)

NORMAL = ("2021-01-10 00:00:00", "2021-01-13 00:00:00")
START = "2021-01-13 12:00:00"
INTERVAL = 60000
TARGET = 0.20
DAYS = 30


def _record():
    from kelvane_tools import train

    frame = train.read_samples(ROOT / "python" / "kelvane_tools" / "data" / "plant.csv")
    return train.train_frame(frame, start=NORMAL[0], end=NORMAL[1])


class SteppingClock:
    """Each call is one interval later: one new sample per model and cycle."""

    def __init__(self, start):
        self.now = start

    def __call__(self):
        now = self.now
        self.now += INTERVAL // 1000
        return now


def bench_cycles(models, cycles, folder):
    from kelvane_tools.modelstore import ModelStoreServer
    from kelvane_tools.watch import cycle, state, watchfile

    password = secrets.token_urlsafe(16)
    os.environ[bench_main.PASSWORD_ENV] = password
    text = json.dumps(_record())
    db = folder / "modelstore.sqlite"
    with ModelStoreServer(db, password) as store:
        for model_id in range(1, models + 1):
            store.store(model_id, text)
    with (
        bench_main.child_server("historian") as (exa_host, _),
        bench_main.child_server("modelstore", str(db)) as (sql_host, sql_port),
    ):
        config = folder / "config.py"
        config.write_text(
            f"_EXA_IP = {exa_host!r}\n_SQL_IP = {sql_host!r}\n"
            f"_PORT = {sql_port!r}\n_SQL_PWD = {password!r}\n"
        )
        watch = watchfile.parse(
            {
                "models": [{"Model_id": i} for i in range(1, models + 1)],
                "interval": INTERVAL,
                "lag_s": 0,
            }
        )
        start = state.parse_stamp(START)
        watcher = cycle.Watcher(
            watch, folder / "state", str(config), since=start, clock=SteppingClock(start)
        )
        spent = []
        cores = os.sched_getaffinity(0) if hasattr(os, "sched_setaffinity") else None
        if cores:  # the servers keep theirs: the watcher alone is held to one core
            os.sched_setaffinity(0, {min(cores)})
        with contextlib.ExitStack() as undo, watcher.opened():
            if cores:
                undo.callback(os.sched_setaffinity, 0, cores)
            for n in range(cycles + 2):
                began = time.perf_counter()
                watcher.cycle()
                if n >= 2:  # the first cycles open connections and warm the caches
                    spent.append(time.perf_counter() - began)
        con = state.open_readonly(folder / "state")
        written = con.execute("SELECT count(*) FROM samples").fetchone()[0]
        failed = con.execute("SELECT count(*) FROM cycles WHERE status != 'ok'").fetchone()[0]
        con.close()
    if written != models * (cycles + 2) or failed:
        raise RuntimeError(f"{written} samples written, {failed} cycles not ok")
    return statistics.median(spent) / (INTERVAL / 1000)


def month_state(folder):
    """A state folder with DAYS days of one-minute samples of one model and two episodes."""
    from kelvane_tools.watch import state

    record = _record()
    model = record["para"]["Model_info"]
    limits = model["limits"]
    con = state.open_state(folder)
    n = DAYS * 1440
    start = state.parse_stamp("2021-01-01 00:00:00")
    rng = np.random.default_rng(3)
    spe = rng.gamma(2.0, limits["SPE"]["0.99"] / 8, n)
    t2 = rng.chisquare(model["K"], n)
    faults = [(5 * 1440, 5 * 1440 + 240), (21 * 1440 + 600, 22 * 1440)]
    for a, b in faults:
        spe[a:b] += np.linspace(1, 20, b - a) * limits["SPE"]["0.99"]
    spe_alarm = spe > limits["SPE"]["0.99"]
    t2_alarm = t2 > limits["T2"]["0.99"]
    with con:
        con.execute(
            "INSERT INTO models (id, model_id, version, interval_ms, tags, limits, "
            "limits_source, last_t, status) VALUES (1, '528', 'v-test', ?, ?, ?, "
            "'stored in the record', ?, 'normal')",
            (INTERVAL, json.dumps(model["tags"]), json.dumps(limits), start + (n - 1) * 60),
        )
        con.executemany(
            "INSERT INTO samples VALUES (1, ?, ?, ?, ?, ?, 0)",
            [
                (start + i * 60, float(spe[i]), float(t2[i]), int(spe_alarm[i]), int(t2_alarm[i]))
                for i in range(n)
            ],
        )
        for a, b in faults:
            con.execute(
                'INSERT INTO episodes (model, start, "end", open, statistics, '
                "peak_spe, peak_t2, isolated, isolated_episode) VALUES "
                "(1, ?, ?, 0, '[\"SPE\"]', ?, ?, '[]', '[]')",
                (start + a * 60, start + (b - 1) * 60, float(spe[a:b].max()), float(t2[a:b].max())),
            )
    con.close()
    times = [state.stamp(start + i * 60) for i in range(n)]
    return times, spe.tolist(), t2.tolist()


PLAIN = """<!DOCTYPE html><html><head><meta charset="utf-8"><title>plain</title>
<script src="/plotly.min.js"></script></head><body><div id="chart" style="height:560px"></div>
<script>
const d = DATA;
Plotly.newPlot("chart", [
  {x: d.time, y: d.SPE, name: "SPE", mode: "lines", xaxis: "x", yaxis: "y"},
  {x: d.time, y: d.T2, name: "T2", mode: "lines", xaxis: "x", yaxis: "y2"}],
  {xaxis: {type: "date", anchor: "y2"}, yaxis: {domain: [0.55, 1]},
   yaxis2: {domain: [0, 0.45]}}).then(() => { window.dashboardDrawn = performance.now(); });
</script></body></html>
"""


@contextlib.contextmanager
def plain_site(folder, times, spe, t2):
    from kelvane_tools.watch import dashboard

    site = folder / "plain"
    site.mkdir()
    shutil.copy(dashboard._plotly_js(), site / "plotly.min.js")
    data = json.dumps({"time": times, "SPE": spe, "T2": t2})
    (site / "index.html").write_text(PLAIN.replace("DATA", data))

    class Quiet(SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), partial(Quiet, directory=str(site)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/index.html"
    finally:
        server.shutdown()
        server.server_close()


def _browser_environment():
    """This environment less a sanitizer's preload, which the browser was not built for."""
    return {
        k: v
        for k, v in os.environ.items()
        if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")
    }


def _browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or shutil.which("chromium-browser")
    for argument in (
        "--headless=new",
        "--no-sandbox",
        "--disable-gpu",
        "--disable-dev-shm-usage",
        "--window-size=1400,1000",
        "--no-proxy-server",
    ):
        options.add_argument(argument)
    return webdriver.Chrome(
        service=Service(shutil.which("chromedriver"), env=_browser_environment()), options=options
    )


def load_time(driver, url):
    """Milliseconds from navigation start until the page's chart is drawn."""
    driver.get("about:blank")
    driver.get(url)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        drawn = driver.execute_script("return window.dashboardDrawn")
        if drawn:
            return drawn
        time.sleep(0.02)
    raise RuntimeError(f"{url} never drew its chart")


def bench_page(folder, loads):
    from kelvane_tools.watch import dashboard

    times, spe, t2 = month_state(folder / "month")
    served = dashboard.serve(folder / "month", "127.0.0.1", 0)
    driver = _browser()
    try:
        with plain_site(folder, times, spe, t2) as plain:
            ours, theirs = [], []
            for _ in range(2):  # the browser's caches, both pages alike
                load_time(driver, served.url + "/model/1")
                load_time(driver, plain)
            for _ in range(loads):
                ours.append(load_time(driver, served.url + "/model/1"))
                theirs.append(load_time(driver, plain))
    finally:
        driver.quit()
        served.stop()
    return statistics.median(ours) / statistics.median(theirs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=int, default=50)
    parser.add_argument("--cycles", type=int, default=10)
    parser.add_argument("--loads", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-watch-") as tmp:
        folder = Path(tmp)
        ratio = bench_cycles(args.models, args.cycles, folder)
        verdict = "within" if ratio <= TARGET else "over"
        print(
            f"cycle of {args.models} models at a {INTERVAL // 1000} s interval, one core: "
            f"{ratio:.3f} of the interval ({verdict} the target {TARGET:.2f})"
        )
        if shutil.which("chromedriver") is None:
            print("page: skipped, no chromedriver (install Debian's chromium-driver)")
            return
        page = bench_page(folder, args.loads)
        print(
            f"model page over {DAYS} days of one-minute samples ({DAYS * 1440}): loads in "
            f"{page:.2f} x the time of a plain page drawing the same samples"
        )


if __name__ == "__main__":
    main()
