#!/usr/bin/env bash
# Installs the Debian packages, configures and builds with Ninja: the ninja
# targets given (e.g. quorlib_package, the extension modules alone), or
# everything (tests and benchmarks included) without any. The extension
# modules land in the package tree, so the repository root is importable by
# /usr/bin/python3 once this has run. Ninja runs as many jobs as there are
# CPUs this process may run on (nproc follows the affinity). Warnings fail the
# build (QUORLIB_WERROR), as they do in the clang build: the tree builds
# without any.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${QUORLIB_BUILD_DIR:-$root/build}"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython3_EXECUTABLE=/usr/bin/python3 \
    -DQUORLIB_WERROR=ON
elif ! grep -q '^QUORLIB_WERROR:BOOL=ON$' "$build/CMakeCache.txt"; then
  # A build folder configured before warnings failed the build.
  cmake -DQUORLIB_WERROR=ON "$build"
fi
ninja -C "$build" -j"$(nproc)" "$@"
