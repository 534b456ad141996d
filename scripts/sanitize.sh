#!/usr/bin/env bash
# Builds the core, its GoogleTest suite and every extension module with
# AddressSanitizer and UndefinedBehaviorSanitizer into build-asan/ (the
# package goes to build-asan/pkg/quorlib, the normal in-tree build is left
# alone), then runs both suites against it. The interpreter itself is not
# instrumented, so the sanitizer runtime is preloaded into /usr/bin/python3.
# Exits non-zero on any test failure or sanitizer report.
#
#   scripts/sanitize.sh [pytest arguments, e.g. -x -k zarr]
#   scripts/sanitize.sh --exec COMMAND...   runs COMMAND (no tests) with the
#                                           sanitized package on PYTHONPATH
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${QUORLIB_ASAN_BUILD_DIR:-$root/build-asan}"
pkg="$build/pkg"
if [ ! -f "$build/build.ninja" ]; then
  # Line tables only (-g1): all that the reports' stack traces need, at two
  # thirds of the compile time of full debug information.
  CC=gcc CXX=g++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' -DCMAKE_CXX_FLAGS_RELWITHDEBINFO='-O2 -g1 -DNDEBUG' \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DQUORLIB_SANITIZE=ON -DQUORLIB_BENCH=OFF \
    -DQUORLIB_PACKAGE_DIR="$pkg"
fi
ninja -C "$build" -j"$(nproc)"

# Reports go to files under $build/sanitizer-logs, because pytest captures
# the stderr of the tests (and tests run child interpreters); any report there
# fails the run. Leaks are not checked: the interpreter and its libraries keep
# memory until exit by design. The ODR check is on (its default): the core is
# one shared library that every extension module loads, so a global defined
# twice in a process is a fault. Allocations that cannot be served fail as
# they would without the sanitizer (MemoryError), since the tests check that
# refusal.
logs="$build/sanitizer-logs"
rm -rf "$logs"
mkdir -p "$logs"
export ASAN_OPTIONS="detect_leaks=0:detect_odr_violation=2:allocator_may_return_null=1:check_initialization_order=1:strict_init_order=1:log_path=$logs/asan"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan"

report() {
  shopt -s nullglob
  local found=("$logs"/*)
  [ ${#found[@]} -eq 0 ] && return 0
  for f in "${found[@]}"; do
    echo "---- $(basename "$f")"
    head -n 80 "$f"
  done
  echo "sanitize: ${#found[@]} sanitizer report(s)"
  return 1
}

# The interpreter links no C++ runtime: libstdc++ is preloaded with the
# sanitizer runtime so that its C++ interceptors (exceptions) find it.
asan_rt="$(g++ -print-file-name=libasan.so)"
cxx_rt="$(g++ -print-file-name=libstdc++.so.6)"
[ -f "$asan_rt" ] && [ -f "$cxx_rt" ] || { echo "sanitize: no libasan.so / libstdc++.so.6 for g++"; exit 1; }
# The sanitized package comes first; the repository root stays on the path
# for the tests' own helpers but no longer shadows it (PYTHONSAFEPATH keeps
# the working directory out of sys.path, also in the tests' child processes).
#
# Fits train with the plain workload cap (QUORLIB_NATIVE_WORKLOAD_CAP=1) unless
# the caller or a test sets the switch: it runs the same kernels as the CPU
# default with a far smaller batch, and under the sanitizers a step costs ten
# to twenty times its normal time (the CPU default's floor of samples a step
# made the sanitized suite three times longer). Tests of the CPU default
# itself set or clear the switch.
sanitized() {
  LD_PRELOAD="$asan_rt $cxx_rt" QUORLIB_SANITIZER=1 PYTHONSAFEPATH=1 \
    QUORLIB_NATIVE_WORKLOAD_CAP="${QUORLIB_NATIVE_WORKLOAD_CAP-1}" \
    PYTHONPATH="$pkg:$root${PYTHONPATH:+:$PYTHONPATH}" "$@"
}

# A run that silently used an uninstrumented package would prove nothing.
sanitized /usr/bin/python3 -c '
import ctypes, os, sys
import quorlib.format.container as c
assert c.__file__.startswith(sys.argv[1]), c.__file__
assert hasattr(ctypes.CDLL(None), "__asan_init"), "the sanitizer runtime is not loaded"
with open("/proc/self/maps") as maps:
    cores = {line.split()[-1] for line in maps if line.rstrip().endswith("/libquorlib_core.so.1")}
assert cores == {os.path.realpath(sys.argv[1] + "quorlib/libquorlib_core.so.1")}, cores
' "$pkg/" || { report; echo "sanitize: the sanitized package does not load"; exit 1; }

cd "$root"
if [ "${1:-}" = "--exec" ]; then
  shift
  status=0
  sanitized "$@" || status=$?
  report || status=1
  exit "$status"
fi

echo "== core tests (sanitized)"
# The sweep over PROJ's database checks what PROJ opens for each of its
# definitions; it runs on the regular build, and takes minutes here.
"$build/tests/core/core_tests" --gtest_brief=1 --gtest_filter=-CrsProjOpens.DatabaseDefinitions* || { report; exit 1; }
report

echo "== package tests (sanitized)"
status=0
# The sanitizer's shadow memory makes every worker larger: fewer of them.
. "$root/scripts/test-workers.sh"
pytest_workers 6
# shellcheck disable=SC2046
sanitized /usr/bin/python3 -m pytest -q -p no:cacheprovider $(pytest_worker_args) "$@" tests/python || status=$?
report || status=1
exit "$status"
