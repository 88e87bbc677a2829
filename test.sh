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

# The page's scripts name nothing that is not defined where they run
# (Debian's eslint, whose modules sit outside Node's own path).
NODE_PATH=/usr/share/nodejs node tools/page-lint.js || status=$?

# Every native suite once more under the address and undefined-behaviour
# sanitizers, in a build folder of its own (-O0 halves the build of the heaviest files against -O1;
# -g1 keeps file and line in the reports). A test that cannot hold there says
# why and skips itself, or the one check that cannot, there only.
# Leaks are not judged: the App and the hosts it hands its subsystems hold
# each other for the life of the process (every set-up a suite makes is
# left as such a ring, unreached), and GLib, GTK, libsecret and OpenSSL
# keep their caches to the end of every process; a suppression list wide
# enough for both would hide the leaks worth finding.
if [[ "${QOX_SKIP_SANITIZE:-}" != 1 ]]; then
  start=$SECONDS
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
    -DQOX_BUILD_TESTS=ON -DQOX_SANITIZE=ON >/dev/null
  cmake --build build-sanitize -j "$JOBS"
  built=$SECONDS
  (cd build-sanitize && ASAN_OPTIONS=detect_leaks=0:detect_stack_use_after_return=0 \
    UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --output-on-failure -j "$JOBS" --timeout 900) || status=$?
  echo "sanitizer pass: build $((built - start)) s, tests $((SECONDS - built)) s"
fi
exit $status
