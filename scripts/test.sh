#!/usr/bin/env bash
# Builds everything, then runs the core's GoogleTest suite, the package's
# pytest suite, a clang build of the whole tree with warnings as errors (see
# scripts/clang-build.sh), both suites again on a sanitizer build (ASan +
# UBSan, see scripts/sanitize.sh) and a bounded libFuzzer run. Exits non-zero on any
# failure. QUORLIB_SANITIZER_RUN=0 leaves out the sanitizer run.
#
# QUORLIB_CRASH_SWEEP=PATH names a sweep of the public API for calls that kill
# the interpreter (a script taking --seconds and --timeout). It runs on the
# in-tree package beside the clang build and on the sanitizer build beside the
# fuzzing: it is one process at a time, the builds and fuzzers leave room.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${QUORLIB_BUILD_DIR:-$root/build}"
sanitizer_run="${QUORLIB_SANITIZER_RUN:-1}"
sweep="${QUORLIB_CRASH_SWEEP:-}"
step() { echo "== $1 (at ${SECONDS}s)"; }

# sweep_start NAME COMMAND... runs one sweep in the background into a log;
# sweep_wait NAME prints that log and fails when the sweep did.
declare -A sweep_pid
trap 'for p in "${sweep_pid[@]}"; do kill "$p" 2>/dev/null || true; done' EXIT
sweep_start() {
  local name="$1"
  shift
  [ -n "$sweep" ] || return 0
  step "API crash sweep, $name (in the background)"
  "$@" > "$build/crash-sweep-$name.log" 2>&1 &
  sweep_pid[$name]=$!
}
sweep_wait() {
  local name="$1" status=0
  [ -n "${sweep_pid[$name]:-}" ] || return 0
  wait "${sweep_pid[$name]}" || status=$?
  step "API crash sweep, $name: ended with status $status"
  cat "$build/crash-sweep-$name.log"
  return "$status"
}

step "core tests"
"$build/tests/core/core_tests" --gtest_brief=1
step "package tests"
cd "$root"
. "$root/scripts/test-workers.sh"
(
  pytest_workers 8
  echo "package tests on $PYTEST_WORKERS worker(s) of $QUORLIB_THREADS thread(s)"
  # shellcheck disable=SC2046
  PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" /usr/bin/python3 -m pytest -q -p no:cacheprovider \
    $(pytest_worker_args) tests/python
)
step "viewer GUI tests (Xvfb)"
# On a virtual 1920x1080 screen with a fixed time zone: the viewer's slider
# works in local time. Without a display the package tests above skip them.
TZ=Europe/Berlin PYTHONPATH="$root${PYTHONPATH:+:$PYTHONPATH}" xvfb-run -a -s "-screen 0 1920x1080x24" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/python/test_viewer_gui.py tests/python/test_viewer_region_gui.py \
    tests/python/test_viewer_export_gui.py
sweep_start package env PYTHONPATH="$root" /usr/bin/python3 "$sweep" --seconds 150 --timeout 20
step "clang build (warnings as errors) and core tests"
bash "$root/scripts/clang-build.sh"
sweep_wait package
if [ "$sanitizer_run" != 0 ]; then
  step "sanitizer build and tests"
  bash "$root/scripts/sanitize.sh"
  # The sanitizer's reports of the sweep's children go to its log folder:
  # sanitize.sh --exec fails the sweep on any.
  sweep_start sanitized bash "$root/scripts/sanitize.sh" --exec /usr/bin/python3 "$sweep" --seconds 180 --timeout 30
fi
step "fuzzing"
bash "$root/scripts/fuzz.sh" "${QUORLIB_FUZZ_SECONDS:-30}"
sweep_wait sanitized
step "done"
