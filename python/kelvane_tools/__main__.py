"""`python -m kelvane_tools`: lists the tools, one line each."""

import argparse
import sys

from . import __version__

# (module, console script, what it does)
TOOLS = (
    ("train", "kelvane-train", "build a model record from a CSV of normal operation"),
    ("run", "kelvane-run", "run a request document through Kelvane.main: summary, JSON and chart"),
    (
        "modelstore",
        "kelvane-modelstore",
        "serve a local model store over SQL Server's protocol, init its tables, load a record",
    ),
    ("historian", "kelvane-historian", "serve recorded plant data over the historian's HTTP API"),
    ("demo", "kelvane-demo", "the whole road of one request, on the bundled plant data"),
    (
        "fleet",
        "kelvane-fleet",
        "run many models over windows of history on a Dask cluster, resumable",
    ),
    (
        "watch",
        "kelvane-watch",
        "keep models running against the historian: alerts, resumable state, a dashboard",
    ),
)


def listing():
    width = max(len(script) for _, script, _ in TOOLS)
    lines = [
        f"kelvane_tools {__version__}. Options of each tool: 'kelvane-TOOL --help' "
        "or 'python -m kelvane_tools.TOOL --help'.",
        "",
    ]
    lines += [f"  {script:<{width}}  {text}" for _, script, text in TOOLS]
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python -m kelvane_tools", description="Lists the Kelvane companion tools."
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {__version__}")
    parser.parse_args(argv)
    print(listing())
    return 0


if __name__ == "__main__":
    sys.exit(main())
