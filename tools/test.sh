#!/usr/bin/env bash
# Checks the formatting, then builds and runs every test: a normal build with
# warnings as errors, a bounded fuzzing run of the packet parser, the threaded
# server tests under ThreadSanitizer, then every test under AddressSanitizer +
# UndefinedBehaviorSanitizer (its summary closes the output).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
jobs=$(nproc)

# One style for every source file; a difference fails the run before anything is built.
echo "=== format ==="
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror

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

# The threads meet in the network thread, the model thread and the console.
echo "=== build-tsan ==="
cmake -S . -B build-tsan -G Ninja -DQB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=thread \
  -DQB_BUILD_BENCH=OFF >/dev/null
cmake --build build-tsan -j "$jobs" --target test_net test_app test_world qb_server
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan -R 'RunningServer|WorldServer|NetworkThread|PacketManager|Console|WorldClock' \
  -j "$jobs" --timeout 900 --output-on-failure

# -O1 is enough for the sanitizers' checks and cuts about a third of the
# compile time of this largest build; NDEBUG stays as in the other builds.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  build_and_test build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
  -DQB_SANITIZE=address,undefined -DQB_BUILD_BENCH=OFF
