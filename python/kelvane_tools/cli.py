"""What every tool's command line shares: exit codes, the parser, logging and one-line failures.

Exit codes: 0 done, 1 the work failed, 2 bad usage or input, 130 interrupted. A server stopped
by Ctrl-C or SIGTERM has done its work and ends with 0. Every message a tool writes about a
failure is one line on standard error, "<tool>: <what happened>; <what to do>".
"""

import argparse
import logging
import os
import sys

from . import __version__, options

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


port_number = options.port  # the historian's and the watcher's name for it


def add_diagnosis_options(p):
    """--persistence, --onset and --max-missing of the tools that diagnose a result."""
    from . import diagnosis, missing

    p.add_argument(
        "--persistence",
        type=options.whole(1),
        default=diagnosis.PERSISTENCE,
        help="consecutive alarmed (normal) samples that start (end) an episode "
        f"(default {diagnosis.PERSISTENCE})",
    )
    p.add_argument(
        "--onset",
        type=options.whole(1),
        default=diagnosis.ONSET,
        help="first SPE-alarmed samples of an episode that rank its isolated "
        f"variables (default {diagnosis.ONSET})",
    )
    p.add_argument(
        "--max-missing",
        type=options.share,
        default=missing.MAX_MISSING,
        help="a sample missing more than this share of its variables is "
        f"unscored (default {missing.MAX_MISSING:g})",
    )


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


def _quiet(unraisable):
    pass


def run_tool(tool, work):
    """Exit code of work(): an expected failure becomes one line, Ctrl-C "interrupted"."""
    try:
        code = work()
    except ToolError as e:
        print(f"{tool}: {e}", file=sys.stderr, flush=True)
        return e.code
    except KeyboardInterrupt:
        print(f"{tool}: interrupted", file=sys.stderr, flush=True)
        # Ctrl-C can land inside a constructor (a socket's reader, say); the half-made object
        # then complains when it is freed on the way out. The one line above says it all.
        sys.unraisablehook = _quiet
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


def load_config(path):
    """The deployment config module of the file at `path` (kelvane_tools.deployment.load)."""
    from .deployment import load

    return load(path)
