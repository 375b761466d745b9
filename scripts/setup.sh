#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-graph-dev libboost-system-dev libboost-thread-dev
  libwebsocketpp-dev libssl-dev openssl ca-certificates
  nlohmann-json3-dev libflatbuffers-dev flatbuffers-compiler
  libspdlog-dev libfmt-dev
  libzip-dev zlib1g-dev zipcmp zipmerge ziptool
  python3 python3-websockets
  graphviz curl
  clang libclang-rt-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
