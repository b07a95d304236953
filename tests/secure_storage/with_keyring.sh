#!/bin/sh
# Runs a test program inside a private D-Bus session with an unlocked
# gnome-keyring (empty password) in a temporary HOME, then tears it down.
set -eu
if [ -z "${DOVIZE_IN_DBUS:-}" ]; then
  export DOVIZE_IN_DBUS=1
  exec dbus-run-session -- "$0" "$@"
fi
tmp=$(mktemp -d)
trap 'kill "$keyring_pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
export HOME="$tmp" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
# An unencrypted "login" collection as the default, so no prompt is needed.
mkdir -p "$XDG_DATA_HOME/keyrings"
printf '[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n' \
  >"$XDG_DATA_HOME/keyrings/login.keyring"
printf 'login' >"$XDG_DATA_HOME/keyrings/default"
chmod -R go-rwx "$XDG_DATA_HOME/keyrings"
printf '' | gnome-keyring-daemon --unlock --components=secrets --foreground >"$tmp/keyring.log" 2>&1 &
keyring_pid=$!
# Wait until the daemon owns the Secret Service name on this bus.
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
  i=$((i + 1))
  if [ $i -gt 200 ]; then echo "gnome-keyring-daemon did not start" >&2; cat "$tmp/keyring.log" >&2; exit 1; fi
  sleep 0.1
done
export DOVIZE_KEYRING_SESSION=1
"$@"
