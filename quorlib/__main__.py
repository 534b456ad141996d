"""``python3 -m quorlib``: the package's command-line tool, the same as the ``quorlib`` command."""

import sys

from quorlib.cli import main

if __name__ == "__main__":
    sys.exit(main())
