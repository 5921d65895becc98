"""`python -m kelvane_tools.fleet` and the kelvane-fleet console script."""

import sys

from .. import cli
from .command import fleet, parser


def main(argv=None):
    args = parser().parse_args(argv)
    # A second Ctrl-C while the first one is being handled ends with "interrupted" and 130 too.
    return cli.run_tool("fleet", lambda: fleet(args))


if __name__ == "__main__":
    sys.exit(main())
