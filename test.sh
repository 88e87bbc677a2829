#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: from an
# ordinary build, the few checks that cannot run under the address and
# undefined-behaviour sanitizers; then every native suite and the desktop
# tests through CTest under them, and the page's browser tests in headless
# Chromium against the same sanitized core.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh --test
JOBS=$(nproc)
status=0
start=$SECONDS
took() { echo "tempo: $1 $((SECONDS - start)) s"; start=$SECONDS; }

# The ordinary build (-g1: file and line, no variables, in little more than
# half the time of full debug information). With the sanitizers' pass below,
# it builds only what they cannot run: the checks of the CTest label
# "unsanitized" (each check's reason in its code) and the relay whose
# resident size the relay suite weighs. Without it (QOX_SKIP_SANITIZE=1, a
# quick local run), it builds and runs everything.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQOX_BUILD_TESTS=ON >/dev/null
if [[ "${QOX_SKIP_SANITIZE:-}" == 1 ]]; then
  cmake --build build-test -j "$JOBS"
  took "build-test"
  (cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 900) || status=$?
  took "native suites"
  programs="$PWD/build-test"
else
  cmake --build build-test -j "$JOBS" --target qox-relay unsanitized_checks
  took "build-test"
  (cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 900 -L unsanitized) || status=$?
  took "unsanitized checks"
  # Every native suite and the desktop tests under
  # -fsanitize=address,undefined, in a build folder of its own (-O0 halves
  # the build of the heaviest files against -O1; -g1 keeps file and line in
  # the reports). Leak detection is on for every suite but those that say
  # why in their CMakeLists.txt; a test that cannot hold under the
  # sanitizers says why and skips itself there.
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
    -DQOX_BUILD_TESTS=ON -DQOX_SANITIZE=ON >/dev/null
  cmake --build build-sanitize -j "$JOBS"
  took "build-sanitize"
  plain_relay="$PWD/build-test/native/src/relay/qox-relay"
  (cd build-sanitize && QOX_PLAIN_RELAY_EXE="$plain_relay" ctest --output-on-failure -j "$JOBS" --timeout 900) ||
    status=$?
  took "native suites (sanitizers)"
  programs="$PWD/build-sanitize"
  # The page tests drive the sanitized programs too. A report stops the
  # program at once, which fails its test; leaks are not judged there (the
  # application and its hosts are a ring by design, as in its suites).
  export ASAN_OPTIONS="detect_leaks=0:detect_stack_use_after_return=0"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fi

QOX_BRIDGE_EXE="$programs/native/src/bridge/qox-page-bridge" \
  QOX_RELAY_EXE="$programs/native/src/relay/qox-relay" \
  QOX_MODEL_SERVER="$programs/native/tests/support/qox-model-server" \
  node --test --test-concurrency=2 tests/page/ || status=$?
took "page tests"

# The page's scripts name nothing that is not defined where they run
# (Debian's eslint, whose modules sit outside Node's own path).
NODE_PATH=/usr/share/nodejs node tools/page-lint.js || status=$?
exit $status
