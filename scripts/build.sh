#!/usr/bin/env bash
# Installs the Debian packages, configures and builds with Ninja: the ninja
# targets given (e.g. quorlib_package, the extension modules alone), or
# everything (tests and benchmarks included) without any. The extension
# modules land in the package tree, so the repository root is importable by
# /usr/bin/python3 once this has run. Ninja runs as many jobs as there are
# CPUs this process may run on (nproc follows the affinity).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${QUORLIB_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3
fi
ninja -C "$build" -j"$(nproc)" "$@"
