#!/usr/bin/env bash
# Installs what is missing, builds, and starts Qox Util.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_TESTS=OFF >/dev/null
cmake --build build --target qox-util
exec ./build/native/qox-util "$@"
