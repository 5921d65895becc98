"""The command-line option types and options that several tools share, written once.

Each type is an argparse `type=` callable: it returns the value or raises
`argparse.ArgumentTypeError` with what the value must be, which argparse turns into the
tool's usage error (exit 2).
"""

import argparse
import math

CONFIG_HELP = "deployment config file (default: `config` on the import path)"


def port(text):
    """A TCP port, 0 to 65535 (0: any free port)."""
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"{text!r} is not a port (0 to 65535)")
    return value


def whole(minimum=1, maximum=None, what="a whole number"):
    """A type of whole numbers from `minimum` (up to `maximum` when given)."""
    if maximum is None:
        wanted = f"{what} of at least {minimum}"
    else:
        wanted = f"{what} from {minimum} to {maximum}"

    def parse(text):
        try:
            value = int(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"{text!r} is not {wanted}") from None
        if value < minimum or (maximum is not None and value > maximum):
            raise argparse.ArgumentTypeError(f"{text!r} is not {wanted}")
        return value

    return parse


def number(low=0.0, high=math.inf, low_open=True, high_open=False, what="a number"):
    """A type of finite numbers in the interval from `low` to `high`, each end open or closed."""
    left, right = "(" if low_open else "[", ")" if high_open else "]"
    wanted = f"{what} in {left}{low:g}, {high:g}{right}"

    def parse(text):
        try:
            value = float(text)
        except ValueError:
            value = math.nan
        inside = (
            math.isfinite(value)
            and (value > low if low_open else value >= low)
            and (value < high if high_open else value <= high)
        )
        if not inside:
            raise argparse.ArgumentTypeError(f"{text!r} is not {wanted}")
        return value

    return parse


positive = number(0.0, math.inf, what="a positive number")
seconds = number(0.0, math.inf, low_open=False, what="a number of seconds")
share = number(0.0, 1.0, low_open=False, high_open=True, what="a share")
open_share = number(0.0, 1.0, high_open=True, what="a share")


def add_config(p):
    """The --config option of the tools that bind Kelvane to a deployment."""
    p.add_argument("--config", metavar="FILE", help=CONFIG_HELP)
