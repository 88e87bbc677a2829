#!/usr/bin/env bash
# ./bench.sh startup: time from exec to the page's ready signal under Xvfb,
# qox-util against a minimal WebKitGTK program that loads one static page, in
# the same run; also the main process's resident memory at that moment.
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
exec env WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
  dbus-run-session -- "$run" "$rounds" \
  -- "%H/.local/share/zud.iruvoro.rozazov/qox-util.log" "página pronta" "$exe" \
  -- "%H/ready" "ready" "$ref" "%H/ready"
