#!/bin/sh
# Runs a command inside a private D-Bus session whose Secret Service is a
# fresh, unlocked gnome-keyring in a temporary home, so tests never touch the
# person's own keyring. The bus starts no service by itself: a keyring a test
# kills stays gone, instead of the bus starting a new, locked one (and a
# prompter with no display) for the next call.
set -eu
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT INT TERM
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
cat >"$tmp/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
status=0
printf %s qox-test >"$tmp/password"
# The daemon runs in the foreground as a child of the session's shell, so the
# tests know its pid (QOX_KEYRING_PID) and it ends with them.
dbus-run-session --config-file="$tmp/bus.conf" -- sh -c '
  gnome-keyring-daemon --foreground --unlock --components=secrets <"$1" >/dev/null 2>&1 &
  daemon=$!
  shift
  i=0
  until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
    i=$((i + 1))
    if [ "$i" -gt 1200 ] || ! kill -0 "$daemon" 2>/dev/null; then
      kill "$daemon" 2>/dev/null
      exit 90
    fi
    sleep 0.05
  done
  status=0
  QOX_KEYRING_PID=$daemon "$@" || status=$?
  kill -CONT "$daemon" 2>/dev/null
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit "$status"' sh "$tmp/password" "$@" || status=$?
exit "$status"
