"""A backfill on Dask worker processes against a sequential loop of `Kelvane.main`.

    PYTHONPATH=build/dev-NAME:python env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
        .venv/bin/python bench/bench_fleet.py [--models 8] [--days 30] [--workers 1,2,4,8]

8 models (K = 2 to 9 on the bundled plant data) over 30 days at the demo's interval, one task
per model and day, against both local servers in child processes (`kelvane-historian` serves the
bundled recording repeated to cover the month). Baselines in this process: a plain loop of
`Kelvane.main` over the same requests, and a loop of one fleet task's whole work (record check,
`main`, diagnosis). Then `kelvane_tools.fleet` on an embedded cluster of each worker count,
warmed up first: throughput against the loops, scaling against one worker, and how busy each
server was (its CPU seconds per second of the run; near 1 a server is what limits). The same
tables again against `kelvane-historian --processes 4`, and the ratio of the two fleets' tasks per
second at the most workers (8).

The module's side alone: workers calling `pca` on prefetched month-long matrices (8640 x 27),
against a loop of the same calls here.
"""

import argparse
import contextlib
import csv
import datetime
import io
import json
import os
import secrets
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

import psutil

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "python"))

import bench_main  # noqa: E402  (its child servers)

START = datetime.datetime(2021, 1, 10)
INTERVAL = 300000  # the demo's
TARGET = 0.6  # scaling per worker, on a machine with a core per worker
POOL_TARGET = 2.5  # the fleet's tasks per second against --processes 4 over one process


@contextlib.contextmanager
def historian_command(data, processes):
    """kelvane-historian on port 9000 (the one the module calls) of a free loopback address;
    yields (host, its process)."""
    from kelvane_tools.historian import loopback_hosts

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    tries = 5
    for host in loopback_hosts():
        try:
            socket.create_server((host, 9000)).close()
        except OSError:
            continue
        tries -= 1
        if tries < 0:
            raise SystemExit(f"the historian with {processes} processes did not start")
        # Another program may take the address first: then the command ends, and the next one.
        proc = subprocess.Popen(
            [
                sys.executable,
                "-m",
                "kelvane_tools.historian",
                "--data",
                str(data),
                "--host",
                host,
                "--processes",
                str(processes),
                "--quiet",
            ],
            stdout=subprocess.PIPE,
            text=True,
            env=env,
        )
        ready, _, _ = select.select([proc.stdout], [], [], 120)
        if ready and proc.stdout.readline():
            break
        proc.kill()
        proc.wait()
        proc.stdout.close()
    else:
        raise SystemExit(f"the historian with {processes} processes did not start")
    try:
        yield host, proc
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()


def month_of_recording(source, path, days):
    """The recording repeated back to back until it covers `days` days from its start."""
    with open(source, newline="") as f:
        rows = list(csv.reader(f))
    header, body = rows[0], rows[1:]
    fmt = "%Y-%m-%d %H:%M:%S"
    first = datetime.datetime.strptime(body[0][0], fmt)
    span = datetime.datetime.strptime(body[-1][0], fmt) - first + datetime.timedelta(minutes=1)
    end = START + datetime.timedelta(days=days)
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(header)
        shift = datetime.timedelta(0)
        while first + shift < end:
            for row in body:
                moment = datetime.datetime.strptime(row[0], fmt) + shift
                if moment <= end:
                    out.writerow([moment.strftime(fmt), *row[1:]])
            shift += span


def server_processes(historian):
    """{"historian": [...], "model store": [...]}: the processes serving, the historian command's
    workers where it has them."""
    command = psutil.Process(historian.pid)
    workers = [p for p in command.children() if "spawn_main" in " ".join(p.cmdline())]
    found = {"historian": workers or [command], "model store": []}
    for child in psutil.Process().children():
        if "ModelStoreServer" in " ".join(child.cmdline()):
            found["model store"].append(child)
    return found


class Busy:
    """CPU seconds each kind of server spends per second of wall time within the block."""

    def __init__(self, servers):
        self.servers, self.share = servers, {}

    def _cpu(self):
        return {k: sum(sum(p.cpu_times()[:2]) for p in ps) for k, ps in self.servers.items()}

    def __enter__(self):
        self.start, self.cpu = time.perf_counter(), self._cpu()
        return self

    def __exit__(self, *exc):
        wall = time.perf_counter() - self.start
        self.share = {k: (v - self.cpu[k]) / wall for k, v in self._cpu().items()}

    def text(self):
        parts = []
        for kind, share in self.share.items():
            count = len(self.servers[kind])
            parts.append(f"{kind} {share:.2f}" + (f" over {count} processes" if count > 1 else ""))
        text = ", ".join(parts)
        limits = [k for k, v in self.share.items() if v >= 0.8 * len(self.servers[k])]
        return text + (f" <- the {' and '.join(limits)} limits" if limits else "")


