#!/usr/bin/env bash
# Builds and runs every test: a normal build with warnings as errors, then the
# same tests under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)

build_and_test() {
  local dir=$1; shift
  echo "=== $dir ==="
  cmake -S . -B "$dir" -G Ninja -DQB_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# The packet parser meets arbitrary client bytes: fuzz it for a bounded time.
bash fuzz/run.sh

ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=address,undefined -DQB_BUILD_BENCH=OFF
