#!/bin/sh
# Runs a test program twice inside a private D-Bus session: first with a
# gnome-keyring whose "login" collection is encrypted with a password and
# unlocked (DOVIZE_KEYRING_PHASE=store), then, after the daemon was stopped,
# with a daemon started on demand over the same keyring file, which leaves
# the collection locked (DOVIZE_KEYRING_PHASE=locked), as at a login that
# did not unlock the keyring.
set -eu
if [ -z "${DOVIZE_IN_DBUS:-}" ]; then
  export DOVIZE_IN_DBUS=1
  exec dbus-run-session -- "$0" "$@"
fi
tmp=$(mktemp -d)
keyring_pid=
trap '[ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null; rm -rf "$tmp"' EXIT
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_RUNTIME_DIR="$tmp/run" XDG_CONFIG_HOME="$tmp/config"
mkdir -p "$HOME" "$XDG_DATA_HOME/keyrings" "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME"
chmod 700 "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME/keyrings"
printf 'login' >"$XDG_DATA_HOME/keyrings/default"

wait_for_service() {
  i=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then echo "gnome-keyring-daemon did not start" >&2; cat "$tmp"/keyring*.log >&2; exit 1; fi
    sleep 0.1
  done
}
stop_daemon() {
  kill "$keyring_pid"
  wait "$keyring_pid" 2>/dev/null || true
  keyring_pid=
  i=0
  while dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do
    i=$((i + 1))
    if [ $i -gt 200 ]; then echo "gnome-keyring-daemon did not stop" >&2; exit 1; fi
    sleep 0.1
  done
}

# The login keyring is created with the password and left unlocked.
printf 'keyring-password' | gnome-keyring-daemon --unlock --components=secrets --foreground >"$tmp/keyring1.log" 2>&1 &
keyring_pid=$!
wait_for_service
export DOVIZE_KEYRING_SESSION=1
DOVIZE_KEYRING_PHASE=store "$@"
stop_daemon

# Started again without the password: the collection stays locked.
gnome-keyring-daemon --components=secrets --foreground >"$tmp/keyring2.log" 2>&1 &
keyring_pid=$!
wait_for_service
DOVIZE_KEYRING_PHASE=locked "$@"
