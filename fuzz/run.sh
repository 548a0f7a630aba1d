#!/usr/bin/env bash
# Builds the packet fuzzer with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in its own build directory, seeds it from the
# packet test table and runs it for a bounded time. Any crash, leak or
# sanitiser report ends the run with a non-zero status and leaves the input
# that caused it next to the corpus.
#   QB_FUZZ_SECONDS   how long to fuzz (default 60)
#   QB_FUZZ_BUILD_DIR build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${QB_FUZZ_SECONDS:-60}
dir=${QB_FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQB_BUILD_FUZZ=ON -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF -DQB_WERROR=ON \
  -DQB_SANITIZE=address,undefined >/dev/null
cmake --build "$dir" --target fuzz_packet packet_seed_corpus

corpus="$dir/fuzz/corpus"
artifacts="$dir/fuzz/artifacts"
rm -rf "$corpus"
mkdir -p "$corpus" "$artifacts"
"$dir/fuzz/packet_seed_corpus" "$corpus"

# stdout carries the parser's own reports of bad packets (closed here);
# libFuzzer reports on stderr. Most random bytes are unknown types, each
# reported with a fresh message buffer: a smaller quarantine keeps the
# allocator from touching a new page for each. Inputs may hold the largest
# fixed packet (4,111 bytes) and a little more.
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/fuzz/fuzz_packet" -max_total_time="$seconds" -max_len=4200 -close_fd_mask=1 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$corpus"

# The save files: one input is one file's bytes, seeded from the save tests'
# fixtures. Old single files may hold many chunk records, so inputs may be
# several records long.
cmake --build "$dir" --target fuzz_save save_seed_corpus
save_corpus="$dir/fuzz/save_corpus"
rm -rf "$save_corpus"
mkdir -p "$save_corpus"
"$dir/fuzz/save_seed_corpus" "$save_corpus"
ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  "$dir/fuzz/fuzz_save" -max_total_time="$seconds" -max_len=20000 -close_fd_mask=1 -print_final_stats=1 \
  -artifact_prefix="$artifacts/" "$save_corpus"
