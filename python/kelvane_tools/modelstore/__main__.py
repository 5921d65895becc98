"""Command line of the model-store server: serve a SQLite file, create the tables, load a record."""
import argparse
import getpass
import importlib
import json
import logging
import os
import signal
import sys
import threading

from .. import cli

PASSWORD_ENV = cli.SERVER_PASSWORD_ENV
LOGIN = cli.LOGIN
DATABASE = "alert"

DESCRIPTION = """\
Kelvane model store.

'serve' runs a TEST AND DEMO STAND-IN for SQL Server: it speaks enough of SQL Server's
wire protocol (TDS 7.4, no encryption) for pymssql, tsql and pytds, and keeps database
'alert' in a SQLite file. It is not a database server for production use. Its password
comes from the environment variable %s, or from a prompt when that is unset and a
terminal is attached; it is never taken from the command line.

'init' and 'load' connect like the Kelvane module does, with the deployment's 'config'
module (_SQL_IP, _PORT, _SQL_PWD; login 'sa', database 'alert'), from --config FILE or the
import path, so they work against this stand-in and against a real SQL Server alike.
""" % PASSWORD_ENV

CREATE_TABLES = (
    "IF OBJECT_ID(N'[alert].[dbo].[Model_CFG]', N'U') IS NULL "
    "CREATE TABLE [alert].[dbo].[Model_CFG] (model_id INT, Model_info NVARCHAR(MAX))",
    "IF OBJECT_ID(N'[alert].[dbo].[model_version]', N'U') IS NULL "
    "CREATE TABLE [alert].[dbo].[model_version] "
    "(model_id INT, version NVARCHAR(100), Model_info NVARCHAR(MAX))",
)


class CommandError(cli.InputError):
    """What the command was given is refused (exit 2)."""


class StoreError(cli.ToolError):
    """The model store could not be reached or refused the work (exit 1)."""


log = logging.getLogger("kelvane_tools.modelstore")


def _server_password():
    password = os.environ.get(PASSWORD_ENV)
    if password is None and sys.stdin is not None and sys.stdin.isatty():
        password = getpass.getpass("Model-store password: ")
    if not password:
        raise CommandError("no password: set %s or run from a terminal to be asked for one"
                           % PASSWORD_ENV)
    return password


def serve(args):
    from .server import ModelStoreServer

    cli.setup_logging("modelstore", args)
    password = _server_password()
    stop = threading.Event()

    def on_signal(_signum, _frame):
        stop.set()

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    import sqlite3

    server = ModelStoreServer(args.db, password, host=args.host, port=args.port,
                              keep_queries=False,
                              **{name: getattr(args, name) for name, *_ in _LIMITS})
    try:
        server.start()
    except sqlite3.Error as exc:
        raise CommandError("cannot open %s: %s" % (args.db, exc)) from None
    except OSError as exc:
        raise StoreError("cannot listen on %s port %d: %s"
                         % (args.host, args.port, exc.strerror or exc)) from None
    try:
        host = "[%s]" % server.host if ":" in server.host else server.host
        print("model-store server (test and demo stand-in) listening on %s:%d"
              % (host, server.port), flush=True)
        # A bounded wait lets the signal handler run promptly on every platform.
        while not stop.wait(0.5):
            pass
    finally:
        server.stop()
    log.info("stopped")
    return 0


def _connect(config_path=None):
    if config_path is not None:
        config = cli.load_config(config_path)
    else:
        try:
            config = importlib.import_module("config")
        except ImportError:
            raise CommandError("no deployment 'config' module on the import path (it provides "
                               "_SQL_IP, _PORT and _SQL_PWD); pass --config FILE") from None
    import pymssql

    try:
        settings = {"host": config._SQL_IP, "password": config._SQL_PWD, "port": config._PORT}
    except AttributeError as exc:
        raise CommandError("deployment config: %s" % (exc,)) from None
    try:
        return pymssql.connect(user=LOGIN, database=DATABASE, charset="utf8", **settings), config
    except pymssql.Error as exc:
        raise StoreError(cli.sql_failure(exc, config)) from None


def _run(statements, config_path=None):
    """Run (sql, params) pairs in one transaction and commit; the client quotes the params."""
    import pymssql

    conn, config = _connect(config_path)
    try:
        cursor = conn.cursor()
        for statement, params in statements:
            cursor.execute(statement, params)
        conn.commit()
    except pymssql.Error as exc:
        raise StoreError(cli.sql_failure(exc, config)) from None
    finally:
        conn.close()


def init(args):
    _run([(statement, None) for statement in CREATE_TABLES], args.config)
    print("tables Model_CFG and model_version are in database %s" % DATABASE)
    return 0


