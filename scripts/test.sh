#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test; then builds the
# test suite again with AddressSanitizer and UndefinedBehaviorSanitizer and runs it
# (window and screenshot tests aside); last, runs each fuzz target of the
# compiler's outside inputs for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)

# One X server for the tests that show real windows (label "display"); the other
# Qt tests run offscreen (which still opens the display for GLX while DISPLAY is set).
# The web engine runs as root only without its sandbox. -noreset: by default the
# server resets when its last client leaves and drops every connection still being
# set up, so a test starting just as another one ends could not open the display.
n=90
while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
runtime_dir=$(mktemp -d /tmp/lumeko-xdg-XXXXXX)
chmod 700 "$runtime_dir"
cleanup() { kill "$xvfb_pid" 2>/dev/null || true; rm -rf "$runtime_dir"; }
trap cleanup EXIT
export DISPLAY=":$n" XDG_RUNTIME_DIR="$runtime_dir" QTWEBENGINE_DISABLE_SANDBOX=1
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done

# Debug information is left out here (optimised build) and kept to line tables in the sanitizer
# build (enough for its stack traces): it is a fifth of the compile time, and the test run
# must fit a two-core machine.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG"
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300

cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DLUMEKO_SANITIZE=ON \
      -DLUMEKO_BUILD_BENCH=OFF -DLUMEKO_BUILD_EXAMPLES=OFF
cmake --build build-sanitize -j "$jobs"
# No window test runs here, so no X server either: with one, Qt's offscreen platform loads the GL
# driver, which leaves an allocation behind that LeakSanitizer reports at exit.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  env -u DISPLAY ctest --test-dir build-sanitize --output-on-failure -j "$jobs" --timeout 600 -LE 'display'

# The compiler's outside inputs under libFuzzer (clang), briefly, from the seed corpora.
FUZZ_JOBS="$jobs" bash scripts/fuzz.sh 30
