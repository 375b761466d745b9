#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then builds the
# test suite again with AddressSanitizer and UndefinedBehaviorSanitizer and runs it;
# last, runs each fuzz target of the compiler's outside inputs for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMEKO_SANITIZE=ON \
      -DLUMEKO_BUILD_BENCH=OFF -DLUMEKO_BUILD_EXAMPLES=OFF
cmake --build build-sanitize -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 600

# The compiler's outside inputs under libFuzzer (clang), briefly, from the seed corpora.
FUZZ_JOBS="$jobs" bash scripts/fuzz.sh 30
