"""What the services' failures mean, in one place: the one-line explanations every tool
prints, and which failures a later attempt may not meet.

pymssql reports SQL Server's error numbers for a statement the server refused and
DB-Library's for a connection that failed; `SQL_CODES` names those the tools tell apart.
"""

import json
import re
from urllib.parse import parse_qsl, urlsplit

from . import cli
from .constants import HISTORIAN_PORT, LOGIN, PASSWORD_ENV

LOGIN_FAILED = 18456
NO_TABLE = 208
SQL_CODES = {
    LOGIN_FAILED: "login failed",
    NO_TABLE: "invalid object name",
    17809: "the server's connection limit is reached",
    20002: "connection failed",
    20003: "connection timed out",
    20004: "read from the server failed",
    20006: "write to the server failed",
    20009: "the server is unavailable or does not exist",
    20017: "unexpected end of the server's reply",
}
# No server to talk to: the settings or the server's state are at fault.
UNREACHABLE = frozenset({20002, 20003, 20009})
# A connection refused or broken on the way, which a later attempt may not meet.
CONNECTION_LOST = frozenset({17809, 20004, 20006, 20009, 20017})

# The deployment settings the module reads, and what each one names.
SETTINGS = {
    "_EXA_IP": "the historian's host",
    "_SQL_IP": "the model store's host",
    "_PORT": "the model store's port",
    "_SQL_PWD": "the model store's password",
}


def _setting(config, name, default="?"):
    try:
        return getattr(config, name)
    except Exception:
        return default


def _errno_text(text):
    """'Connection refused' out of a library's nested error text, or None."""
    found = re.search(r"\[Errno -?\d+\] ([^'\")\]]+)", text) or re.search(
        r"Net-Lib error during ([^(\n]+?)\s*\(", text
    )
    return found.group(1).strip() if found else None


def _number_and_text(error):
    """pymssql's (number, text): its args themselves for a statement the server refused, a pair
    in args[0] for a failed connect."""
    args = getattr(error, "args", ())
    for pair in (args[:2], args[0] if args else None):
        if (
            isinstance(pair, tuple)
            and len(pair) == 2
            and isinstance(pair[0], int)
            and not isinstance(pair[0], bool)
            and isinstance(pair[1], (str, bytes))
        ):
            return pair
    return None


def sql_error_number(error):
    """The SQL Server or DB-Library error number of a pymssql failure, or None."""
    pair = _number_and_text(error)
    return pair[0] if pair is not None else None


def _pymssql_error(error):
    try:
        import pymssql
    except ImportError:
        return False
    return isinstance(error, pymssql.Error)


def sql_failure(error, config):
    """One line for a pymssql failure of the module or of our own connection, else None."""
    if not _pymssql_error(error):
        return None
    code, text = sql_error_number(error), str(error)
    pair = _number_and_text(error)
    if pair is not None:
        text = pair[1].decode("utf-8", "replace") if isinstance(pair[1], bytes) else str(pair[1])
    host, port = _setting(config, "_SQL_IP"), _setting(config, "_PORT")
    where = f"the model store at {host}:{port} (config._SQL_IP, config._PORT)"
    if code == LOGIN_FAILED:
        source = _setting(config, "_PASSWORD_VARIABLE", None)
        held = (
            f"config._SQL_PWD (from the environment variable {source})"
            if source
            else "config._SQL_PWD"
        )
        return (
            f"{where} refused the login of user '{LOGIN}' (error {LOGIN_FAILED}): set its "
            f"password in {held}; a 'kelvane-modelstore serve' takes its password from "
            f"{PASSWORD_ENV}"
        )
    reason = _errno_text(text)
    if code in UNREACHABLE or reason:
        return (
            f"cannot reach {where}: {reason or 'no answer'}; start it "
            f"('kelvane-modelstore serve') or correct those settings"
        )
    line = text.split("DB-Lib error")[0].strip() or text.strip().splitlines()[0]
    if code == NO_TABLE:
        line += "; create the tables with 'kelvane-modelstore init'"
    return f"{where} refused the statement (error {code}): {line}"


