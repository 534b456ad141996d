#!/usr/bin/env bash
# Builds the whole tree (core, tests, benchmarks and every extension module,
# the LibTorch ops module included) with Debian's clang, warnings as errors,
# into build-clang/ (its package copy in build-clang/pkg; the in-tree build is
# left alone), then runs the core's tests of that build. It is there for
# clang's diagnostics, which do not depend on optimisation: -O1 keeps the
# build short and the tests quick.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
build="${QUORLIB_CLANG_BUILD_DIR:-$root/build-clang}"
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPython3_EXECUTABLE=/usr/bin/python3 -DQUORLIB_WERROR=ON \
    -DCMAKE_C_FLAGS_RELEASE='-O1 -DNDEBUG' -DCMAKE_CXX_FLAGS_RELEASE='-O1 -DNDEBUG' \
    -DQUORLIB_PACKAGE_DIR="$build/pkg"
fi
ninja -C "$build" -j"$(nproc)"
# The sweep over PROJ's database checks what PROJ opens for each of its
# definitions; it runs on the regular build, and takes minutes here.
"$build/tests/core/core_tests" --gtest_brief=1 --gtest_filter=-CrsProjOpens.DatabaseDefinitions*
