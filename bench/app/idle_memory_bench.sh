#!/bin/sh
# Idle memory of the desktop application: starts the real program under a
# private Xvfb and session bus with a home of its own, as it starts at
# sign-in (--autostart with silent start: every window hidden), waits 10 s
# and prints the proportional set size (PSS) of the program and of every
# process below it (web content, network and helper processes), read from
# /proc/PID/smaps_rollup, and their total.
#
# Then the idle cost of the hidden program over a further window: CPU time
# and wake-ups (voluntary context switches of every thread) of the program
# and its children, and of the X server beside it; the run fails over 0.5 %
# of one core or 110 wake-ups a second for the program.
#
# Then the time from the first "recording" status to the overlay being
# mapped on screen: a private PulseAudio gives the program a microphone (a
# pipe source), placeholder model files let a local recording start, and
# overlay_map_probe taps Right Alt through XTest and notes when the overlay
# came on screen; the status time is the log line the session writes right
# after the "recording" status.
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
pulse_pid=""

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
  if [ -n "$pulse_pid" ]; then stop "$pulse_pid"; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

for d in config/Dovize home data cache runtime; do mkdir -p "$root/$d"; done
chmod 700 "$root/runtime"
printf '{"config_version": 3, "silent_start": true}\n' > "$root/config/Dovize/config.json"
# Placeholders for the local model's files: a recording may start (no
# recognition runs, the probe's recording is too short to be kept).
mkdir -p "$root/config/Dovize/models/sensevoice-small"
for f in model.onnx tokens.json config.yaml; do printf 'placeholder\n' > "$root/config/Dovize/models/sensevoice-small/$f"; done

# A private sound server whose default input is a pipe source nobody feeds.
mkdir -p "$root/pulse/run" "$root/pulse/state" "$root/pulse/home"
pulse_socket="$root/pulse/native"
env HOME="$root/pulse/home" XDG_RUNTIME_DIR="$root/pulse/run" PULSE_STATE_PATH="$root/pulse/state" \
  PULSE_RUNTIME_PATH="$root/pulse/run" \
  pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes --realtime=no \
  --high-priority=no --log-target=stderr --log-level=error \
  -L "module-native-protocol-unix socket=$pulse_socket auth-anonymous=1" \
  -L "module-null-sink sink_name=out" \
  -L "module-pipe-source source_name=mic file=$root/pulse/mic.fifo format=s16le rate=48000 channels=1" \
  2>"$root/pulse.log" &
pulse_pid=$!
i=0
until PULSE_SERVER="unix:$pulse_socket" pactl set-default-source mic >/dev/null 2>&1; do
  i=$((i + 1))
  if [ $i -ge 200 ]; then
    echo "idle_memory: PulseAudio did not start" >&2
    exit 1
  fi
  sleep 0.1
done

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
  NO_AT_BRIDGE=1 GTK_A11Y=none PULSE_SERVER="unix:$pulse_socket" \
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

# CPU time (user + system, in clock ticks) of a process, all its threads.
cpu_ticks() {
  awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat" 2>/dev/null || echo 0
}
# Context switches of every thread of a process: each voluntary one is a
# sleep that ended in a wake-up.
switches() {
  cat /proc/"$1"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ { v += $2 } /^nonvoluntary_ctxt_switches/ { n += $2 } END { print v + 0, n + 0 }'
}
# Sums of the above over the program's tree: "ticks voluntary nonvoluntary".
tree_usage() {
  t=0 v=0 n=0
  for pid in $(tree "$app_pid"); do
    t=$((t + $(cpu_ticks "$pid")))
    set -- $(switches "$pid")
    v=$((v + $1)) n=$((n + $2))
  done
  echo "$t $v $n"
}
window=${DOVIZE_IDLE_CPU_SECONDS:-10}
hz=$(getconf CLK_TCK)
set -- $(tree_usage)
app_t0=$1 app_v0=$2 app_n0=$3
x_t0=$(cpu_ticks "$xvfb_pid")
set -- $(switches "$xvfb_pid")
x_v0=$1
sleep "$window"
set -- $(tree_usage)
app_t1=$1 app_v1=$2 app_n1=$3
x_t1=$(cpu_ticks "$xvfb_pid")
set -- $(switches "$xvfb_pid")
x_v1=$1
app_cpu=$(awk -v d=$((app_t1 - app_t0)) -v hz="$hz" -v w="$window" 'BEGIN { printf "%.2f", 100 * d / hz / w }')
# A thread that ended during the window takes its count with it: never below 0.
app_wakes=$(awk -v d=$((app_v1 - app_v0)) -v w="$window" 'BEGIN { printf "%.0f", (d > 0 ? d : 0) / w }')
app_preempt=$(awk -v d=$((app_n1 - app_n0)) -v w="$window" 'BEGIN { printf "%.0f", (d > 0 ? d : 0) / w }')
x_cpu=$(awk -v d=$((x_t1 - x_t0)) -v hz="$hz" -v w="$window" 'BEGIN { printf "%.2f", 100 * d / hz / w }')
x_wakes=$(awk -v d=$((x_v1 - x_v0)) -v w="$window" 'BEGIN { printf "%.0f", d / w }')
echo "idle CPU over ${window} s, hidden and ready to dictate:"
printf '  program and children: %s%% of one core (goal at most 0.5%%), %s wake-ups/s (goal at most 110), %s preemptions/s\n' \
  "$app_cpu" "$app_wakes" "$app_preempt"
printf '  X server: %s%% of one core, %s wake-ups/s\n' "$x_cpu" "$x_wakes"
idle_failed=""
if awk -v c="$app_cpu" 'BEGIN { exit !(c > 0.5) }'; then idle_failed="$idle_failed cpu"; fi
if [ "$app_wakes" -gt 110 ]; then idle_failed="$idle_failed wake-ups"; fi
# Log time stamps (UTC, microseconds) as microseconds since the epoch.
log_us() {
  stamp=${1%Z}
  seconds=$(date -u -d "${stamp%.*}" +%s)
  fraction=$(echo "${stamp#*.}" | sed 's/^0*//')
  echo $((seconds * 1000000 + ${fraction:-0}))
}
probe="$build/bench/app/overlay_map_probe"
if [ ! -x "$probe" ]; then
  echo "overlay map latency: not measured (no $probe)"
  [ -z "$idle_failed" ] || echo "idle_memory: over the idle goals:$idle_failed"
  [ -z "$idle_failed" ]
  exit
fi
mapped=$("$probe" "$display" | awk '/^mapped_at_us/ { print $2 }') || true
i=0
while ! grep -q 'request_start_recording total sync' "$root/app.log" && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
status_line=$(grep -m 1 'request_start_recording total sync' "$root/app.log" || true)
if [ -z "$mapped" ] || [ -z "$status_line" ]; then
  echo "overlay map latency: not measured (no recording started); the program's log ends:"
  tail -n 20 "$root/app.log"
  exit 1
fi
status_us=$(log_us "${status_line%% *}")
latency_us=$((mapped - status_us))
printf 'overlay map latency: %.1f ms from the first "recording" status to the overlay on screen (goal at most 100 ms)\n' \
  "$(echo "$latency_us" | awk '{ print $1 / 1000 }')"
if [ -n "$idle_failed" ]; then
  echo "idle_memory: over the idle goals:$idle_failed"
  exit 1
fi
