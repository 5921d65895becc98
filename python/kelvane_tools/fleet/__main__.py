"""`python -m kelvane_tools.fleet`."""

import sys

from .command import main

sys.exit(main())
