"""Command line of the model-store server: serve a SQLite file, create the tables, load a record."""

import argparse
import getpass
import logging
import os
import sys

from .. import cli, options
from ..constants import DATABASE, MODELSTORE_PORT, PASSWORD_ENV
from ..serving import serve_until_signalled
from . import admin
from .admin import CommandError, StoreError

DESCRIPTION = (
    """\
Kelvane model store.

'serve' runs a TEST AND DEMO STAND-IN for SQL Server: it speaks enough of SQL Server's
wire protocol (TDS 7.4, no encryption) for pymssql, tsql and pytds, and keeps database
'alert' in a SQLite file. It is not a database server for production use. Its password
comes from the environment variable %s, or from a prompt when that is unset and a
terminal is attached; it is never taken from the command line.

'init' and 'load' connect like the Kelvane module does, with the deployment's 'config'
module (_SQL_IP, _PORT, _SQL_PWD; login 'sa', database 'alert'), from --config FILE or the
import path, so they work against this stand-in and against a real SQL Server alike.
"""
    % PASSWORD_ENV
)

log = logging.getLogger("kelvane_tools.modelstore")


def _server_password():
    password = os.environ.get(PASSWORD_ENV)
    if password is None and sys.stdin is not None and sys.stdin.isatty():
        password = getpass.getpass("Model-store password: ")
    if not password:
        raise CommandError(
            "no password: set %s or run from a terminal to be asked for one" % PASSWORD_ENV
        )
    return password


def serve(args):
    import sqlite3

    from .server import ModelStoreServer

    cli.setup_logging("modelstore", args)
    password = _server_password()
    server = ModelStoreServer(
        args.db,
        password,
        host=args.host,
        port=args.port,
        keep_queries=False,
        **{name: getattr(args, name) for name, *_ in _LIMITS},
    )

    try:
        server.start()
    except sqlite3.Error as exc:
        raise CommandError("cannot open %s: %s" % (args.db, exc)) from None
    except OSError as exc:
        raise StoreError(
            "cannot listen on %s port %d: %s" % (args.host, args.port, exc.strerror or exc)
        ) from None

    def announce():
        host = "[%s]" % server.host if ":" in server.host else server.host
        print(
            "model-store server (test and demo stand-in) listening on %s:%d" % (host, server.port),
            flush=True,
        )

    serve_until_signalled(server, announce)
    log.info("stopped")
    return 0


def init(args):
    admin.init(admin.deployment_config(args.config))
    print("tables Model_CFG and model_version are in database %s" % DATABASE)
    return 0


def load(args):
    text = admin.read_record(args.file)
    table = admin.load(admin.deployment_config(args.config), args.model_id, text, args.version)
    suffix = " version %s" % args.version if args.version is not None else ""
    print("stored %s as model %d%s in %s" % (args.file, args.model_id, suffix, table))
    return 0


# The server's limits: (keyword, type, help); the defaults are the server's own.
_LIMITS = (
    (
        "max_connections",
        options.whole(1),
        "connections served at once (default %(default)s); a few more are refused with "
        "error 17809, any beyond that closed at once; one address gets all but a quarter of "
        "either",
    ),
    (
        "login_timeout",
        options.positive,
        "seconds a client has from connecting to a completed login (default %(default)s)",
    ),
    (
        "idle_timeout",
        options.positive,
        "seconds a logged-in client may stay silent, and any one message or reply may take "
        "(default %(default)s)",
    ),
    (
        "max_login_bytes",
        options.whole(1),
        "largest message before login, in bytes (default %(default)s); a larger one is refused "
        "and the connection closed",
    ),
    (
        "max_batch_bytes",
        options.whole(1),
        "largest message after login, in bytes (default %(default)s); a larger one gets error 701",
    ),
    (
        "max_batch_tokens",
        options.whole(1),
        "most words and symbols in one batch (default %(default)s); more get error 8623",
    ),
    (
        "failed_login_delay",
        options.number(0.0, low_open=False),
        "seconds between the login checks of an address after 3 failed logins in a row, "
        "doubling with each further failure up to 16 times (default %(default)s; 0: none)",
    ),
)


def _parser():
    parser = cli.parser(
        "modelstore", DESCRIPTION, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    p = commands.add_parser(
        "serve",
        help="run the test and demo stand-in server on a SQLite file",
        description="Run the model-store server, a test and demo stand-in "
        "for SQL Server. Password from %s or a prompt." % PASSWORD_ENV,
    )
    p.add_argument(
        "--db",
        required=True,
        metavar="FILE.sqlite",
        help="SQLite file holding database 'alert' (created when missing)",
    )
    p.add_argument(
        "--port",
        type=options.port,
        default=MODELSTORE_PORT,
        help="TCP port (default %(default)s; 0 picks a free one and prints it)",
    )
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    cli.add_logging_options(p)
    import inspect

    from .server import ModelStoreServer

    defaults = inspect.signature(ModelStoreServer).parameters
    for name, kind, text in _LIMITS:
        p.add_argument(
            "--" + name.replace("_", "-"),
            type=kind,
            default=defaults[name].default,
            metavar="N",
            help=text,
        )
    p.set_defaults(run=serve)

    p = commands.add_parser(
        "init",
        help="create the tables Model_CFG and model_version",
        description="Create database alert's tables Model_CFG and "
        "model_version where missing, connecting with the "
        "deployment's config module.",
    )
    options.add_config(p)
    p.set_defaults(run=init)

    p = commands.add_parser(
        "load",
        help="store a model record file under a model id",
        description="Store a JSON model record under a model id (in "
        "model_version when --version is given, else in "
        "Model_CFG), replacing the record stored there before.",
    )
    p.add_argument("--model-id", type=int, required=True, metavar="N")
    p.add_argument("--version", metavar="V")
    p.add_argument("file", metavar="FILE", help="the record's JSON text (UTF-8)")
    options.add_config(p)
    p.set_defaults(run=load)
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    # Ctrl-C at the password prompt or during a load ends with one line and 130.
    return cli.run_tool("modelstore", lambda: args.run(args))


if __name__ == "__main__":
    sys.exit(main())