def warm(shipped):
    from kelvane_tools import fleet

    fleet._kelvane(shipped)


def pca_task(shipped, model, X):
    from kelvane_tools import fleet

    return len(fleet._kelvane(shipped).pca(model, X)["SPE"])


def timed(function):
    start = time.perf_counter()
    value = function()
    return time.perf_counter() - start, value


def cluster_of(workers):
    from kelvane_tools import fleet

    return fleet._cluster(workers)


def store_records(cfg, records):
    import pymssql

    conn = pymssql.connect(
        host=cfg._SQL_IP,
        user="sa",
        password=cfg._SQL_PWD,
        database="alert",
        port=cfg._PORT,
        charset="utf8",
    )
    for n, record in enumerate(records):
        conn.cursor().execute(
            "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)",
            (900 + n, json.dumps(record)),
        )
    conn.commit()
    conn.close()


def fleet_table(requests, shipped, counts, folder, reports, baselines, servers):
    """The fleet on each worker count: throughput against the loops, scaling, servers' load.
    Returns {workers: seconds}."""
    from distributed import Client

    from kelvane_tools import fleet

    total, one, spent = len(requests), None, {}
    for n in counts:
        with cluster_of(n) as cluster, Client(cluster) as client:
            client.run(warm, shipped)
            out = folder / f"out-{n}"
            shutil.rmtree(out, ignore_errors=True)
            with Busy(servers) as busy:
                outcome = fleet.run_fleet(requests, out, client, shipped, stream=io.StringIO())
        if outcome.failed or outcome.done != total:
            raise SystemExit(f"{outcome.failed} tasks failed on {n} workers")
        texts = (out / fleet.RESULTS).read_text().splitlines()
        got = {line["key"]: line["report"] for line in map(json.loads, texts)}
        if got != reports:
            raise SystemExit("the fleet's reports differ from the loop's; nothing to compare")
        one = one or outcome.seconds
        spent[n] = outcome.seconds
        scaling = one / outcome.seconds
        verdict = ""
        if n > 1:
            met = "met" if scaling >= TARGET * n else "NOT met"
            verdict = (
                f" (target >= {TARGET * n:.1f}: {met})"
                if (os.cpu_count() or 1) > n
                else " (fewer cores than workers: no target)"
            )
        against = ", ".join(
            f"{base / outcome.seconds:.2f}x the {name}" for name, base in baselines.items()
        )
        print(
            f"  {n} worker{'s' if n > 1 else ' '}: {total / outcome.seconds:5.1f} req/s, "
            f"{against}, "
            f"{scaling:.2f}x one worker{verdict}; servers busy: {busy.text()}"
        )
    return spent


def module_side(shipped, models, X, counts, rounds):
    """pca alone on prefetched data: a loop here against the same calls on worker processes."""
    from distributed import Client

    import Kelvane

    calls = [models[m] for _ in range(rounds) for m in range(len(models))]
    loop, _ = timed(lambda: [Kelvane.pca(model, X) for model in calls])
    print(
        f"module side alone: pca on a prefetched {X.shape[0]} x {X.shape[1]} month, "
        f"{len(calls)} calls; "
        f"a loop in one process is the baseline ({len(calls) / loop:.1f} calls/s)"
    )
    one = None
    for n in counts:
        with cluster_of(n) as cluster, Client(cluster) as client:
            client.run(warm, shipped)
            held_X = client.scatter(X, broadcast=True)
            held = client.scatter(models, broadcast=True)
            every = [held[i % len(models)] for i in range(len(calls))]
            spent, _ = timed(
                lambda: client.gather(
                    client.map(
                        pca_task, [shipped] * len(calls), every, [held_X] * len(calls), pure=False
                    )
                )
            )
        one = one or spent
        print(
            f"  {n} worker{'s' if n > 1 else ' '}: {loop / spent:.2f}x the loop, "
            f"{one / spent:.2f}x one worker"
        )


