"""`python -m quorvex`: the command line (quorvex/_cli.py)."""

import sys

from quorvex._cli import main

if __name__ == "__main__":
    sys.exit(main())
