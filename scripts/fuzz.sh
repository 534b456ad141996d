#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs each for a
# bounded time under a memory limit: a process above -rss_limit_mb, or one
# allocation above -malloc_limit_mb, counts as a failure, so inputs that make
# the code allocate far more than their own size are caught, not only crashes.
# An input that takes longer than its target's time limit fails the target
# too (10 s; 2 s for fuzz_crs_text, whose every check of a short text is a
# matter of milliseconds).
# Usage: scripts/fuzz.sh [seconds per target, default 30] [target names...]
# QUORLIB_FUZZ_RSS_MB / QUORLIB_FUZZ_MALLOC_MB change the limits (1024 / 256).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
secs="${1:-30}"
shift || true
rss_mb="${QUORLIB_FUZZ_RSS_MB:-1024}"
malloc_mb="${QUORLIB_FUZZ_MALLOC_MB:-256}"
build="$root/build-fuzz"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DQUORLIB_FUZZ=ON -DQUORLIB_PYTHON=OFF -DQUORLIB_TESTS=OFF -DQUORLIB_BENCH=OFF
fi
ninja -C "$build" -j"$(nproc)"
shopt -s nullglob
targets=()
if [ $# -gt 0 ]; then
  for t in "$@"; do targets+=("$build/fuzz/$t"); done
else
  targets=("$build"/fuzz/fuzz_*)
fi
mkdir -p "$build/artifacts"
# One target per core at a time (each is a single process); every target's
# outcome is collected once all ended.
# Seconds one input may take.
input_timeout() {
  case "$1" in
    fuzz_crs_text) echo 2 ;;
    *) echo 10 ;;
  esac
}
fuzz_one() {
  local bin="$1" name corpus seeds args
  name="$(basename "$bin")"
  corpus="$build/corpus/$name"
  mkdir -p "$corpus"
  seeds="$root/fuzz/seeds/$name"
  args=("$corpus")
  [ -d "$seeds" ] && args+=("$seeds")
  if "$bin" -max_total_time="$secs" -timeout="$(input_timeout "$name")" -rss_limit_mb="$rss_mb" -malloc_limit_mb="$malloc_mb" \
      -artifact_prefix="$build/artifacts/$name-" -print_final_stats=0 "${args[@]}" \
      > "$build/$name.log" 2>&1; then
    echo ok > "$build/$name.status"
  else
    echo failed > "$build/$name.status"
  fi
}
parallel="${QUORLIB_FUZZ_JOBS:-$(nproc)}"
failed=()
running=0
for bin in "${targets[@]}"; do
  if ! [ -x "$bin" ] || ! [ -f "$bin" ]; then
    echo "fuzz: no target $bin"
    failed+=("$(basename "$bin")")
    continue
  fi
  rm -f "$build/$(basename "$bin").status"
  echo "fuzz: $(basename "$bin") for ${secs}s (rss ≤ ${rss_mb} MB, one allocation ≤ ${malloc_mb} MB)"
  fuzz_one "$bin" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
for bin in "${targets[@]}"; do
  name="$(basename "$bin")"
  [ -f "$build/$name.status" ] || continue
  if [ "$(cat "$build/$name.status")" = ok ]; then
    echo "fuzz: $name: $(grep -E '^(#[0-9]+.*DONE|Done)' "$build/$name.log" | tail -n 1 || true)"
  else
    tail -n 60 "$build/$name.log"
    echo "fuzz: $name FAILED (input kept under $build/artifacts/)"
    failed+=("$name")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: ${#failed[@]} target(s) failed: ${failed[*]}"
  exit 1
fi
echo "fuzz: all ${#targets[@]} targets clean"