def run(args):
    from kelvane_tools import fleet, train

    password = secrets.token_urlsafe(24)
    os.environ[bench_main.PASSWORD_ENV] = password
    counts = [int(n) for n in args.workers.split(",")]
    with tempfile.TemporaryDirectory() as tmp, contextlib.ExitStack() as stack:
        folder = Path(tmp)
        data = folder / "month.csv"
        month_of_recording(
            ROOT / "python" / "kelvane_tools" / "data" / "plant.csv", data, args.days
        )
        sql_host, sql_port = stack.enter_context(
            bench_main.child_server("modelstore", str(folder / "store.sqlite"))
        )
        exa_host, historian = stack.enter_context(historian_command(data, 1))
        cfg = types.ModuleType("config")
        cfg._EXA_IP, cfg._SQL_IP, cfg._PORT, cfg._SQL_PWD = exa_host, sql_host, sql_port, password
        sys.modules["config"] = cfg
        import Kelvane

        frame = train.read_samples(ROOT / "python" / "kelvane_tools" / "data" / "plant.csv")
        records = [
            train.train_frame(frame, end="2021-01-13 00:00:00", k=2 + n) for n in range(args.models)
        ]
        store_records(cfg, records)
        tags = records[0]["para"]["Model_info"]["tags"]
        end = START + datetime.timedelta(days=args.days)
        window = f"{START:%Y-%m-%d %H:%M:%S},{end:%Y-%m-%d %H:%M:%S}"
        requests = fleet.requests_of(
            {
                "models": [
                    {"Model_id": 900 + n, "points": ",".join(tags)} for n in range(args.models)
                ],
                "backfill": {
                    "start": window.split(",")[0],
                    "end": window.split(",")[1],
                    "window_s": 86400,
                    "interval": INTERVAL,
                },
            }
        )
        shipped = fleet.ship_config(cfg)
        total = len(requests)
        print(
            f"backfill of {args.models} models x {args.days} days at {INTERVAL} ms: "
            f"{total} requests "
            f"of 288 x 27, on {os.cpu_count()} cores"
        )

        servers = server_processes(historian)
        Kelvane.main(requests[0])
        with Busy(servers) as busy:
            loop, _ = timed(lambda: [Kelvane.main(r) for r in requests])
        print(
            f"  loop of main in one process (the baseline): {total / loop:.1f} req/s; "
            f"servers busy: {busy.text()}"
        )
        with Busy(servers) as busy:
            work, lines = timed(lambda: [json.loads(fleet.run_task(r, shipped)) for r in requests])
        if any(line["status"] != "done" for line in lines):
            raise SystemExit("a task failed in the loop; nothing to compare")
        sys.modules["config"] = Kelvane.config = cfg  # run_task bound this process to its own copy
        reports = {line["key"]: line["report"] for line in lines}
        print(
            f"  loop of a task's whole work (check, main, diagnosis): "
            f"{loop / work:.2f}x the main loop; "
            f"servers busy: {busy.text()}"
        )
        baselines = {"main loop": loop, "task loop": work}
        print("fleet, one historian process:")
        single = fleet_table(requests, shipped, counts, folder, reports, baselines, servers)

        if args.historians > 1:
            with historian_command(data, args.historians) as (host, pool):
                cfg._EXA_IP = host
                shipped = fleet.ship_config(cfg)
                print(f"fleet, kelvane-historian --processes {args.historians}:")
                pooled = fleet_table(
                    requests, shipped, counts, folder, reports, baselines, server_processes(pool)
                )
            cfg._EXA_IP = exa_host
            shipped = fleet.ship_config(cfg)
            n = max(counts)
            ratio = single[n] / pooled[n]
            met = "met" if ratio >= POOL_TARGET else "NOT met"
            print(
                f"fleet at {n} workers: --processes {args.historians} gives {ratio:.2f}x the "
                f"tasks per second of one historian process (target >= {POOL_TARGET}: {met}; "
                f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} at the end)"
            )

        X = Kelvane.get_history_value(",".join(tags), window, INTERVAL)
        module_side(shipped, [r["para"]["Model_info"] for r in records], X, counts, args.rounds)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--models", type=int, default=8)
    parser.add_argument("--days", type=int, default=30)
    parser.add_argument("--workers", default="1,2,4,8")
    parser.add_argument(
        "--historians",
        type=int,
        default=4,
        help="kelvane-historian --processes of the second tables (1: none)",
    )
    parser.add_argument(
        "--rounds", type=int, default=16, help="pca calls per model, module side alone"
    )
    run(parser.parse_args())
