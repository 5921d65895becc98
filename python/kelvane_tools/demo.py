"""The whole road of one monitoring request on this machine, in one command.

    python3 -m kelvane_tools.demo [--out DIR]
    python3 -m kelvane_tools.demo --live [--speed 60] [--dashboard 127.0.0.1:8050] [--out DIR]

Starts the model-store server (a SQLite file in a temporary folder) on a free port of
127.0.0.1 and the historian server on port 9000 of a free loopback address with the bundled
plant data, writes a throwaway `config` for them, trains model 528 on the normal period and
stores it, runs a request over the day with the injected sensor faults, prints the summary with
the alarm episodes and the sensors isolated in them, and writes into DIR (default ./out):
result.json (the module's result), report.json and report.xlsx (the diagnosis), chart.png (SPE
and T2 with their limits and the map of isolated corrections), train.png (the scree plot),
request.json and record.json. The model-store password is generated for the run and travels
only through the environment.

--live runs the live demo instead (kelvane_tools.watch.live): the recording replayed as if now,
the watcher and its dashboard, until Ctrl-C.
"""

import json
import os
import secrets
import sys
import tempfile
from importlib import resources
from pathlib import Path

from . import cli, deployment, options, pipeline, quality, train
from .constants import PASSWORD_ENV
from .failures import service_failure
from .request import DEFAULT_VERSION

MODEL_ID = 528
NORMAL = ("2021-01-10 00:00:00", "2021-01-13 00:00:00")
FAULT_WINDOW = "2021-01-13 12:52:40,2021-01-14 12:52:40"
INTERVAL = 300000

CONFIG = '''\
"""Throwaway deployment config of the demo."""
import os

_EXA_IP = {exa_ip!r}
_EXA_TIMEOUT = 30
_SQL_IP = {sql_ip!r}
_PORT = {port!r}
_SQL_PWD = os.environ[{env!r}]
'''


def request_for(tags):
    return {
        "Test_Data": {"points": ",".join(tags), "time": FAULT_WINDOW, "interval": INTERVAL},
        "Model_id": MODEL_ID,
        "version": DEFAULT_VERSION,
    }


def demo(out_dir):
    from .historian import HistorianServer
    from .modelstore import ModelStoreServer, admin

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    saved_password = os.environ.get(PASSWORD_ENV)
    os.environ[PASSWORD_ENV] = secrets.token_urlsafe(24)
    try:
        with (
            tempfile.TemporaryDirectory(prefix="kelvane-demo-") as tmp,
            ModelStoreServer(
                Path(tmp) / "modelstore.sqlite", os.environ[PASSWORD_ENV], host="127.0.0.1", port=0
            ) as store,
            HistorianServer() as historian,
        ):
            print(
                f"model store on {store.host}:{store.port}, "
                f"historian on {historian.host}:{historian.port}"
            )
            config_path = Path(tmp) / "config.py"
            config_path.write_text(
                CONFIG.format(
                    exa_ip=historian.host, sql_ip=store.host, port=store.port, env=PASSWORD_ENV
                )
            )

            folder = resources.files(__package__) / "data"
            with resources.as_file(folder / "plant.csv") as data:
                frame = train.read_samples(data)
            with resources.as_file(folder / "names.csv") as path:
                names = quality.read_names(path)
            record = train.train_frame(frame, start=NORMAL[0], end=NORMAL[1], names=names)
            model = record["para"]["Model_info"]
            record_path = out / "record.json"
            train.write_record(record, record_path)
            train.plot_scree(record, out / "train.png")
            limits = model["limits"]
            normal = train.period(frame, *NORMAL)[model["tags"]].to_numpy(float)
            rates = train.false_alarm_rates(record, normal)
            print(
                f"trained model {MODEL_ID} on {model['samples']} samples from {NORMAL[0]} to "
                f"{NORMAL[1]}: K = {model['K']} of {len(model['tags'])}, 99 % limits SPE "
                f"{limits['SPE']['0.99']:.4g} and T2 {limits['T2']['0.99']:.4g} "
                f"(flagging {rates['either']:.1%} of the training samples)"
            )

            request = request_for(model["tags"])
            (out / "request.json").write_text(json.dumps(request, indent=2) + "\n")
            with deployment.bound(str(config_path)) as kelvane:
                text = admin.read_record(record_path)
                table = admin.load(kelvane.config, MODEL_ID, text)
                print(f"stored {record_path} as model {MODEL_ID} in {table}")
                print(
                    f"running model {MODEL_ID} over {FAULT_WINDOW.replace(',', ' to ')} "
                    f"(the injected sensor faults)"
                )
                return pipeline.report(
                    kelvane,
                    request,
                    out=out / "result.json",
                    plot=out / "chart.png",
                    report_path=out / "report.json",
                    xlsx=out / "report.xlsx",
                    log=True,
                )
    finally:
        if saved_password is None:
            os.environ.pop(PASSWORD_ENV, None)
        else:
            os.environ[PASSWORD_ENV] = saved_password


def _demo(args):
    try:
        if args.live:
            from .watch import __main__ as watch_main
            from .watch import live

            try:
                address = watch_main.address(args.dashboard)
            except ValueError as e:
                raise cli.InputError(str(e)) from None
            if not watch_main.loopback(address[0]):
                raise cli.InputError("--dashboard: the live demo serves on loopback only")
            cli.setup_logging("demo", args)
            live.live(args.out, args.speed, address)
            return
        demo(args.out)
    except OSError as e:  # a port or folder the machine refuses: say so without a traceback
        raise cli.ToolError(service_failure(e, None) or str(e)) from None


def main(argv=None):
    parser = cli.parser("demo", "Train, store, run and diagnose model 528 on local servers.")
    parser.add_argument(
        "--out",
        default="out",
        help="folder for the result, report, charts and record (default out)",
    )
    parser.add_argument(
        "--live",
        action="store_true",
        help="replay the recording as if now, watch it and serve the dashboard until Ctrl-C",
    )
    parser.add_argument(
        "--speed",
        type=options.number(0.0, 10000.0, what="a speed"),
        default=60.0,
        help="with --live: replayed seconds per second (default 60)",
    )
    parser.add_argument(
        "--dashboard",
        default="127.0.0.1:8050",
        metavar="HOST:PORT",
        help="with --live: the dashboard's address (default 127.0.0.1:8050)",
    )
    args = parser.parse_args(argv)
    return cli.run_tool("demo", lambda: _demo(args))


if __name__ == "__main__":
    sys.exit(main())
