#!/usr/bin/env bash
# ./bench.sh idle: the CPU the window uses at rest. qox-util starts on a fresh
# home under Xvfb; once its page is ready and the start-up's own work has
# settled, the CPU time of its main and web processes over the next 30 s is
# read from /proc, as a share of one core. The settling takes 10 s: on a busy
# machine the web process goes on compiling and collecting the page's scripts
# for several seconds after the first paint; and the 30 s take in the web
# process's garbage collections, some 15 s apart, as they come in the long
# run, not one or none by chance. Twice: at 1366x800 with the
# window's own size, and at 1920x1080 with the window filling the screen (as
# maximized). A bare WebKitGTK page (bench/startup_ref.c) is measured the same
# way for comparison. Then once more at 1366x800 beside a build: eight
# compilers started again and again (each process a new one for the process
# panel's scan), the program alone. And at 1366x800 on a busy machine: some
# 1,500 processes, short programs started and ended about 40 times a second,
# two listening servers that each come and go every half second, a web
# server living 2 s started every half second (rows drawn and removed on
# screen every second), node servers
# whose memory grows, a compile loop, a `git status` loop and (as root)
# another user's servers, away from the window's own process tree; the
# program and the bare page are both measured beside them. Each runs under
# a desktop session's soft limit of 1,024 open descriptors.
# The goals are under 2 % of one core at rest and under 3 % on the busy
# machine; the last line's ratio is the worst against its goal.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [[ -z "${QOX_BENCH_INNER:-}" ]]; then
  cmake --build "$build" --target qox-util >/dev/null
  mkdir -p "$build/bench"
  cc -O2 -o "$build/bench/startup_ref" bench/startup_ref.c $(pkg-config --cflags --libs webkit2gtk-4.1)
  cc -O2 -o "$build/bench/xfill" bench/xfill.c -lX11
  results=$(mktemp)
  trap 'rm -f "$results"' EXIT
  for run in 1366x800 1920x1080 1366x800:churn 1366x800:busy; do
    size=${run%%:*}
    QOX_BENCH_INNER=$size QOX_BENCH_CHURN=$([[ $run == *:churn ]] && echo 8 || echo 0) \
      QOX_BENCH_BUSY=$([[ $run == *:busy ]] && echo 1 || echo 0) \
      QOX_BENCH_RESULTS=$results WEBKIT_DISABLE_COMPOSITING_MODE=1 \
      xvfb-run -a -s "-screen 0 ${size}x24 -nolisten tcp" dbus-run-session -- bash "$0" "$@"
  done
  worst=$(awk '$1 == "ours" { if ($2 > w) w = $2 } END { printf "%.2f", w }' "$results")
  ref=$(awk '$1 == "reference" { if ($2 > w) w = $2 } END { printf "%.2f", w }' "$results")
  busy=$(awk '$1 == "busy" { if ($2 > w) w = $2 } END { printf "%.2f", w }' "$results")
  echo "bare WebKitGTK page at rest (the worse size): $ref %"
  awk -v o="$worst" -v b="$busy" 'BEGIN {
    r = o / 2; if (b / 3 > r) r = b / 3
    printf "idle: ratio=%.2f ours=%.2f%% busy=%.2f%% reference=2.00%% at rest, 3.00%% busy (goals)\n", r, o, b
  }'
  exit 0
