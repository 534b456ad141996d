"""Runs the desktop viewer: python3 -m quorlib.viewer [FILE]."""

import sys

from quorlib.viewer.interactive import main

main(sys.argv[1:])
