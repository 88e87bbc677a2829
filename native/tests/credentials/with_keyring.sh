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
dbus-run-session --config-file="$tmp/bus.conf" -- sh -c '
  printf %s qox-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 90
  exec "$@"' sh "$@" || status=$?
exit "$status"
