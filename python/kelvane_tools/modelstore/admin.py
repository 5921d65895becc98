"""Creating the model tables and storing model records, connected the way the module connects.

These work against the stand-in server and a real SQL Server alike: one pymssql connection with
the deployment config's _SQL_IP, _PORT and _SQL_PWD, login 'sa', database 'alert'.
"""

import json
import math

from .. import cli, deployment
from ..failures import sql_failure
from ..constants import DATABASE, LOGIN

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


def deployment_config(path=None):
    """The config module of the file at `path`, else `config` on the import path."""
    return deployment.load(path)


# Seconds for the login and for each statement when config._SQL_TIMEOUT is not set, as the
# module's own lookups wait.
TIMEOUT = (30, 300)


def timeouts(config):
    """(login, statement) seconds from config._SQL_TIMEOUT: one number for both or a pair,
    rounded up to whole seconds, since the client counts in those."""
    setting = getattr(config, "_SQL_TIMEOUT", TIMEOUT)
    pair = setting if isinstance(setting, (tuple, list)) else (setting, setting)
    if len(pair) != 2 or not all(
        isinstance(v, (int, float)) and not isinstance(v, bool) and 0 < v < math.inf for v in pair
    ):
        raise CommandError(
            "config._SQL_TIMEOUT must be a positive number of seconds or a "
            "(login, statement) pair of them, not %r" % (setting,)
        )
    return tuple(math.ceil(v) for v in pair)


def connect(config):
    """A pymssql connection to the model store `config` names, with bounded waits."""
    import pymssql

    try:
        settings = {"host": config._SQL_IP, "password": config._SQL_PWD, "port": config._PORT}
    except AttributeError as exc:
        raise CommandError("deployment config: %s" % (exc,)) from None
    login_timeout, timeout = timeouts(config)
    try:
        return pymssql.connect(
            user=LOGIN,
            database=DATABASE,
            charset="utf8",
            login_timeout=login_timeout,
            timeout=timeout,
            **settings,
        )
    except pymssql.Error as exc:
        raise StoreError(sql_failure(exc, config)) from None


def run(statements, config):
    """Run (sql, params) pairs in one transaction and commit; the client quotes the params."""
    import pymssql

    conn = connect(config)
    try:
        cursor = conn.cursor()
        for statement, params in statements:
            cursor.execute(statement, params)
        conn.commit()
    except pymssql.Error as exc:
        raise StoreError(sql_failure(exc, config)) from None
    finally:
        conn.close()


def init(config):
    """Create the tables Model_CFG and model_version where missing."""
    run([(statement, None) for statement in CREATE_TABLES], config)


def checked_text(text, source):
    """The record text, refused with CommandError when the evaluation would misread it."""
    try:
        record = json.loads(text)
    except ValueError as exc:
        raise CommandError("%s is not JSON: %s" % (source, exc)) from None
    # A record refused here is not found out at the next request.
    from ..diagnosis.records import RecordError, check_record

    try:
        check_record(record)
    except RecordError as exc:
        raise CommandError("%s: %s" % (source, exc)) from None
    return text


def read_record(path):
    """The checked JSON text of a record file."""
    try:
        with open(path, encoding="utf-8") as handle:
            text = handle.read()
    except (OSError, UnicodeDecodeError) as exc:
        raise CommandError("cannot read %s: %s" % (path, exc)) from None
    return checked_text(text, path)


def load(config, model_id, text, version=None):
    """Store record `text` under `model_id` (in model_version when `version` is given, else in
    Model_CFG), replacing the one stored there, so the lookups find the record just loaded.
    Returns the table's name."""
    if version is None:
        run(
            [
                ("DELETE FROM [alert].[dbo].[Model_CFG] WHERE model_id = %s", (model_id,)),
                (
                    "INSERT INTO [alert].[dbo].[Model_CFG] (model_id, Model_info) VALUES (%s, %s)",
                    (model_id, text),
                ),
            ],
            config,
        )
        return "Model_CFG"
    run(
        [
            (
                "DELETE FROM [alert].[dbo].[model_version] WHERE model_id = %s AND version = %s",
                (model_id, version),
            ),
            (
                "INSERT INTO [alert].[dbo].[model_version] (model_id, version, Model_info) "
                "VALUES (%s, %s, %s)",
                (model_id, version, text),
            ),
        ],
        config,
    )
    return "model_version"
