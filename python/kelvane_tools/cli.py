"""What every tool's command line shares: exit codes, the parser, logging and one-line failures.

Exit codes: 0 done, 1 the work failed, 2 bad usage or input, 130 interrupted. A server stopped
by Ctrl-C or SIGTERM has done its work and ends with 0. Every message a tool writes about a
failure is one line on standard error, "<tool>: <what happened>; <what to do>".
"""

import argparse
import json
import logging
import os
import re
import sys
from urllib.parse import parse_qsl, urlsplit

from . import __version__
from .constants import HISTORIAN_PORT, LOGIN, PASSWORD_ENV

EXIT_DONE, EXIT_FAILED, EXIT_USAGE, EXIT_INTERRUPTED = 0, 1, 2, 130


class ToolError(Exception):
    """An expected failure: its text is the whole message, `code` the exit status."""

    code = EXIT_FAILED


class InputError(ToolError):
    """What the user gave (options, files, the request) is refused before the work."""

    code = EXIT_USAGE


class Parser(argparse.ArgumentParser):
    """argparse with the tools' one prefix on its usage errors too."""

    def __init__(self, tool=None, **kwargs):
        if tool is not None:
            kwargs.setdefault("prog", f"kelvane-{tool}")
        super().__init__(**kwargs)
        # A subcommand's parser is made by argparse from its prog, "kelvane-TOOL COMMAND".
        self.tool = tool or self.prog.split()[0].replace("kelvane-", "", 1)

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(EXIT_USAGE, f"{self.tool}: {message} (see --help)\n")


def parser(tool, description, server=False, **kwargs):
    """The tool's parser with --version, and for a server --quiet and --verbose."""
    p = Parser(tool, description=description, **kwargs)
    p.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    if server:
        add_logging_options(p)
    return p


def add_logging_options(p):
    talk = p.add_mutually_exclusive_group()
    talk.add_argument("--quiet", action="store_true", help="log only warnings and errors")
    talk.add_argument(
        "--verbose", action="store_true", help="log details too (connections, refused clients)"
    )


def port_number(text):
    """argparse type of a TCP port."""
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port (0 to 65535)")
    return port


def setup_logging(tool, args):
    """Standard logging on standard error, one line per record under the tool's prefix."""
    level = (
        logging.WARNING
        if getattr(args, "quiet", False)
        else logging.DEBUG
        if getattr(args, "verbose", False)
        else logging.INFO
    )
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"{tool}: %(message)s"))
    root = logging.getLogger("kelvane_tools")
    root.handlers[:] = [handler]
    root.setLevel(level)
    root.propagate = False
    return root


def run_tool(tool, work):
    """Exit code of work(): an expected failure becomes one line, Ctrl-C "interrupted"."""
    try:
        code = work()
    except ToolError as e:
        print(f"{tool}: {e}", file=sys.stderr, flush=True)
        return e.code
    except KeyboardInterrupt:
        print(f"{tool}: interrupted", file=sys.stderr, flush=True)
        return EXIT_INTERRUPTED
    return EXIT_DONE if code is None else code


def output_path(path, option):
    """Refuses an output file whose folder is missing before the work, not after it."""
    if path is None or str(path) == "-":
        return path
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise InputError(f"{option} {path}: the folder {folder} does not exist; create it first")
    if os.path.isdir(path):
        raise InputError(f"{option} {path} is a folder; give a file name")
    return path


def config_module(path):
    """The deployment config module defined by the file at `path`, as the file's code makes it."""
    import importlib.util

    found = importlib.util.spec_from_file_location("config", path)
    if found is None:
        raise ImportError(f"cannot load a config module from {path}")
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def load_config(path):
    """config_module(path), refused with InputError when the file is missing or fails to run."""
    if not os.path.isfile(path):
        raise InputError(f"--config {path}: no such file (see examples/config.example.py)")
    try:
        return config_module(path)
    except Exception as e:
        raise InputError(f"--config {path}: {type(e).__name__}: {e}") from None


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


def sql_failure(error, config):
    """One line for a pymssql failure of the module or of our own connection, else None."""
    try:
        import pymssql
    except ImportError:
        return None
    if not isinstance(error, pymssql.Error):
        return None
    code, text = sql_error_number(error), str(error)
    pair = _number_and_text(error)
    if pair is not None:
        text = pair[1].decode("utf-8", "replace") if isinstance(pair[1], bytes) else str(pair[1])
    host, port = _setting(config, "_SQL_IP"), _setting(config, "_PORT")
    where = f"the model store at {host}:{port} (config._SQL_IP, config._PORT)"
    if code == 18456:
        source = _setting(config, "_PASSWORD_VARIABLE", None)
        held = (
            f"config._SQL_PWD (from the environment variable {source})"
            if source
            else "config._SQL_PWD"
        )
        return (
            f"{where} refused the login of user '{LOGIN}' (error 18456): set its password "
            f"in {held}; a 'kelvane-modelstore serve' takes its password from "
            f"{PASSWORD_ENV}"
        )
    reason = _errno_text(text)
    if code in (20009, 20002, 20003) or reason:
        return (
            f"cannot reach {where}: {reason or 'no answer'}; start it "
            f"('kelvane-modelstore serve') or correct those settings"
        )
    line = text.split("DB-Lib error")[0].strip() or text.strip().splitlines()[0]
    if code == 208:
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