def _historian_text(response):
    try:
        body = response.text
    except Exception:
        return ""
    try:
        return str(json.loads(body)["error"])
    except (ValueError, KeyError, TypeError):
        return " ".join(body.split())[:200]


def historian_failure(error, config):
    """One line for a requests failure of the module's historian exchanges, else None."""
    try:
        import requests
    except ImportError:
        return None
    if not isinstance(error, requests.RequestException):
        return None
    host = _setting(config, "_EXA_IP")
    where = f"the historian at {host}:{HISTORIAN_PORT} (config._EXA_IP; the port is fixed)"
    response = getattr(error, "response", None)
    if isinstance(error, requests.HTTPError) and response is not None:
        asked = dict(parse_qsl(urlsplit(response.url or "").query))
        what = (
            f" for {asked.get('ItemName')!r} from {asked.get('StartingTime')} to "
            f"{asked.get('TerminalTime')}"
            if asked
            else ""
        )
        return f"{where} answered {response.status_code}{what}: {_historian_text(response)}"
    if isinstance(error, requests.Timeout):
        limit = _setting(config, "_EXA_TIMEOUT", "(10, 60) by default")
        if "config._EXA_TIMEOUT" in str(error):
            return f"{where}: {error}"
        return (
            f"{where} did not answer in time (config._EXA_TIMEOUT {limit}); check it runs, "
            f"or allow longer"
        )
    if isinstance(error, requests.ConnectionError):
        reason = _errno_text(str(error)) or "no connection"
        return (
            f"cannot reach {where}: {reason}; start it ('kelvane-historian') or correct "
            f"config._EXA_IP"
        )
    text = str(error)
    return f"{where}: {text if len(text) <= 300 else text[:300] + '...'}"


def service_failure(error, config):
    """One line for a failure of the model store or the historian, else None."""
    return sql_failure(error, config) or historian_failure(error, config)


def transient(error):
    """Whether `error` (or what caused it) is a refused or reset connection, which a later
    attempt may not meet; a timeout is not: the peer is there and slow."""
    seen = 0
    while error is not None and seen < 8:
        name = type(error).__module__.split(".")[0]
        if isinstance(error, ConnectionError):
            return True
        if name == "requests":
            timeout = any(c.__name__ == "Timeout" for c in type(error).__mro__)
            if not timeout and any(c.__name__ == "ConnectionError" for c in type(error).__mro__):
                return True
        if (
            name == "pymssql"
            and type(error).__name__ == "OperationalError"
            and sql_error_number(error) in CONNECTION_LOST
        ):
            return True
        error = error.__cause__ or error.__context__
        seen += 1
    return False


def _config_attribute(error):
    """One line for a missing deployment setting, or None for another AttributeError."""
    text = str(error)
    found = re.fullmatch(r"module 'config' has no attribute '(\w+)'", text)
    if found:
        name = found[1]
        meaning = f" ({SETTINGS[name]})" if name in SETTINGS else ""
        return (
            f"the deployment config has no {name}{meaning}; add it (see examples/config.example.py)"
        )
    if text.startswith("config."):
        return f"deployment config: {text}"
    return None


def explained(error, config):
    """The ToolError (InputError for a refused input) whose text says in one line what went
    wrong with a request: its record, a setting of `config`, a service, a file."""
    from .diagnosis import RecordError, RequestError

    if isinstance(error, cli.ToolError):
        return error
    if isinstance(error, (RecordError, RequestError)):
        return cli.InputError(str(error))
    if isinstance(error, AttributeError):
        said = _config_attribute(error)
        return (
            cli.ToolError(f"{type(error).__name__}: {error}")
            if said is None
            else cli.InputError(said)
        )
    if isinstance(error, (TypeError, ValueError)) and str(error).startswith("config."):
        # the module names a setting of the wrong type or value: the deployment's input
        return cli.InputError(f"deployment config: {error}")
    said = service_failure(error, config)
    if said is None and isinstance(error, OSError) and error.filename is not None:
        said = f"cannot write {error.filename}: {error.strerror or error}"
    return cli.ToolError(said or f"{type(error).__name__}: {error}")
