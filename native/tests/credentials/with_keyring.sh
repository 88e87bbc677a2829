#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a
# fresh, unlocked gnome-keyring in a temporary home, so tests never touch the
# person's own keyring.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- sh -c '
  printf %s qox-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90
  exec "$@"' sh "$@" || status=$?
exit "$status"
