#!/usr/bin/env bash
# Installs what is missing, checks the formatting, then builds and runs every
# test, in these stages: the format check; a normal build with warnings as
# errors and all its tests; a bounded fuzzing run of each of the five
# fuzzers (fuzz/run.sh: packets, save files, model files, byte streams and
# the relay catcher over them); the
# threaded server tests under ThreadSanitizer; then every test under
# AddressSanitizer + UndefinedBehaviorSanitizer (its summary closes the
# output). Each stage ends with its name and the seconds it took, so a slow
# run shows where its time went.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The stage running now; a failure ends the script, and the trap still
# names the stage and its time.
stage_name=""
stage_start=0
trap 'if [[ -n $stage_name ]]; then echo "=== $stage_name FAILED after $((SECONDS - stage_start)) s ==="; fi' EXIT

# stage NAME COMMAND...: runs one stage.
stage() {
  stage_name=$1
  shift
  echo "=== $stage_name ==="
  stage_start=$SECONDS
  "$@"
  echo "=== $stage_name: $((SECONDS - stage_start)) s ==="
  stage_name=""
}

# One style for every source file; a difference fails the run before anything is built.
# The tree is laid out by one major version of clang-format, and other versions
# place some lines otherwise (lambdas among them), so another version only says
# that it did not check.
format_version=14
format_check() {
  local version
  version=$(clang-format --version | sed -E 's/.*version ([0-9]+).*/\1/')
  if [[ $version != "$format_version" ]]; then
    echo "format check skipped: the tree is laid out by clang-format $format_version, this is $version"
    return 0
  fi
  git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
}

build_and_test() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja -DQB_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

# The threads meet in the network thread, the model thread, the save writer,
# the console and the log's writer.
tsan_build_and_test() {
  cmake -S . -B build-tsan -G Ninja -DQB_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQB_SANITIZE=thread \
    -DQB_BUILD_BENCH=OFF >/dev/null
  cmake --build build-tsan -j "$jobs" --target test_base test_net test_app test_world test_save qb_server
  TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan \
    -R 'RunningServer|WorldServer|NetworkThread|PacketManager|ParkedTerrain|RegionsOnDisk|RegionReadBack|Console|WorldClock|SaveServer|^Log' \
    -j "$jobs" --timeout 900 --output-on-failure
}

# -O1 is enough for the sanitizers' checks and cuts about a third of the
# compile time of this largest build; NDEBUG stays as in the other builds.
asan_build_and_test() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g -DNDEBUG" \
    -DQB_SANITIZE=address,undefined -DQB_BUILD_BENCH=OFF
}

run_start=$SECONDS
stage install-deps bash tools/install-deps.sh
stage format format_check
stage build build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Client bytes, save files and model files meet arbitrary input: fuzz each
# parser for a bounded time.
stage fuzz bash fuzz/run.sh
stage build-tsan tsan_build_and_test
stage build-asan asan_build_and_test
echo "=== all stages: $((SECONDS - run_start)) s ==="
