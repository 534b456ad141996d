# Sourced by the test scripts: how the package tests spread over the cores.
# pytest_workers N sets PYTEST_WORKERS to at most N pytest-xdist workers (one
# per core), and QUORLIB_THREADS, unless the caller set it, so that workers x
# threads stays near the core count. Without pytest-xdist the tests run in
# one process on every core.
pytest_workers() {
  local cap="$1" cores
  cores="$(nproc)"
  if /usr/bin/python3 -c 'import xdist' 2>/dev/null; then
    PYTEST_WORKERS=$(( cores < cap ? cores : cap ))
  else
    PYTEST_WORKERS=1
  fi
  export QUORLIB_THREADS="${QUORLIB_THREADS:-$(( cores / PYTEST_WORKERS > 0 ? cores / PYTEST_WORKERS : 1 ))}"
}
# The pytest arguments of that split.
pytest_worker_args() {
  if [ "$PYTEST_WORKERS" -gt 1 ]; then echo "-n $PYTEST_WORKERS"; fi
}
