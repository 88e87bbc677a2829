#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh --test
JOBS=$(nproc)
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOX_BUILD_TESTS=ON >/dev/null
cmake --build build-test -j "$JOBS"
status=0
(cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 900) || status=$?
exit $status
