#!/usr/bin/env bash
# ./bench.sh startup: time from exec to the page's ready signal (sent after its
# first painted frame) under Xvfb,
# qox-util against a minimal WebKitGTK program that loads one static page, in
# the same run; also the resident memory of each one's main and web process at
# that moment. TRACE=1 adds one traced run of each and prints their start-up
# timelines (milliseconds from exec).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
rounds=${ROUNDS:-7}
cmake --build "$build" --target qox-util >/dev/null
mkdir -p "$build/bench"
cc -O2 -o "$build/bench/startup_ref" bench/startup_ref.c $(pkg-config --cflags --libs webkit2gtk-4.1)
cc -O2 -o "$build/bench/startup_run" bench/startup_run.c
exe=$(realpath "$build/native/qox-util")
ref=$(realpath "$build/bench/startup_ref")
run=$(realpath "$build/bench/startup_run")
# Both under one Xvfb and one session bus, without compositing (as CI runs).
trace=""
if [[ "${TRACE:-}" == 1 ]]; then trace=$(realpath "$build/bench")/startup-trace.txt; fi
env QOX_BENCH_TRACE="$trace" WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  dbus-run-session -- "$run" "$rounds" \
  -- "%H/.local/share/zud.iruvoro.rozazov/qox-util.log" "página pronta" "$exe" \
  -- "%H/ready" "ready" "$ref" "%H/ready"
for who in ours reference; do
  if [[ -n "$trace" && -s "$trace.$who" ]]; then
    echo "timeline of the traced run, $who (ms from exec):"
    grep -E '^ *[0-9]+\.[0-9] ' "$trace.$who" | sort -n
  fi
done