def load(args):
    try:
        with open(args.file, encoding="utf-8") as handle:
            text = handle.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise CommandError("cannot read %s: %s" % (args.file, exc)) from None
    try:
        record = json.loads(text)
    except ValueError as exc:
        raise CommandError("%s is not JSON: %s" % (args.file, exc)) from None
    # A record the evaluation would misread is refused here, not found out at the next request.
    from ..diagnosis import RecordError, check_record

    try:
        check_record(record)
    except RecordError as exc:
        raise CommandError("%s: %s" % (args.file, exc)) from None
    # Replace, so the record just loaded is the one the lookups find.
    if args.version is None:
        _run([("DELETE FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", (args.model_id,)),
              ("INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)",
               (args.model_id, text))], args.config)
    else:
        _run([("DELETE FROM [alert].[dbo].[model_version] WHERE model_id = %s AND version = %s",
               (args.model_id, args.version)),
              ("INSERT INTO [alert].[dbo].[model_version] (model_id, version, Model_info) "
               "VALUES (%s, %s, %s)", (args.model_id, args.version, text))], args.config)
    where = "model_version" if args.version is not None else "Model_CFG"
    suffix = " version %s" % args.version if args.version is not None else ""
    print("stored %s as model %d%s in %s" % (args.file, args.model_id, suffix, where))
    return 0


def _port(text):
    port = int(text)
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError("port must be 0 to 65535")
    return port


def _positive(kind, zero=False):
    def convert(text):
        value = kind(text)
        if not (0 < value < float("inf") or (zero and value == 0)):
            raise argparse.ArgumentTypeError("must be %s" % ("0 or more" if zero else "positive"))
        return value
    return convert


# The server's limits: (keyword, type, help); the defaults are the server's own.
_LIMITS = (
    ("max_connections", _positive(int),
     "connections served at once (default %(default)s); a few more are refused with "
     "error 17809, any beyond that closed at once"),
    ("login_timeout", _positive(float),
     "seconds a client has from connecting to a completed login (default %(default)s)"),
    ("idle_timeout", _positive(float),
     "seconds a logged-in client may stay silent, and any one message or reply may take "
     "(default %(default)s)"),
    ("max_login_bytes", _positive(int),
     "largest message before login, in bytes (default %(default)s); a larger one is refused "
     "and the connection closed"),
    ("max_batch_bytes", _positive(int),
     "largest message after login, in bytes (default %(default)s); a larger one gets "
     "error 701"),
    ("max_batch_tokens", _positive(int),
     "most words and symbols in one batch (default %(default)s); more get error 8623"),
    ("failed_login_delay", _positive(float, zero=True),
     "seconds between the login checks of an address after 3 failed logins in a row, "
     "doubling with each further failure up to 16 times (default %(default)s; 0: none)"),
)


def _config_option(p):
    p.add_argument("--config", metavar="FILE",
                   help="deployment config file (default: `config` on the import path)")


def _parser():
    parser = cli.parser("modelstore", DESCRIPTION,
                        formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.required = True

    p = commands.add_parser("serve", help="run the test and demo stand-in server on a SQLite file",
                            description="Run the model-store server, a test and demo stand-in "
                                        "for SQL Server. Password from %s or a prompt."
                                        % PASSWORD_ENV)
    p.add_argument("--db", required=True, metavar="FILE.sqlite",
                   help="SQLite file holding database 'alert' (created when missing)")
    p.add_argument("--port", type=_port, default=1433,
                   help="TCP port (default 1433; 0 picks a free one and prints it)")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1)")
    cli.add_logging_options(p)
    import inspect

    from .server import ModelStoreServer

    defaults = inspect.signature(ModelStoreServer).parameters
    for name, kind, text in _LIMITS:
        p.add_argument("--" + name.replace("_", "-"), type=kind,
                       default=defaults[name].default, metavar="N", help=text)
    p.set_defaults(run=serve)

    p = commands.add_parser("init", help="create the tables Model_CFG and model_version",
                            description="Create database alert's tables Model_CFG and "
                                        "model_version where missing, connecting with the "
                                        "deployment's config module.")
    _config_option(p)
    p.set_defaults(run=init)

    p = commands.add_parser("load", help="store a model record file under a model id",
                            description="Store a JSON model record under a model id (in "
                                        "model_version when --version is given, else in "
                                        "Model_CFG), replacing the record stored there before.")
    p.add_argument("--model-id", type=int, required=True, metavar="N")
    p.add_argument("--version", metavar="V")
    p.add_argument("file", metavar="FILE", help="the record's JSON text (UTF-8)")
    _config_option(p)
    p.set_defaults(run=load)
    return parser


def main(argv=None):
    args = _parser().parse_args(argv)
    # Ctrl-C at the password prompt or during a load ends with one line and 130.
    return cli.run_tool("modelstore", lambda: args.run(args))


if __name__ == "__main__":
    sys.exit(main())
