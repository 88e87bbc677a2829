#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: the native
# suites and the desktop smoke test through CTest, then the page's browser
# tests in headless Chromium against the real core.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh --test
JOBS=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_TESTS=ON >/dev/null
cmake --build build-test -j "$JOBS"
status=0
(cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 900) || status=$?
QOX_BRIDGE_EXE="$PWD/build-test/native/src/bridge/qox-page-bridge" node --test --test-concurrency=2 tests/page/ || status=$?
exit $status
