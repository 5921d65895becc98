"""`kelvane-run --report` on a month window against `Kelvane.main` alone on the same window.

    PYTHONPATH=build/dev-NAME:python env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE \
        .venv/bin/python bench/bench_run_month.py [--rounds N] [--days 30]

The model is trained on the bundled plant data's normal period (27 tags); the historian serves
the bundled recording repeated to cover the month, so the request holds 8640 samples at the
demo's interval. Both servers run in child processes, so their work does not share this
interpreter's lock. The command is the runner's own `main` (config file, record, result and
report files, summary); `main` alone is the baseline: the module's lookup, exchanges and
evaluation, which every run of the command needs as well. The two are timed interleaved,
alternating which goes first. The same script run on an older checkout gives that tree's
ratio; the command's time against the older one's is the ratio of the two ratios.
"""

import argparse
import contextlib
import datetime
import io
import json
import os
import secrets
import sys
import tempfile
from pathlib import Path

BENCH = Path(__file__).resolve().parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "python"))

import bench_main  # noqa: E402  (its child servers)
from bench_fleet import START, month_of_recording  # noqa: E402
from bench_report import interleaved  # noqa: E402

INTERVAL = 300000
bench_main.CHILD["historian-file"] = (
    "from kelvane_tools.historian import HistorianServer as S\n"
    "with S(sys.argv[1]) as s:\n"
    "    print(s.host, s.port, flush=True); sys.stdin.read()\n"
)


def run(rounds, days):
    os.environ[bench_main.PASSWORD_ENV] = secrets.token_urlsafe(24)
    from kelvane_tools import demo, train
    from kelvane_tools import run as runner

    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        data = folder / "month.csv"
        month_of_recording(ROOT / "python" / "kelvane_tools" / "data" / "plant.csv", data, days)
        with (
            bench_main.child_server("modelstore", str(folder / "store.sqlite")) as store,
            bench_main.child_server("historian-file", str(data)) as (exa_host, _),
        ):
            config = folder / "config.py"
            config.write_text(
                f"import os\n_EXA_IP = {exa_host!r}\n_EXA_TIMEOUT = 60\n_SQL_IP = {store[0]!r}\n"
                f"_PORT = {store[1]!r}\n_SQL_PWD = os.environ[{bench_main.PASSWORD_ENV!r}]\n"
            )
            sys.modules["config"] = runner.load_config(str(config))
            import Kelvane
            from kelvane_tools.modelstore.__main__ import main as modelstore_command

            frame = train.read_samples(ROOT / "python" / "kelvane_tools" / "data" / "plant.csv")
            record = train.train_frame(frame, start=demo.NORMAL[0], end=demo.NORMAL[1])
            train.write_record(record, folder / "record.json")
            with contextlib.redirect_stdout(io.StringIO()):
                if modelstore_command(
                    [
                        "load",
                        "--config",
                        str(config),
                        "--model-id",
                        str(demo.MODEL_ID),
                        str(folder / "record.json"),
                    ]
                ):
                    raise SystemExit("storing the record failed")
            end = START + datetime.timedelta(days=days)
            request = demo.request_for(record["para"]["Model_info"]["tags"])
            request["Test_Data"]["time"] = f"{START:%Y-%m-%d %H:%M:%S},{end:%Y-%m-%d %H:%M:%S}"
            (folder / "request.json").write_text(json.dumps(request))
            argv = [
                str(folder / "request.json"),
                "--out",
                str(folder / "result.json"),
                "--report",
                str(folder / "report.json"),
                "--config",
                str(config),
            ]
            quiet = io.StringIO()

            def command():
                with contextlib.redirect_stdout(quiet):
                    if runner.main(argv) != 0:
                        raise SystemExit("run --report failed")

            samples = len(Kelvane.main(request)["SPE"])
            command()  # the first run imports what the diagnosis draws on
            spent = interleaved({"main": lambda: Kelvane.main(request), "run": command}, rounds)

    print(f"a {days}-day window: {samples} samples x 27 points; {rounds} interleaved rounds")
    print(f"run --report / main time: {spent['run'] / spent['main']:.3f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--days", type=int, default=30)
    args = parser.parse_args()
    run(args.rounds, args.days)


if __name__ == "__main__":
    main()
