#!/usr/bin/env bash
# Installs what is needed, builds, and compiles the example netlist.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j "$(nproc)" --target dspc
build/examples/dspc examples/netlists/two-way-speaker.net out/two-way-speaker