fi
size=$QOX_BENCH_INNER
settle=10
window=30
exe=$(realpath "$build/native/qox-util")
ref=$(realpath "$build/bench/startup_ref")
fill=$(realpath "$build/bench/xfill")
scratch=$(mktemp -d)
pid=
churn=${QOX_BENCH_CHURN:-0}
churners=()
stop_churn() {
  ((${#churners[@]})) || return 0
  kill "${churners[@]}" 2>/dev/null || true
  wait "${churners[@]}" 2>/dev/null || true
  churners=()
}
cleanup() {
  stop_churn
  [[ -n $pid ]] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

# How many processes the machine runs (a glob: one that ends while being
# counted fails nothing).
count_processes() {
  local all=(/proc/[0-9]*)
  echo "${#all[@]}"
}

# CPU ticks (user + system) of the process and of its WebKit web process.
ticks() {
  local p
  for p in "$1" $(ps -o pid=,comm= --ppid "$1" | awk '$2 ~ /^WebKitWebProces/ { print $1 }'); do
    awk '{ sub(/^.*\) /, ""); printf "%d ", $12 + $13 }' "/proc/$p/stat"
  done
}

# measure WHO MARKER_FILE MARKER COMMAND...: starts, waits for ready, settles,
# fills the screen at the large size, and prints the share of one core.
measure() {
  local who=$1 file=$2 marker=$3
  shift 3
  local home=$scratch/$who
  mkdir -p "$home/home" && mkdir -m 700 "$home/xdg"
  file=${file//%H/$home/home}
  (
    export HOME=$home/home XDG_RUNTIME_DIR=$home/xdg
    unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME
    # A desktop session's soft limit on open descriptors, whatever this
    # shell was given.
    ulimit -Sn 1024 2>/dev/null || true
    exec "${@//%H/$home/home}"
  ) &
  pid=$!
  local end=$((SECONDS + 60))
  until grep -q "$marker" "$file" 2>/dev/null; do
    ((SECONDS < end)) || { echo "$who não ficou pronto"; exit 1; }
    sleep 0.1
  done
  if [[ $size == 1920x1080 ]]; then
    local title="Qox Util"
    [[ $who == reference ]] && title="ref"
    "$fill" "$title" || { echo "a janela $title não foi achada"; exit 1; }
  fi
  sleep "$settle"
  local t0 t1 hz
  hz=$(getconf CLK_TCK)
  t0=$(ticks "$pid")
  sleep "$window"
  t1=$(ticks "$pid")
  kill "$pid" && wait "$pid" 2>/dev/null || true
  pid=
  # The whole, then the main process's and the web process's shares.
  awk -v a="$t0" -v b="$t1" -v hz="$hz" -v w="$window" 'BEGIN {
    n = split(a, x, " "); split(b, y, " "); d = 0
    for (i = 1; i <= n; i++) { p[i] = (y[i] - x[i]) / hz / w * 100; d += p[i] }
    printf "%.2f %.2f %.2f\n", d, p[1], p[2]
  }' >"$scratch/$who.pct"
}

if [[ ${QOX_BENCH_BUSY:-0} == 1 ]]; then
  # A developer's busy machine, every loop started apart (setsid -f) so it
  # belongs to no tree of the window's: two node servers whose memory grows
  # a little every half second; short programs started and ended about 40
  # times a second; two listening servers that each come and go every half
  # second, each a program of its own, not one supervised row whose server
  # restarts; a web server living 2 s, a new one every half second; a
  # compile loop; a `git status` loop over a small repository;
  # and, where the bench may (as root), another user's node server and
  # short listeners. Each loop notes its turns, and its pid for the end.
  : >"$scratch/turns"
  stop_busy() {
    [[ -f $scratch/busy.pids ]] || return 0
    # Each loop leads a process group of its own (setsid): the loop and
    # whatever it had running end together.
    local groups
    groups=$(paste -sd, "$scratch/busy.pids")
    while read -r p; do kill -- "-$p" 2>/dev/null || true; done <"$scratch/busy.pids"
    rm -f "$scratch/busy.pids"
    # The last servers started end by themselves within 2 s; the idle
    # processes are gone before whatever is measured next.
    sleep 2.1
    for ((i = 0; i < 100; i++)); do pgrep -g "$groups" >/dev/null || break; sleep 0.1; done
  }
  # Set before any loop starts: a run that fails leaves none behind.
  trap 'stop_busy; cleanup' EXIT
  # The system's Python, not a version manager's shim in PATH: a shim is a
  # shell script that starts a dozen more programs for each server.
  py=$(PATH=/usr/bin:/bin command -v python3)
  node=$(PATH=/usr/bin:/bin command -v node || command -v node || true)
  grow='const http = require("http"); const keep = [];
http.createServer((q, r) => r.end("ok")).listen(0, "127.0.0.1");
setInterval(() => { keep.push(Buffer.alloc(256 * 1024, 1)); if (keep.length > 2000) keep.length = 0; }, 500);'
  listen_briefly="import socket, time
s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen(); time.sleep(0.5)"
  mkdir -p "$scratch/repo" && (cd "$scratch/repo" && git init -q && for i in $(seq 200); do echo "$i" >"f$i"; done &&
    git add . && git -c user.name=b -c user.email=b@b commit -qm x)
  printf 'int f() { return 1; }\n' >"$scratch/busy.c"
  # A developer's machine holds many processes that change nothing from one
  # second to the next (an editor's helpers, shells, browser tabs, daemons):
  # this one holds some 1,500, as the one where the window's cost was first
  # measured, each read again by every scan.
  idle=$((1500 - $(count_processes)))
  if ((idle > 0)); then
    setsid -f bash -c 'echo $$ >>"$1/busy.pids"; for ((i = 0; i < $2; i++)); do sleep 100000 & done
      : >"$1/idle.ready"; wait' _ "$scratch" "$idle"
    # Started before anything is measured: a thousand starts are no
    # machine's steady state.
    for ((i = 0; i < 600; i++)); do [[ -e $scratch/idle.ready ]] && break; sleep 0.1; done
  fi
  for i in 1 2; do
    setsid -f bash -c 'echo $$ >>"$1/busy.pids"; while :; do sleep 0.05; printf . >>"$1/turns"; done' _ "$scratch"
    [[ -n $node ]] && setsid -f bash -c 'echo $$ >>"$1/busy.pids"; exec "$2" -e "$3"' _ "$scratch" "$node" "$grow"
  done
  for i in 1 2; do
    setsid -f bash -c 'echo $$ >>"$1/busy.pids"; while :; do setsid -f "$2" -c "$3"; sleep 0.5; done' _ "$scratch" "$py" "$listen_briefly"
  done
  # Servers that stay long enough to be drawn: a web server living 2 s, a
  # new one every half second, so rows come and go on screen every second.
  setsid -f bash -c 'echo $$ >>"$1/busy.pids"; cd "$1"; while :; do setsid -f timeout 2 "$2" -m http.server 0 --bind 127.0.0.1 >/dev/null 2>&1; sleep 0.5; done' _ "$scratch" "$py"
  setsid -f bash -c 'echo $$ >>"$1/busy.pids"; while :; do "${CC:-cc}" -O0 -c "$1/busy.c" -o "$1/busy.o"; sleep 0.2; done' _ "$scratch"
  setsid -f bash -c 'echo $$ >>"$1/busy.pids"; cd "$1/repo"; while :; do git status --porcelain >/dev/null; sleep 0.5; done' _ "$scratch"
  if ((EUID == 0)) && id nobody >/dev/null 2>&1; then
    # Another user's programs: shown protected, their churn a row the
    # window need not redraw.
    chmod 755 "$scratch"
    setsid -f bash -c 'echo $$ >>"$1/busy.pids"; exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$2" -e "$3"' _ "$scratch" "$node" "$grow"
    setsid -f bash -c 'echo $$ >>"$1/busy.pids"; exec setpriv --reuid=nobody --regid=nogroup --clear-groups bash -c "while :; do setsid -f \"\$0\" -c \"\$1\"; sleep 1; done" "$2" "$3"' _ "$scratch" "$py" "$listen_briefly"
  fi
  sleep 1
  t0=$(stat -c %s "$scratch/turns") s0=$SECONDS
  measure ours "%H/.local/share/zud.iruvoro.rozazov/qox-util.log" "página pronta" "$exe"
  procs=$(count_processes)
  measure reference "%H/ready" ready "$ref" "%H/ready"
  # The load of the measured machine, before a thousand ends make it jump.
  t1=$(stat -c %s "$scratch/turns") s1=$SECONDS load=$(cut -d' ' -f1 /proc/loadavg)
  stop_busy
  read -r o main web <"$scratch/ours.pct"
  read -r r _ <"$scratch/reference.pct"
  printf 'busy %s\nbusyref %s\n' "$o" "$r" >>"$QOX_BENCH_RESULTS"
  rate=$(awk -v c="$((t1 - t0))" -v s="$((s1 - s0))" 'BEGIN { printf "%.0f", (s > 0 ? c / s : 0) }')
  echo "$size on a busy machine ($procs processes, $rate short processes/s, two servers coming and going every 0.5 s, a web server living 2 s every 0.5 s, two node servers growing, a compile and a git status loop$( ((EUID == 0)) && echo ', servers of another user')): qox-util $o % of one core (main $main + web $web, over ${window} s after ${settle} s of settling); bare page $r %; load $load"
  exit 0
fi
if ((churn > 0)); then
  # A build beside the window: each loop compiles one small C++ file again
  # and again (driver, compiler proper and assembler: three new processes
  # each time), and counts its compiles.
  printf '#include <map>\n#include <string>\n#include <vector>\nint f() { std::map<std::string, std::vector<int>> m; m["a"].push_back(1); return int(m.size()); }\n' \
    >"$scratch/churn.cpp"
  : >"$scratch/compiles"
  for ((i = 0; i < churn; i++)); do
    (
      trap 'exit 0' TERM
      while :; do
        "${CXX:-c++}" -O0 -c "$scratch/churn.cpp" -o "$scratch/churn$i.o" || exit 1
        printf . >>"$scratch/compiles"
      done
    ) &
    churners+=($!)
  done
  c0=$(stat -c %s "$scratch/compiles") s0=$SECONDS
  measure ours "%H/.local/share/zud.iruvoro.rozazov/qox-util.log" "página pronta" "$exe"
  c1=$(stat -c %s "$scratch/compiles") s1=$SECONDS
  stop_churn
  read -r o main web <"$scratch/ours.pct"
  printf 'ours %s\n' "$o" >>"$QOX_BENCH_RESULTS"
  rate=$(awk -v c="$((c1 - c0))" -v s="$((s1 - s0))" 'BEGIN { printf "%.1f", (s > 0 ? c / s : 0) }')
  echo "$size beside a build ($churn compilers, $rate compiles/s): qox-util $o % of one core (main $main + web $web, over ${window} s at rest after ${settle} s of settling); load $(cut -d' ' -f1 /proc/loadavg)"
  exit 0
fi
measure ours "%H/.local/share/zud.iruvoro.rozazov/qox-util.log" "página pronta" "$exe"
measure reference "%H/ready" ready "$ref" "%H/ready"
read -r o main web <"$scratch/ours.pct"
read -r r _ <"$scratch/reference.pct"
printf 'ours %s\nreference %s\n' "$o" "$r" >>"$QOX_BENCH_RESULTS"
echo "$size$([[ $size == 1920x1080 ]] && echo ', filling the screen'): qox-util $o % of one core (main $main + web $web, over ${window} s at rest after ${settle} s of settling); bare page $r %; load $(cut -d' ' -f1 /proc/loadavg)"
