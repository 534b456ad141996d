#!/usr/bin/env bash
# The main job: install the Debian packages, build, then run the examples:
# a container round trip (write, reopen, print what it holds) and the training
# of a small GeoTIFF cube's field (load, prepare, build, fit, report the error).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root"
out="${1:-$root/out}"
export PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}"
/usr/bin/python3 examples/container_tour.py "$out"
/usr/bin/python3 examples/encoder_tour.py "$out"
