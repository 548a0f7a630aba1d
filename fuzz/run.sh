#!/usr/bin/env bash
# Builds the fuzzers with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) in their own build directory, seeds each from
# its tests and runs each for a bounded time. Any crash, leak or sanitiser
# report ends the run with a non-zero status and leaves the input that
# caused it next to the corpus.
#   QB_FUZZ_SECONDS   how long to fuzz each target (default 60 for the
#                     packets, the save files and the streams, 30 for the
#                     model loader and the relay catcher)
#   QB_FUZZ_BUILD_DIR build directory (default build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${QB_FUZZ_BUILD_DIR:-build-fuzz}

cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQB_BUILD_FUZZ=ON -DQB_BUILD_TESTS=OFF -DQB_BUILD_BENCH=OFF -DQB_WERROR=ON \
  -DQB_SANITIZE=address,undefined >/dev/null

# run_fuzzer TARGET SEED_PROGRAM SECONDS [libFuzzer options...]: a fresh
# corpus from the seed program, then the fuzzer. stdout carries the parsers'
# own reports of bad input (closed here); libFuzzer reports on stderr.
run_fuzzer() {
  local target=$1 seeds=$2 seconds=$3
  shift 3
  cmake --build "$dir" --target "$target" "$seeds"
  local corpus="$dir/fuzz/corpus/$target" artifacts="$dir/fuzz/artifacts/$target"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts"
  "$dir/fuzz/$seeds" "$corpus"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/fuzz/$target" -max_total_time="$seconds" -close_fd_mask=1 -print_final_stats=1 \
    -artifact_prefix="$artifacts/" "$@" "$corpus"
}

# Most random bytes are unknown packet types, each reported with a fresh
# message buffer: a smaller quarantine keeps the allocator from touching a
# new page for each. Inputs may hold the largest fixed packet (4,111 bytes)
# and a little more.
fuzz_packets() {
  ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16 \
    run_fuzzer fuzz_packet packet_seed_corpus "${QB_FUZZ_SECONDS:-60}" -max_len=4200
}

# The save files: one input is one file's bytes, seeded from the save tests'
# fixtures. Old single files may hold many chunk records, so inputs may be
# several records long.
fuzz_saves() {
  ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16 \
    run_fuzzer fuzz_save save_seed_corpus "${QB_FUZZ_SECONDS:-60}" -max_len=20000
}

# Model files: a header and arrays of a few records reach every branch.
fuzz_models() {
  ASAN_OPTIONS=detect_leaks=1 \
    run_fuzzer fuzz_model model_seed_corpus "${QB_FUZZ_SECONDS:-30}" -max_len=4096
}

# Byte streams cut over a few connections, through the model's handlers.
# Inputs may hold a chunk packet in pieces.
fuzz_streams() {
  ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=16 \
    run_fuzzer fuzz_stream stream_seed_corpus "${QB_FUZZ_SECONDS:-60}" -max_len=8192
}

# The same streams through the network thread's relay catcher, each cut
# against itself whole. Seeded with the stream fuzzer's seeds.
fuzz_relays() {
  ASAN_OPTIONS=detect_leaks=1 \
    run_fuzzer fuzz_relay stream_seed_corpus "${QB_FUZZ_SECONDS:-30}" -max_len=8192
}

fuzz_packets
fuzz_saves
fuzz_models
fuzz_streams
fuzz_relays
