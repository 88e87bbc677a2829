#!/usr/bin/env bash
# The real qox-util under Xvfb with its own session bus and a fresh HOME, read
# through at-spi as a screen reader reads it (tests/desktop/a11y.py). The
# program sees a project's server running, the real Claude Code installed and
# signed out, and no terminal to open.
#
#   tests/desktop/a11y.sh QOX_UTIL CLAUDE_PROGRAM
set -euo pipefail

exe=$(realpath "$1")
claude=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${QOX_A11Y_INNER:-}" ]]; then
  for tool in xvfb-run dbus-run-session /usr/bin/python3; do
    command -v "$tool" >/dev/null || { echo "falta a ferramenta $tool (tools/setup-deps.sh --test)"; exit 1; }
  done
  /usr/bin/python3 -c "import gi; gi.require_version('Atspi', '2.0')" 2>/dev/null ||
    { echo "falta o at-spi do Python (python3-gi, gir1.2-atspi-2.0: tools/setup-deps.sh --test)"; exit 1; }
  exec env QOX_A11Y_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" \
    dbus-run-session -- bash "$0" "$@"
fi

scratch=$(mktemp -d)
pids=()
# Each program heads a process group of its own, ended whole (the window's
# web processes with it) before its files go.
cleanup() {
  for p in "${pids[@]}"; do kill -9 -- "-$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do
    for _ in $(seq 100); do kill -0 -- "-$p" 2>/dev/null || break; sleep 0.1; done
  done
  rm -rf "$scratch"
}
trap cleanup EXIT

export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/run WEBKIT_DISABLE_COMPOSITING_MODE=1
unset XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME XDG_STATE_HOME NO_AT_BRIDGE GTK_A11Y
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"

# The project's server, in a session of its own so the scan shows it as its
# own group.
project=loja-acessivel
mkdir -p "$scratch/$project" "$scratch/bin"
(cd "$scratch/$project" && exec /usr/bin/setsid /usr/bin/python3 -m http.server 0 --bind 127.0.0.1 >/dev/null 2>&1) &
pids+=("$!")

# Only Claude Code on the program's PATH: no terminal for its login.
ln -s "$claude" "$scratch/bin/claude"
PATH=$scratch/bin /usr/bin/setsid "$exe" &
pids+=("$!")

status=0
/usr/bin/python3 "$here/a11y.py" "$project" || status=$?
if ((status != 0)); then
  log=$HOME/.local/share/zud.iruvoro.rozazov/qox-util.log
  [[ -f $log ]] && { echo "--- log:"; tail -40 "$log"; }
fi
exit "$status"
