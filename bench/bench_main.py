"""`Kelvane.main` for the example request against both local servers, vs plain Python.

    PYTHONPATH=build/dev-NAME:python env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
        .venv/bin/python bench/bench_main.py [--rounds N]

The servers run in child processes so that their work does not share this interpreter's lock.
The baseline renders the same flow in Python: one pymssql login and query, the requests.get
loop with the reply repair, a numpy evaluation and the result document. The two are timed
interleaved in one process, alternating which goes first. A second, instrumented pass of each
reports where the time goes, as fractions of its own total.
"""

import argparse
import contextlib
import json
import os
import secrets
import statistics
import subprocess
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))

PASSWORD_ENV = "KELVANE_MODELSTORE_PASSWORD"
PATH = "/exawebapi/exatime/GetSamplingValueArrayFloat"
HEADERS = {"Content-Type": "application/json;charset=utf-8"}

CHILD = {
    "historian": "from kelvane_tools.historian import HistorianServer as S\n"
    "with S() as s:\n"
    "    print(s.host, s.port, flush=True); sys.stdin.read()\n",
    "modelstore": "from kelvane_tools.modelstore import ModelStoreServer as S\n"
    "with S(sys.argv[1], os.environ[%r]) as s:\n"
    "    print(s.host, s.port, flush=True); sys.stdin.read()\n" % PASSWORD_ENV,
}


@contextlib.contextmanager
def child_server(kind, *args):
    """A server in a child process; yields (host, port); ends when its stdin closes."""
    code = "import os, sys\n" + CHILD[kind]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.Popen(
        [sys.executable, "-c", code, *args],
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
        env=env,
    )
    try:
        line = proc.stdout.readline().split()
        if len(line) != 2:
            raise RuntimeError(f"the {kind} server did not start")
        yield line[0], int(line[1])
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Clock:
    """Accumulates seconds by phase."""

    def __init__(self):
        self.spent = {}

    @contextlib.contextmanager
    def phase(self, name):
        start = time.perf_counter()
        try:
            yield
        finally:
            self.spent[name] = self.spent.get(name, 0.0) + time.perf_counter() - start


def baseline(request, cfg, clock=None):
    """The same flow in plain Python."""
    import numpy as np
    import pymssql
    import requests

    clock = clock or Clock()
    data = request["Test_Data"]
    with clock.phase("login"):
        conn = pymssql.connect(
            host=cfg._SQL_IP,
            user="sa",
            password=cfg._SQL_PWD,
            database="alert",
            port=cfg._PORT,
            charset="utf8",
        )
    with clock.phase("query"):
        cursor = conn.cursor()
        cursor.execute(
            "SELECT Model_info FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s",
            (request["Model_id"],),
        )
        rows = cursor.fetchall()
        conn.close()
        model = json.loads(rows[0][0])["para"]["Model_info"]
    with clock.phase("history"):
        url = f"http://{cfg._EXA_IP}:9000{PATH}"
        columns = []
        for tag in data["points"].split(","):
            group = []
            for piece in data["time"].split(";"):
                st, et = piece.split(",")[:2]
                with clock.phase("exchanges"):
                    reply = requests.get(
                        url,
                        headers=HEADERS,
                        timeout=(10, 60),
                        params={
                            "ItemName": tag,
                            "StartingTime": st,
                            "TerminalTime": et,
                            "SamplingPeriod": data["interval"],
                        },
                    )
                reply.raise_for_status()
                text = reply.text.replace('"[', "[").replace(']"', "]")
                group += [row[1] for row in json.loads(text)]
            columns.append(group)
        X = np.transpose(np.array(columns))
    with clock.phase("evaluation"):
        mean, std = np.array(model["Train_X_mean"]), np.array(model["Train_X_std"])
        V = np.array(model["featVec"])[:, : model["K"]]
        Z = (X - mean) / std
        C = np.eye(len(model["featValue"])) - V @ V.T
        spe = np.einsum("ij,ij->i", Z @ C, Z)
        recon = (Z @ V) @ V.T * std + mean
        error = X - recon
        R = np.mean(
            np.einsum("ij,ij->j", X, recon)
            / (np.sqrt((X * X).sum(axis=0)) * np.sqrt((recon * recon).sum(axis=0)))
        )
    with clock.phase("result"):
        res = {
            "sampleData": X.T.tolist(),
            "reconData": np.around(recon.T, 3).tolist(),
            "errorData": np.around(error.T, 3).tolist(),
            "R": float(np.around(R, 3)),
            "SPE": np.around(spe, 3).tolist(),
            "paraState": np.zeros(X.shape).T.tolist(),
            "time": data["time"][: data["time"].index(",")],
        }
    return res


