"""`run --report` against `run` without it, on the demo's request over both local servers.

    PYTHONPATH=build/dev-NAME:python .venv/bin/python bench/bench_report.py [--rounds N]

Both flows are the runner's own `report` (record check, `main`, result file, summary); the
first also writes the report document and the workbook. The servers run in child processes so
that their work does not share this interpreter's lock; the flows are timed interleaved,
alternating which goes first. Also printed: the diagnosis alone (`diagnosis.reduce`, with its
`Lars` calls on the alarmed samples) against `main` alone. Target: report / plain <= 2.
"""

import argparse
import contextlib
import io
import os
import secrets
import statistics
import sys
import tempfile
import time
import types
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "bench"))

from bench_main import PASSWORD_ENV, child_server  # noqa: E402  (after the path set-up)


def interleaved(flows, rounds):
    """Median seconds of each flow, timed in turns with the order alternating."""
    times = {name: [] for name in flows}
    names = list(flows)
    for i in range(rounds):
        for name in names if i % 2 == 0 else names[::-1]:
            start = time.perf_counter()
            flows[name]()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def run(rounds):
    os.environ[PASSWORD_ENV] = secrets.token_urlsafe(24)
    from kelvane_tools import demo, diagnosis
    from kelvane_tools import run as runner
    from kelvane_tools import train

    with (
        tempfile.TemporaryDirectory() as tmp,
        child_server("modelstore", str(Path(tmp) / "store.sqlite")) as (sql_host, sql_port),
        child_server("historian") as (exa_host, _),
    ):
        sys.modules["config"] = types.SimpleNamespace(
            _EXA_IP=exa_host, _SQL_IP=sql_host, _PORT=sql_port, _SQL_PWD=os.environ[PASSWORD_ENV]
        )
        import Kelvane
        from kelvane_tools.modelstore.__main__ import main as modelstore_command

        frame = train.read_samples(ROOT / "python" / "kelvane_tools" / "data" / "plant.csv")
        record = train.train_frame(frame, start=demo.NORMAL[0], end=demo.NORMAL[1])
        request = demo.request_for(record["para"]["Model_info"]["tags"])
        train.write_record(record, Path(tmp) / "record.json")
        with contextlib.redirect_stdout(io.StringIO()):
            if modelstore_command(
                ["load", "--model-id", str(demo.MODEL_ID), str(Path(tmp) / "record.json")]
            ):
                raise SystemExit("storing the record failed")

        out = Path(tmp)
        quiet = io.StringIO()

        def plain():
            with contextlib.redirect_stdout(quiet):
                runner.report(Kelvane, request, out=out / "result.json")

        def with_report():
            with contextlib.redirect_stdout(quiet):
                runner.report(
                    Kelvane,
                    request,
                    out=out / "result.json",
                    report_path=out / "report.json",
                    xlsx=out / "report.xlsx",
                )

        result = Kelvane.main(request)
        report = diagnosis.reduce(record, request, result)
        alarmed = sum(report["samples"]["alarm"])
        whole = interleaved({"plain": plain, "report": with_report}, rounds)
        parts = interleaved(
            {
                "main": lambda: Kelvane.main(request),
                "reduce": lambda: diagnosis.reduce(record, request, result),
            },
            rounds,
        )

    print(
        f"demo request ({len(result['SPE'])} samples x 27 points, {alarmed} alarmed, "
        f"{len(report['episodes'])} episodes; {rounds} interleaved rounds)"
    )
    print(f"run --report --xlsx / run time: {whole['report'] / whole['plain']:.3f} (target <= 2)")
    print(f"diagnosis.reduce / main time: {parts['reduce'] / parts['main']:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=21)
    run(parser.parse_args().rounds)


if __name__ == "__main__":
    main()
