#!/usr/bin/env bash
# Installs what is missing, then builds and tests three times: a plain build
# with warnings as errors, an AddressSanitizer + UndefinedBehaviorSanitizer
# build and a ThreadSanitizer build (tests/tsan.supp hides only races whose
# top frame is inside Qt, which is not built with it).
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
ensure_packages "${TRELVOR_PACKAGES[@]}"

jobs=$(nproc)
# Most tests wait on sockets, pseudo-terminals and time-outs, not on a core:
# three at a time per core keeps the cores busy (a test that measures the
# machine's own pace runs alone, see tests/CMakeLists.txt).
test_jobs=$((jobs * 3))
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
# Ninja keeps every core busy to the last object; a build folder made with
# another generator keeps it.
generator=()
command -v ninja >/dev/null 2>&1 && generator=(-G Ninja)

build_and_test() {
  local dir=$1; shift
  echo "=== $dir"
  local g=("${generator[@]}")
  [ -f "$dir/CMakeCache.txt" ] && g=()
  cmake -S . -B "$dir" "${g[@]}" -DWARNINGS_AS_ERRORS=ON "${launcher[@]}" "$@"
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" --output-on-failure -j "$test_jobs"
}

build_and_test build
build_and_test build-asan -DSANITIZE=address,undefined
build_and_test build-tsan -DSANITIZE=thread
echo "All tests passed."
