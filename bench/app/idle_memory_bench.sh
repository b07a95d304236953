#!/bin/sh
# Idle memory of the desktop application: starts the real program under a
# private Xvfb and session bus with a home of its own, as it starts at
# sign-in (--autostart with silent start: every window hidden), waits 10 s
# and prints the proportional set size (PSS) of the program and of every
# process below it (web content, network and helper processes), read from
# /proc/PID/smaps_rollup, and their total.
#
# The time from the first "recording" status to the overlay being mapped
# needs a recording, which an idle run does not start: it is reported as not
# measured.
#
# Usage: bench/app/idle_memory_bench.sh [build folder]   (default build/bench)
set -eu
build=${1:-build/bench}
app="$build/src/app/dovize"
idle=${DOVIZE_IDLE_SECONDS:-10}
if [ ! -x "$app" ]; then
  echo "idle_memory: no program at $app" >&2
  exit 1
fi

root=$(mktemp -d "${TMPDIR:-/tmp}/dovize-idle-XXXXXX")
xvfb_pid=""
app_pid=""

# A process and everything below it.
tree() {
  echo "$1"
  for child in $(ps -o pid= --ppid "$1" 2>/dev/null); do tree "$child"; done
}

# Ends the given processes: asked first, forced after five seconds.
stop() {
  [ $# -gt 0 ] || return 0
  kill "$@" 2>/dev/null || true
  i=0
  while [ $i -lt 50 ]; do
    alive=""
    for p in "$@"; do
      if [ -d "/proc/$p" ]; then alive="$alive $p"; fi
    done
    [ -z "$alive" ] && return 0
    sleep 0.1
    i=$((i + 1))
  done
  # shellcheck disable=SC2086
  kill -9 $alive 2>/dev/null || true
}

cleanup() {
  if [ -n "$app_pid" ]; then
    # The program first, so it ends its own children; then what is left.
    pids=$(tree "$app_pid")
    programs=""
    for p in $pids; do
      if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = dovize ]; then programs="$programs $p"; fi
    done
    # shellcheck disable=SC2086
    stop $programs
    # shellcheck disable=SC2086
    stop $pids
  fi
  if [ -n "$xvfb_pid" ]; then stop "$xvfb_pid"; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for d in config/Dovize home data cache runtime; do mkdir -p "$root/$d"; done
chmod 700 "$root/runtime"
printf '{"config_version": 3, "silent_start": true}\n' > "$root/config/Dovize/config.json"

# Xvfb picks a free display and writes its number to the given descriptor.
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp -noreset 3>"$root/display" 2>/dev/null &
xvfb_pid=$!
i=0
while [ ! -s "$root/display" ] && [ $i -lt 200 ]; do
  sleep 0.1
  i=$((i + 1))
done
if [ ! -s "$root/display" ]; then
  echo "idle_memory: Xvfb did not start" >&2
  exit 1
fi
display=":$(head -n 1 "$root/display")"

env -u WAYLAND_DISPLAY DISPLAY="$display" HOME="$root/home" XDG_CONFIG_HOME="$root/config" \
  XDG_DATA_HOME="$root/data" XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
  NO_AT_BRIDGE=1 GTK_A11Y=none \
  dbus-run-session -- "$app" --autostart >"$root/app.log" 2>&1 &
app_pid=$!
sleep "$idle"

total=0
web=0
echo "PSS after ${idle} s idle:"
for pid in $(tree "$app_pid"); do
  [ -r "/proc/$pid/smaps_rollup" ] || continue
  pss=$(awk '/^Pss:/ { print $2; exit }' "/proc/$pid/smaps_rollup")
  [ -n "$pss" ] || continue
  name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
  case $name in WebKitWebProces*) web=$((web + 1)) ;; esac
  printf '  %-18s %8s  %8.1f MB\n' "$name" "$pid" "$(echo "$pss" | awk '{ print $1 / 1024 }')"
  total=$((total + pss))
done
printf 'total PSS: %.1f MB (%s web content process(es))\n' "$(echo "$total" | awk '{ print $1 / 1024 }')" "$web"
echo "overlay map latency: not measured (an idle run starts no recording)"