def timed(function, clock, phase):
    def wrapper(*args, **kwargs):
        with clock.phase(phase):
            return function(*args, **kwargs)

    return wrapper


class Timed:
    """Module-like stand-in that times every call of one function of `real`."""

    def __init__(self, real, name, clock, phase):
        self._real, self._name = real, name
        self._wrapper = timed(getattr(real, name), clock, phase)

    def __getattr__(self, name):
        return self._wrapper if name == self._name else getattr(self._real, name)


def main_breakdown(kelvane, request, clock):
    """`main` with its collaborators timed through the module globals, restored afterwards."""
    saved = {
        name: getattr(kelvane, name)
        for name in ("pymssql", "requests", "get_model_by_ID", "get_history_value", "pca")
    }
    kelvane.pymssql = Timed(saved["pymssql"], "connect", clock, "login")
    kelvane.requests = Timed(saved["requests"], "get", clock, "exchanges")
    for name, phase in (
        ("get_model_by_ID", "lookup"),
        ("get_history_value", "history"),
        ("pca", "evaluation + result"),
    ):
        setattr(kelvane, name, timed(saved[name], clock, phase))
    try:
        with clock.phase("total"):
            return kelvane.main(request)
    finally:
        for name, value in saved.items():
            setattr(kelvane, name, value)


def fractions(spent, total):
    return ", ".join(f"{name} {value / total:.2f}" for name, value in spent.items())


def run(rounds):
    os.environ[PASSWORD_ENV] = secrets.token_urlsafe(24)
    from kelvane_tools import train

    request = json.loads((ROOT / "examples" / "request.json").read_text())
    with (
        tempfile.TemporaryDirectory() as tmp,
        child_server("modelstore", str(Path(tmp) / "store.sqlite")) as (sql_host, sql_port),
        child_server("historian") as (exa_host, _),
    ):
        cfg = types.ModuleType("config")
        cfg._EXA_IP, cfg._SQL_IP, cfg._PORT = exa_host, sql_host, sql_port
        cfg._SQL_PWD = os.environ[PASSWORD_ENV]
        sys.modules["config"] = cfg
        import Kelvane
        import pymssql

        frame = train.read_samples(ROOT / "python" / "kelvane_tools" / "data" / "plant.csv")
        record = train.train_frame(frame, end="2021-01-13 00:00:00")
        conn = pymssql.connect(
            host=sql_host,
            user="sa",
            password=cfg._SQL_PWD,
            database="alert",
            port=sql_port,
            charset="utf8",
        )
        conn.cursor().execute(
            "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)",
            (request["Model_id"], json.dumps(record)),
        )
        conn.commit()
        conn.close()

        a, b = Kelvane.main(request), baseline(request, cfg)
        if a["SPE"] != b["SPE"] or a["time"] != b["time"]:
            raise SystemExit("the two flows disagree; nothing to compare")

        times = {"main": [], "baseline": []}
        flows = {"main": lambda: Kelvane.main(request), "baseline": lambda: baseline(request, cfg)}
        for i in range(rounds):
            order = ("main", "baseline") if i % 2 == 0 else ("baseline", "main")
            for name in order:
                start = time.perf_counter()
                flows[name]()
                times[name].append(time.perf_counter() - start)

        main_clock, base_clock = Clock(), Clock()
        for _ in range(max(3, rounds // 3)):
            main_breakdown(Kelvane, request, main_clock)
            with base_clock.phase("total"):
                baseline(request, cfg, base_clock)

    med = {name: statistics.median(values) for name, values in times.items()}
    print(f"example request ({len(a['SPE'])} samples x 27 points, {rounds} interleaved rounds)")
    print(
        f"main / baseline time: {med['main'] / med['baseline']:.3f} "
        f"(baseline / main: {med['baseline'] / med['main']:.2f}x)"
    )
    m = dict(main_clock.spent)
    total = m.pop("total")
    lookup, history = m.pop("lookup"), m.pop("history")
    parts = {
        "login": m["login"],
        "lookup rest (query, fetch, decode)": lookup - m["login"],
        "exchanges (requests.get)": m["exchanges"],
        "reply repair, decode, matrix": history - m["exchanges"],
        "evaluation + result building": m["evaluation + result"],
        "main itself": total - lookup - history - m["evaluation + result"],
    }
    print("main, where the time goes:     " + fractions(parts, total))
    b = dict(base_clock.spent)
    total = b.pop("total")
    parts = {
        "login": b["login"],
        "lookup rest (query, fetch, decode)": b["query"],
        "exchanges (requests.get)": b["exchanges"],
        "reply repair, decode, matrix": b["history"] - b["exchanges"],
        "evaluation": b["evaluation"],
        "result building": b["result"],
    }
    print("baseline, where the time goes: " + fractions(parts, total))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=15)
    run(parser.parse_args().rounds)
