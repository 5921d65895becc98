"""kelvane-watch: keep every model of a watch file running against the historian.

    kelvane-watch WATCH.json --state DIR [--config config.py] [--since TIME] [--until TIME]
        [--dashboard HOST:PORT] [--token TOKEN] [--quiet | --verbose]
    kelvane-watch dashboard --state DIR [--dashboard HOST:PORT] [--token TOKEN]

The first form runs the watch loop (kelvane_tools.watch.cycle) on the state folder DIR, and with
--dashboard also serves the dashboard from the same process; the second serves the dashboard of
a state folder alone (default 127.0.0.1:8050). A dashboard on any address but loopback needs a
token (--token, else the environment variable KELVANE_WATCH_TOKEN) on every request.

--since starts a model without stored samples at that time (a backfill in bounded steps);
--until stops once every sample up to that time is processed. Ctrl-C or SIGTERM finishes the
current write and ends with 0; a refused watch file or option ends with 2, a replay that cannot
finish (a model failing again and again) or a second watcher on the same folder with 1.
"""

import argparse
import ipaddress
import logging
import os
import signal
import sys
import threading

from .. import cli, options
from . import cycle, state, watchfile

TOKEN_ENV = "KELVANE_WATCH_TOKEN"
DEFAULT_DASHBOARD = "127.0.0.1:8050"
log = logging.getLogger("kelvane_tools.watch")


def address(text):
    """(host, port) of HOST:PORT ([v6]:PORT too)."""
    host, sep, port = text.rpartition(":")
    if not sep or not host:
        raise ValueError(f"--dashboard {text!r} is not HOST:PORT")
    host = host.strip("[]")
    try:
        number = options.port(port)
    except argparse.ArgumentTypeError as e:
        raise ValueError(f"--dashboard {text!r}: {e}") from None
    return host, number


def loopback(host):
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def dashboard_token(host, given):
    """The token the dashboard asks for on `host` (None on loopback without one)."""
    token = given or os.environ.get(TOKEN_ENV) or None
    if token is None and not loopback(host):
        raise cli.InputError(
            f"--dashboard {host}: an address other than loopback needs a token; "
            f"pass --token or set {TOKEN_ENV}"
        )
    if token is not None and len(token) < 16:
        raise cli.InputError("the dashboard token must be at least 16 characters long")
    return token


def _signals(stop):
    if threading.current_thread() is not threading.main_thread():
        return {}

    def on_signal(_signum, _frame):
        stop.set()

    return {number: signal.signal(number, on_signal) for number in (signal.SIGINT, signal.SIGTERM)}


def _restore(previous):
    for number, handler in previous.items():
        signal.signal(number, handler)


def _serve_dashboard(args):
    from . import dashboard

    cli.setup_logging("watch", args)
    try:
        host, port = address(args.dashboard)
    except ValueError as e:
        raise cli.InputError(str(e)) from None
    token = dashboard_token(host, args.token)
    try:
        state.open_readonly(args.state).close()
    except state.StateError as e:
        raise cli.InputError(str(e)) from None
    stop = threading.Event()
    previous = _signals(stop)
    try:
        server = dashboard.serve(args.state, host, port, token)
        print(f"watch: dashboard of {args.state} on {server.url}", flush=True)
        stop.wait()
        server.stop()
    except OSError as e:
        raise cli.ToolError(f"cannot listen on {args.dashboard}: {e.strerror or e}") from None
    finally:
        _restore(previous)
    return cli.EXIT_DONE


def _watch(args):
    cli.setup_logging("watch", args)
    try:
        watch = watchfile.read(args.watch)
        since = cycle.parse_time(args.since, "--since") if args.since else None
        until = cycle.parse_time(args.until, "--until") if args.until else None
    except ValueError as e:
        raise cli.InputError(str(e)) from None
    if since is not None and until is not None and until < since:
        raise cli.InputError("--until lies before --since")
    config = cli.load_config(args.config) if args.config else None
    server = None
    url = None
    if args.dashboard:
        try:
            host, port = address(args.dashboard)
        except ValueError as e:
            raise cli.InputError(str(e)) from None
        token = dashboard_token(host, args.token)
    stop = threading.Event()
    previous = _signals(stop)
    try:
        if args.dashboard:
            from . import dashboard

            lock = state.FolderLock(args.state)
            try:
                lock.acquire().release()  # refuse a second watcher before binding a port
                state.open_state(args.state).close()
                server = dashboard.serve(args.state, host, port, token)
            except OSError as e:
                raise cli.ToolError(
                    f"cannot listen on {args.dashboard}: {e.strerror or e}"
                ) from None
            url = server.url
            print(f"watch: dashboard on {url}", flush=True)
        watcher = cycle.Watcher(watch, args.state, config, since, until, stop=stop, url=url)
        watcher.run()
    except state.StateError as e:
        raise cli.ToolError(str(e)) from None
    except cycle.GaveUp as e:
        raise cli.ToolError(f"{e}; the samples so far are kept, start it again to go on") from None
    except ModuleNotFoundError as e:
        if e.name != "config":
            raise
        raise cli.InputError(
            "no deployment config: put config.py on the import path or pass "
            "--config FILE (see examples/config.example.py)"
        ) from None
    finally:
        if server is not None:
            server.stop()
        _restore(previous)
    log.info("stopped" if stop.is_set() else "every sample up to --until is in")
    return cli.EXIT_DONE


def _dashboard_options(p):
    p.add_argument(
        "--dashboard",
        default=None,
        metavar="HOST:PORT",
        help=f"serve the dashboard on this address (default for the dashboard "
        f"command: {DEFAULT_DASHBOARD})",
    )
    p.add_argument(
        "--token",
        help=f"token the dashboard asks for (default: ${TOKEN_ENV}); "
        "required on an address other than loopback",
    )


def main(argv=None):
    argv = sys.argv[1:] if argv is None else list(argv)
    if argv[:1] == ["dashboard"]:
        p = cli.parser(
            "watch",
            "Serve the dashboard of a watcher's state folder.",
            server=True,
            prog="kelvane-watch dashboard",
        )
        p.add_argument("--state", required=True, help="the watcher's state folder")
        _dashboard_options(p)
        args = p.parse_args(argv[1:])
        args.dashboard = args.dashboard or DEFAULT_DASHBOARD
        return cli.run_tool("watch", lambda: _serve_dashboard(args))
    p = cli.parser(
        "watch",
        "Keep the models of a watch file running against the historian, "
        "alert on episodes, and serve a dashboard (kelvane-watch dashboard "
        "--state DIR serves it alone).",
        server=True,
    )
    p.add_argument("watch", help="watch file (JSON): models, interval, lag_s, persistence, alerts")
    p.add_argument("--state", required=True, help="state folder (created when missing)")
    options.add_config(p)
    p.add_argument(
        "--since",
        metavar="TIME",
        help="start models without samples at this time (UTC, like '2021-01-13 12:52:40')",
    )
    p.add_argument("--until", metavar="TIME", help="stop once every sample up to this time is in")
    _dashboard_options(p)
    args = p.parse_args(argv)
    return cli.run_tool("watch", lambda: _watch(args))


if __name__ == "__main__":
    sys.exit(main())
