"""The fleet command's parts: options, the cluster (embedded or an existing scheduler), the
run; its entry is kelvane_tools.fleet.__main__.main."""

import contextlib
import json
import os
import signal
from pathlib import Path

from .. import cli, deployment, options
from .fleetfile import requests_of
from .runner import format_outcome, run_fleet
from .task import BACKOFF, RETRIES

# The scheduler's own web routes (health, metrics) still listen: on any free loopback port,
# never the well-known 8787 of a cluster someone else runs.
LOOPBACK_SCHEDULER = {"dashboard": False, "dashboard_address": "127.0.0.1:0"}


@contextlib.contextmanager
def _interrupts_ignored():
    """Ctrl-C reaches every process of the terminal's group; worker processes started in this
    block inherit the ignoring and leave the interrupt to this one, which cancels cleanly."""
    try:
        previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    except ValueError:  # not the main thread: nothing to change
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def _cluster(workers):
    """An embedded cluster of `workers` processes on loopback, with no dashboard."""
    import logging

    from distributed import LocalCluster

    with _interrupts_ignored():
        return LocalCluster(
            n_workers=workers,
            threads_per_worker=1,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            worker_dashboard_address=None,
            silence_logs=logging.ERROR,
            scheduler_kwargs=LOOPBACK_SCHEDULER,
        )


def parser():
    parser = cli.parser(
        "fleet",
        "Run a fleet of models over windows of history (or a list of requests) on a Dask cluster.",
    )
    parser.add_argument("fleet", help="fleet file (JSON): models with a backfill, or requests")
    parser.add_argument(
        "--out",
        required=True,
        help="folder for results.jsonl and summary.csv; a rerun skips the tasks already done there",
    )
    where = parser.add_mutually_exclusive_group()
    where.add_argument(
        "--workers",
        type=options.whole(1),
        help="worker processes of the embedded cluster (default: one per core)",
    )
    where.add_argument(
        "--scheduler", help="address of an existing Dask scheduler, e.g. tcp://HOST:8786"
    )
    options.add_config(parser)
    cli.add_diagnosis_options(parser)
    parser.add_argument(
        "--retries",
        type=options.whole(0),
        default=RETRIES,
        help=f"attempts after a refused or reset connection (default {RETRIES})",
    )
    parser.add_argument(
        "--backoff",
        type=options.seconds,
        default=BACKOFF,
        help=f"seconds before the first retry, doubling after each (default {BACKOFF:g})",
    )
    return parser


def _client(args):
    """(client, cluster or None) for the options: an existing scheduler or an embedded one."""
    from distributed import Client

    if args.scheduler:
        try:
            return Client(args.scheduler, timeout=30), None
        except ValueError as e:  # an address Dask cannot read
            raise cli.InputError(f"--scheduler: {e}") from None
        except (OSError, TimeoutError) as e:
            raise cli.ToolError(f"cannot reach {args.scheduler}: {e}") from None
    cluster = None
    try:
        cluster = _cluster(args.workers or os.cpu_count() or 1)
        return Client(cluster), cluster
    except (OSError, TimeoutError) as e:
        if cluster is not None:
            cluster.close()
        raise cli.ToolError(f"cannot reach the embedded cluster: {e}") from None


def fleet(args):
    try:
        with open(args.fleet, encoding="utf-8") as f:
            requests = requests_of(json.load(f))
    except OSError as e:
        raise cli.InputError(f"cannot read {args.fleet}: {e.strerror or e}") from None
    except json.JSONDecodeError as e:
        raise cli.InputError(f"{args.fleet} is not JSON: {e}") from None
    except ValueError as e:  # FleetError, a file that is not UTF-8 text
        raise cli.InputError(str(e)) from None
    config = deployment.ship(deployment.load(args.config))
    try:
        Path(args.out).mkdir(parents=True, exist_ok=True)
    except OSError as e:
        raise cli.InputError(f"--out: {e}") from None
    try:
        import distributed  # noqa: F401 (only to say what is missing before any work)
    except ImportError:
        raise cli.InputError(
            'needs Dask\'s distributed scheduler: pip install "kelvane[fleet]"'
        ) from None
    client, cluster = _client(args)
    try:
        outcome = run_fleet(
            requests,
            args.out,
            client,
            config,
            persistence=args.persistence,
            retries=args.retries,
            backoff=args.backoff,
            onset=args.onset,
            max_missing=args.max_missing,
        )
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    print(format_outcome(outcome, args.out))
    return outcome.exit_code
