#!/bin/sh
# Runs a test program inside a private D-Bus session on which no Secret
# Service runs and none can be started: the bus's configuration names no
# service folders, so nothing is started on demand (the desktop's own
# org.freedesktop.secrets.service included).
set -eu
if [ -z "${DOVIZE_IN_DBUS:-}" ]; then
  bus=$(mktemp -d)
  trap 'rm -rf "$bus"' EXIT
  cat >"$bus/session.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  rc=0
  DOVIZE_IN_DBUS=1 dbus-run-session --config-file="$bus/session.conf" -- "$0" "$@" || rc=$?
  exit "$rc"
fi
if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ListActivatableNames | grep -q org.freedesktop.secrets; then
  echo "the private bus can start a Secret Service" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
export DOVIZE_NO_SECRET_SERVICE=1
"$@"
