#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: every
# native suite and the desktop tests through CTest under the address and
# undefined-behaviour sanitizers, then, from an ordinary build, the few checks
# that cannot run under them and the page's browser tests in headless
# Chromium against the real core.
set -euo pipefail
cd "$(dirname "$0")"
./tools/setup-deps.sh --test
JOBS=$(nproc)
status=0
start=$SECONDS
took() { echo "tempo: $1 $((SECONDS - start)) s"; start=$SECONDS; }

# The ordinary build: with the sanitizers' pass below, only the programs the
# page tests drive and the suites that hold checks the sanitizers cannot run
# (CTest label "unsanitized", each check's reason in its code); without it
# (QOX_SKIP_SANITIZE=1, a quick local run), every suite.
# -g1 (file and line, no variables) builds in little more than half the time
# of full debug information and still names the place in a backtrace.
cmake -S . -B build-test -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DQOX_BUILD_TESTS=ON >/dev/null
if [[ "${QOX_SKIP_SANITIZE:-}" == 1 ]]; then
  cmake --build build-test -j "$JOBS"
  took "build-test"
  (cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 900) || status=$?
  took "native suites"
else
  # Every native suite under -fsanitize=address,undefined, in a build folder
  # of its own (-O0 halves the build of the heaviest files against -O1; -g1
  # keeps file and line in the reports). Leak detection is on for every suite
  # but those that say why in their CMakeLists.txt; a test that cannot hold
  # under the sanitizers says why and skips itself there, and runs in the
  # ordinary build below.
  cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1" \
    -DQOX_BUILD_TESTS=ON -DQOX_SANITIZE=ON >/dev/null
  cmake --build build-sanitize -j "$JOBS"
  took "build-sanitize"
  (cd build-sanitize && ctest --output-on-failure -j "$JOBS" --timeout 900) || status=$?
  took "native suites (sanitizers)"
  cmake --build build-test -j "$JOBS" --target qox-util qox-page-bridge qox-relay qox-model-server unsanitized_checks
  took "build-test"
  (cd build-test && ctest --output-on-failure -j "$JOBS" --timeout 900 -L unsanitized) || status=$?
  took "unsanitized checks"
fi

QOX_BRIDGE_EXE="$PWD/build-test/native/src/bridge/qox-page-bridge" node --test --test-concurrency=2 tests/page/ || status=$?
took "page tests"

# The page's scripts name nothing that is not defined where they run
# (Debian's eslint, whose modules sit outside Node's own path).
NODE_PATH=/usr/share/nodejs node tools/page-lint.js || status=$?
exit $status
