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
  # Qt programs
  qt6-base-dev libqt6opengl6-dev qt6-declarative-dev qt6-websockets-dev qt6-webchannel-dev qt6-webengine-dev
  libavahi-client-dev libzmq3-dev cppzmq-dev libimgui-dev libglfw3-dev
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript qml6-module-qtcore
  qml6-module-qtquick qml6-module-qtquick-window qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel
  qml6-module-qt-labs-platform qml6-module-qt-labs-qmlmodels qml6-module-qtwebengine qml6-module-qtwebchannel
  qml6-module-qtquick-virtualkeyboard qml6-module-qttest qt6-virtualkeyboard-plugin
  # test peers and a display for the Qt programs
  python3-zmq python3-zeroconf chromium chromium-driver vsftpd lftp xvfb xauth x11-apps libx11-dev
  x11-utils imagemagick fonts-dejavu-core avahi-daemon avahi-utils dbus iproute2 util-linux e2fsprogs ccache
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
