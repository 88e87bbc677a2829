#!/usr/bin/env bash
# ./bench.sh chatview: a stand-in agent (bench/chatview_agent.py, found as
# "claude") streams one answer of 200,000 lines into a chat of the real
# window under Xvfb. Measured from the agent's first answer line to the frame
# that shows the finished answer, against the same agent writing the same
# lines to a file; also the page's longest pause, the longest command round
# trip through the window meanwhile, and the web process's peak memory.
# LINES and ROUNDS change the size and the number of runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
lines=${LINES:-200000}
rounds=${ROUNDS:-3}
if [[ -z "${QOX_BENCH_INNER:-}" ]]; then
  cmake --build "$build" --target qox-util >/dev/null
  exec env QOX_BENCH_INNER=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1366x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@"
fi
exe=$(realpath "$build/native/qox-util")
agent=$(realpath bench/chatview_agent.py)
page=$(realpath bench/chatview_page.js)
scratch=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

value() { awk -v k="$1" '$1 == k { print $2; exit }' "$2"; }
web_pid() { ps -o pid=,comm= --ppid "$1" | awk '$2 ~ /^WebKitWebProces/ { print $1; exit }'; }

ours=() ref=() notes=()
for round in $(seq "$rounds"); do
  run=$scratch/$round
  mkdir -p "$run/home/bin" "$run/project" && mkdir -m 700 "$run/xdg"
  cp "$agent" "$run/home/bin/claude"
  sed "s#@CWD@#$run/project#" "$page" >"$run/page.js"
  (
    export HOME=$run/home XDG_RUNTIME_DIR=$run/xdg PATH=$run/home/bin:$PATH
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
    export QOX_BENCH_PAGE_SCRIPT=$run/page.js QOX_BENCH_OUT=$run/out.txt QOX_BENCH_STAMP=$run/agent.txt
    export QOX_BENCH_LINES=$lines
    exec "$exe"
  ) &
  pid=$!
  end=$((SECONDS + 600))
  until grep -q '^nodes ' "$run/out.txt" 2>/dev/null; do
    ((SECONDS < end)) || { echo "a resposta não terminou na tela em 600 s"; exit 1; }
    kill -0 "$pid" 2>/dev/null || { echo "o programa terminou"; exit 1; }
    sleep 0.2
  done
  web=$(web_pid "$pid")
  peak=$(awk '/^VmHWM/ { print $2 }' "/proc/$web/status")
  kill "$pid" && wait "$pid" 2>/dev/null || true
  pid=
  first=$(value first "$run/agent.txt")
  painted=$(value painted "$run/out.txt")
  ms=$(awk -v a="$first" -v b="$painted" 'BEGIN { printf "%.0f", b - a }')
  # The reference: the same agent, the same message, its lines to a file.
  echo '{"type":"user","message":{"role":"user","content":"Escreva a resposta longa."}}' |
    QOX_BENCH_STAMP=$run/ref.txt QOX_BENCH_LINES=$lines "$agent" >"$run/ref.jsonl"
  r=$(awk -v a="$(value first "$run/ref.txt")" -v b="$(value last "$run/ref.txt")" 'BEGIN { printf "%.0f", b - a }')
  ours+=("$ms") ref+=("$r")
  printf 'round %d: %s lines on screen in %s ms (to a file: %s ms); longest page pause %s ms, longest command round trip %s ms; web process peak %d MiB, %s elements\n' \
    "$round" "$lines" "$ms" "$r" "$(value stall "$run/out.txt")" "$(value call "$run/out.txt")" $((peak / 1024)) \
    "$(value nodes "$run/out.txt")"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
o=$(median "${ours[@]}") r=$(median "${ref[@]}")
awk -v o="$o" -v r="$r" 'BEGIN { printf "chatview: ratio=%.2f ours=%dms reference=%dms\n", o / r, o, r }'
