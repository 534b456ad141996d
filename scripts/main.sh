#!/usr/bin/env bash
# The main job: install the Debian packages, build, then run the example round
# trip (write a container, reopen it, print what it holds).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
cd "$root"
PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 examples/container_tour.py "${1:-$root/out}"
