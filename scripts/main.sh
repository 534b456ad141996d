#!/usr/bin/env bash
# The main job: install the Debian packages, build the package, then run the
# examples:
# a container round trip (write, reopen, print what it holds) and the
# compression of a realistic synthetic cube (36 dated GeoTIFFs of 480 x 640
# pixels x 4 bands: written, compressed on the CPU trainer into a container
# and one with stored corrections, both read back, with the compression
# ratios, the share of corrected values, the errors and the times printed).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The package alone: the test and benchmark programs are built by test.sh.
bash "$root/scripts/build.sh" quorlib_package
cd "$root"
out="${1:-$root/out}"
export PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}"
/usr/bin/python3 examples/container_tour.py "$out"
/usr/bin/python3 examples/compress_tour.py "$out"
