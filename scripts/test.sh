#!/usr/bin/env bash
# Builds everything, then runs the core's GoogleTest suite, the package's
# pytest suite, a clang build of the whole tree with warnings as errors (see
# scripts/clang-build.sh), both suites again on a sanitizer build (ASan +
# UBSan, see scripts/sanitize.sh) and a bounded libFuzzer run. Exits non-zero on any
# failure. QUORLIB_SANITIZER_RUN=0 leaves out the sanitizer run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/build.sh"
build="${QUORLIB_BUILD_DIR:-$root/build}"
step() { echo "== $1 (at ${SECONDS}s)"; }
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
step "clang build (warnings as errors) and core tests"
bash "$root/scripts/clang-build.sh"
if [ "${QUORLIB_SANITIZER_RUN:-1}" != 0 ]; then
  step "sanitizer build and tests"
  bash "$root/scripts/sanitize.sh"
fi
step "fuzzing"
bash "$root/scripts/fuzz.sh" "${QUORLIB_FUZZ_SECONDS:-30}"
step "done"
