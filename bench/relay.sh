#!/usr/bin/env bash
# ./bench.sh relay: chat lines per second from a session to 4 watching devices
# through the real qox-relay (bench/relay.cpp), against a plain WebSocket
# forwarder of the same framing with no crypto, in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
cmake --build "$build" --target bench_relay qox-relay >/dev/null
exec "$build/bench/bench_relay" "$build/native/src/relay/qox-relay"
