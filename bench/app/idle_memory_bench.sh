#!/bin/sh
# Idle memory of the desktop application, in the three ways a user meets
# it: the real program runs under a private Xvfb and session bus with a home
# of its own, and the proportional set size (PSS) of the program and of every
# process below it (web content, network and helper processes), read from
# /proc/PID/smaps_rollup, is printed with their total beside its goal:
#   hidden     started as at sign-in (--autostart with silent start: every
#              window hidden), after the idle time; goal at most 150 MB
#   launch     a normal launch (main window shown, with its home page),
#              after the idle time; goal at most 200 MB
#   dictation  the hidden program after one dictation of silence (its
#              overlay on screen, then the recognition error it ends with,
#              which the placeholder model gives) and one press more once the
#              microphone has gone, which the program answers with its
#              notification (the window must come on screen), and the idle
#              time again; goal at most 230 MB
#   heavy      started hidden as above with a history of 50,000 records
#              (written by history_seed as the growth benchmarks make it):
#              the peak resident memory (VmHWM) of the program and of every
#              process below it, summed, after the idle time, beside the same
#              figure of the hidden start with an empty history; goal at most
#              50 MB above it. Twice: the start on that history as it was
#              left ("transcriptions.index.json" beside it), and the first
#              start on the same history without its index (written before
#              there was one, or the index lost), which must leave the index
#              for the next start
#   page       the back end of a hidden start as its page drives it: the
#              calls the hidden main page makes at start (the settings, the
#              devices, the anonymous id and the daily usage event's history
#              total) sent as the page sends them, once the back end said it
#              is ready, while its start may still make the index of a
#              history without one
#              (dovize-headless --autostart, whose back end is the program's
#              own); its peak beside the same start and calls on an empty
#              history; goal at most 50 MB above it
# The idle time is 30 s (DOVIZE_IDLE_SECONDS). Every case's home is that of
# a user who went through the first run (the pages' storage says so, written
# by first_run_seed through the application's own web context), so the main
# window shows its home page, not the first-run flow.
#
# Then the idle cost of the hidden program over a further window of 30 s
# (DOVIZE_IDLE_CPU_SECONDS), which holds one memory measurement of each web
# engine process: CPU time and wake-ups (voluntary context switches of every
# thread) of the program and its children, and of the X server beside it;
# the run fails over 0.5 % of one core or 110 wake-ups a second for the
# program. Over the same window, the program's writes to its disk: every
# change of a file or folder of its home (the data folder, the data, cache
# and home folders; not the log this script keeps of its output) that
# inotify reports, counted a minute, with the files most changed; the run
# fails over 0 a minute (the home is on a local disk, where the session
# lock's line beats only when asked).
#
# Then the time from the first "recording" status to the overlay being
# mapped on screen: a private PulseAudio gives the program a microphone (a
# pipe source), placeholder model files let a local recording start, and
# overlay_map_probe taps Right Alt through XTest and notes when the overlay
# came on screen; the status time is the log line the session writes right
# after the "recording" status.
#
# The run fails when a figure is over its goal.
#
# Usage: bench/app/idle_memory_bench.sh [build folder]   (default build/bench)
set -eu
build=${1:-build/bench}
app="$build/src/app/dovize"
seed="$build/bench/app/first_run_seed"
history_seed="$build/bench/history/history_seed"
headless="$build/tools/dovize-headless/dovize-headless"
idle=${DOVIZE_IDLE_SECONDS:-30}
for program in "$app" "$seed" "$history_seed" "$headless"; do
  if [ ! -x "$program" ]; then
    echo "idle_memory: no program at $program" >&2
    exit 1
  fi
done

root=$(mktemp -d "${TMPDIR:-/tmp}/dovize-idle-XXXXXX")
xvfb_pid=""
app_pid=""
app_home=""
pulse_pid=""
failed=""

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

# Ends the running program: the program first, so it ends its own
# children; then what is left.
stop_app() {
  [ -n "$app_pid" ] || return 0
  pids=$(tree "$app_pid")
  programs=""
  for p in $pids; do
    if [ "$(cat "/proc/$p/comm" 2>/dev/null)" = dovize ]; then programs="$programs $p"; fi
  done
  # shellcheck disable=SC2086
  stop $programs
  # shellcheck disable=SC2086
  stop $pids
  app_pid=""
}

cleanup() {
  stop_app
  if [ -n "$xvfb_pid" ]; then stop "$xvfb_pid"; fi
  if [ -n "$pulse_pid" ]; then stop "$pulse_pid"; fi
  rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Runs a command in a case's home (the case first, then the command).
in_home() {
  h="$root/$1"
  shift
  env -u WAYLAND_DISPLAY DISPLAY="$display" HOME="$h/home" XDG_CONFIG_HOME="$h/config" \
    XDG_DATA_HOME="$h/data" XDG_CACHE_HOME="$h/cache" XDG_RUNTIME_DIR="$h/runtime" \
    NO_AT_BRIDGE=1 GTK_A11Y=none PULSE_SERVER="unix:$pulse_socket" "$@"
}

# A home of its own for a case: settings with the given silent start,
# placeholders for the local model's files (a recording may start; no
# recognition runs), and the pages' storage of a user past the first run.
make_home() {
  h="$root/$1"
  for d in config/Dovize home data cache runtime; do mkdir -p "$h/$d"; done
  chmod 700 "$h/runtime"
  printf '{"config_version": 3, "silent_start": %s}\n' "$2" > "$h/config/Dovize/config.json"
  mkdir -p "$h/config/Dovize/models/sensevoice-small"
  for f in model.onnx tokens.json config.yaml; do printf 'placeholder\n' > "$h/config/Dovize/models/sensevoice-small/$f"; done
  if ! in_home "$1" dbus-run-session -- "$seed" >"$h/seed.log" 2>&1 ||
    ! in_home "$1" dbus-run-session -- "$seed" --check >>"$h/seed.log" 2>&1; then
    echo "idle_memory: the first run could not be marked as done in the $1 home:" >&2
    cat "$h/seed.log" >&2
    exit 1
  fi
}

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

# Starts the program in a case's home with the given arguments.
start_app() {
  app_home=$1
  shift
  in_home "$app_home" dbus-run-session -- "$app" "$@" >"$root/$app_home/app.log" 2>&1 &
  app_pid=$!
}

# Prints the PSS of the program's tree and its total beside the goal (MB);
# a total over the goal fails the run.
measure() {
  case_name=$1 goal=$2
  total=0
  web=0
  if [ ! -d "/proc/$app_pid" ]; then
    echo "$case_name: the program ended; its log ends:"
    tail -n 20 "$root/$app_home/app.log"
    failed="$failed $case_name-ended"
    return 0
  fi
  own=0
  echo "$case_name: PSS after ${idle} s idle (and the private part, which other programs sharing the libraries do not change):"
  for pid in $(tree "$app_pid"); do
    [ -r "/proc/$pid/smaps_rollup" ] || continue
    set -- $(awk '/^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 } END { print p + 0, u + 0 }' \
      "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0 0)
    pss=$1 private=$2
    [ "$pss" -gt 0 ] || continue
    name=$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")
    case $name in WebKitWebProces*) web=$((web + 1)) ;; esac
    printf '  %-18s %8s  %8.1f MB  (private %.1f MB)\n' "$name" "$pid" "$(echo "$pss" | awk '{ print $1 / 1024 }')" \
      "$(echo "$private" | awk '{ print $1 / 1024 }')"
    total=$((total + pss))
    own=$((own + private))
  done
  mb=$(echo "$total" | awk '{ printf "%.1f", $1 / 1024 }')
  own_mb=$(echo "$own" | awk '{ printf "%.1f", $1 / 1024 }')
  printf '%s: total PSS %s MB (goal at most %s MB; private %s MB; %s web content process(es))\n' "$case_name" "$mb" \
    "$goal" "$own_mb" "$web"
  if awk -v t="$mb" -v g="$goal" 'BEGIN { exit !(t > g) }'; then failed="$failed $case_name-memory"; fi
}

# The peak resident memory (VmHWM) of the program and of every process below
# it, summed, in MB, each printed.
peak_mb() {
  total=0
  for pid in $(tree "$app_pid"); do
    kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null || true)
    [ -n "$kb" ] || continue
    printf '  %-18s %8s  peak %8.1f MB\n' "$(cat "/proc/$pid/comm" 2>/dev/null || echo "?")" "$pid" \
      "$(echo "$kb" | awk '{ print $1 / 1024 }')" >&2
    total=$((total + kb))
  done
  echo "$total" | awk '{ printf "%.1f", $1 / 1024 }'
}

# Log time stamps (UTC, microseconds) as microseconds since the epoch.
log_us() {
  stamp=${1%Z}
  seconds=$(date -u -d "${stamp%.*}" +%s)
  fraction=$(echo "${stamp#*.}" | sed 's/^0*//')
  echo $((seconds * 1000000 + ${fraction:-0}))
}
probe="$build/bench/app/overlay_map_probe"

# A normal launch.
make_home launch false
start_app launch
sleep "$idle"
measure launch 200
stop_app

# Started hidden, as at sign-in, with a history of 50,000 records.
make_home heavy true
if ! "$history_seed" "$root/heavy/config/Dovize" 50000 >"$root/heavy/history_seed.log" 2>&1; then
  echo "idle_memory: the heavy history could not be written:" >&2
  cat "$root/heavy/history_seed.log" >&2
  exit 1
fi
start_app heavy --autostart
sleep "$idle"
echo "heavy: peak resident memory after ${idle} s idle, 50,000 history records:"
heavy_peak=$(peak_mb)
stop_app

# The same, the first start on that history without its index.
make_home unindexed true
if ! "$history_seed" "$root/unindexed/config/Dovize" 50000 >"$root/unindexed/history_seed.log" 2>&1; then
  echo "idle_memory: the heavy history could not be written:" >&2
  cat "$root/unindexed/history_seed.log" >&2
  exit 1
fi
unindexed_index="$root/unindexed/config/Dovize/transcriptions.index.json"
rm -f "$unindexed_index"
start_app unindexed --autostart
sleep "$idle"
echo "heavy: peak resident memory after ${idle} s idle, 50,000 history records without their index:"
unindexed_peak=$(peak_mb)
for pid in $(tree "$app_pid"); do
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = dovize ] || continue
  own_kb=$(awk '/^Private_(Clean|Dirty):/ { u += $2 } END { print u + 0 }' "/proc/$pid/smaps_rollup" 2>/dev/null || echo 0)
  printf '  (the program holds %.1f MB private)\n' "$(echo "$own_kb" | awk '{ print $1 / 1024 }')"
done
if [ ! -s "$unindexed_index" ]; then
  echo "heavy: the first start without the index did not write it"
  failed="$failed heavy-history-index"
fi
stop_app

# The hidden start's back end driven as its page drives it, on the same
# history without its index and on an empty one; the peak in page_peak_mb.
page_peak() {
  h="$root/$1"
  rm -f "$h/in"
  mkfifo "$h/in"
  in_home "$1" dbus-run-session -- "$headless" --autostart --ipc-stdio <"$h/in" >"$h/page.out" 2>"$h/page.log" &
  app_pid=$!
  app_home=$1
  exec 5>"$h/in"
  # The page waits for the back end's start, then makes its first calls at
  # once: the settings, the devices, the daily usage event's anonymous id
  # and history total.
  i=0
  until grep -q '"event":"backend-ready"' "$h/page.out" 2>/dev/null || [ $i -ge 600 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  printf '%s\n' '{"id":1,"cmd":"get_config","args":{}}' '{"id":2,"cmd":"list_audio_devices","args":{}}' \
    '{"id":3,"cmd":"get_user_id","args":{}}' '{"id":4,"cmd":"get_transcription_totals","args":{}}' >&5
  sleep "$idle"
  if ! grep -q '^{"id":4,"ok":{"total_duration_ms":' "$h/page.out"; then
    echo "page: no history total in the $1 home; the program's log ends:"
    tail -n 20 "$h/page.log"
    failed="$failed page-$1-totals"
  fi
  page_peak_mb=$(peak_mb)
  exec 5>&-
  stop_app
}
make_home page_unindexed true
if ! "$history_seed" "$root/page_unindexed/config/Dovize" 50000 >"$root/page_unindexed/history_seed.log" 2>&1; then
  echo "idle_memory: the heavy history could not be written:" >&2
  cat "$root/page_unindexed/history_seed.log" >&2
  exit 1
fi
rm -f "$root/page_unindexed/config/Dovize/transcriptions.index.json"
echo "page: peak resident memory of the back end after ${idle} s idle, the page's calls at once, 50,000 history records without their index:"
page_peak page_unindexed
page_heavy_peak=$page_peak_mb
make_home page_empty true
echo "page: the same with an empty history:"
page_peak page_empty
page_empty_peak=$page_peak_mb
printf 'page: peak %s MB with 50,000 history records without their index, %s MB with none: %s MB more (goal at most 50 MB)\n' \
  "$page_heavy_peak" "$page_empty_peak" "$(awk -v h="$page_heavy_peak" -v e="$page_empty_peak" 'BEGIN { printf "%.1f", h - e }')"
if awk -v h="$page_heavy_peak" -v e="$page_empty_peak" 'BEGIN { exit !(h - e > 50) }'; then
  failed="$failed page-history-memory"
fi

# Started hidden, as at sign-in.
make_home hidden true
start_app hidden --autostart
sleep "$idle"
measure hidden 150
echo "hidden: peak resident memory after ${idle} s idle, empty history:"
empty_peak=$(peak_mb)
printf 'heavy: peak %s MB with 50,000 history records, %s MB with none: %s MB more (goal at most 50 MB)\n' \
  "$heavy_peak" "$empty_peak" "$(awk -v h="$heavy_peak" -v e="$empty_peak" 'BEGIN { printf "%.1f", h - e }')"
if awk -v h="$heavy_peak" -v e="$empty_peak" 'BEGIN { exit !(h - e > 50) }'; then failed="$failed heavy-history-memory"; fi
printf 'heavy: peak %s MB on the first start with 50,000 history records without their index, %s MB with none: %s MB more (goal at most 50 MB)\n' \
  "$unindexed_peak" "$empty_peak" "$(awk -v h="$unindexed_peak" -v e="$empty_peak" 'BEGIN { printf "%.1f", h - e }')"
if awk -v h="$unindexed_peak" -v e="$empty_peak" 'BEGIN { exit !(h - e > 50) }'; then
  failed="$failed heavy-history-unindexed-memory"
fi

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
window=${DOVIZE_IDLE_CPU_SECONDS:-30}
hz=$(getconf CLK_TCK)
# Counts the changes inotify reports under the given folders for the given
# seconds (each write, truncation, creation, removal or rename into one):
# prints the count, then up to five of the files changed most with theirs.
count_changes() {
  python3 - "$@" <<'PY'
import ctypes, os, select, struct, sys, time
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
mask = 0x2 | 0x80 | 0x100 | 0x200  # IN_MODIFY, IN_MOVED_TO, IN_CREATE, IN_DELETE
folders = {}
for top in sys.argv[2:]:
    for folder, _, _ in os.walk(top):
        w = libc.inotify_add_watch(fd, folder.encode(), mask)
        if w >= 0:
            folders[w] = folder
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[1])
changed = {}
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    if not select.select([fd], [], [], left)[0]:
        continue
    data = os.read(fd, 1 << 16)
    at = 0
    while at < len(data):
        w, _, _, n = struct.unpack_from("iIII", data, at)
        name = data[at + 16:at + 16 + n].rstrip(b"\0").decode(errors="replace")
        at += 16 + n
        path = os.path.join(folders.get(w, "?"), name)
        changed[path] = changed.get(path, 0) + 1
print(sum(changed.values()))
for path, n in sorted(changed.items(), key=lambda item: -item[1])[:5]:
    print("   ", n, path)
PY
}
count_changes "$window" "$root/$app_home/config" "$root/$app_home/data" "$root/$app_home/cache" \
  "$root/$app_home/home" >"$root/changes.txt" 2>&1 &
changes_pid=$!
i=0
while [ $i -lt 100 ] && ! grep -q '^ready' "$root/changes.txt"; do
  sleep 0.1
  i=$((i + 1))
done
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
if awk -v c="$app_cpu" 'BEGIN { exit !(c > 0.5) }'; then failed="$failed cpu"; fi
if [ "$app_wakes" -gt 110 ]; then failed="$failed wake-ups"; fi
wait "$changes_pid" || true
changes=$(sed -n 2p "$root/changes.txt")
changes_a_minute=$(awk -v c="${changes:-0}" -v w="$window" 'BEGIN { printf "%.0f", 60 * c / w }')
printf '  disk writes of the program (changes of its home that inotify reports): %s a minute (goal 0)\n' \
  "$changes_a_minute"
sed -n '3,$p' "$root/changes.txt"
if [ -z "$changes" ] || [ "$changes" -gt 0 ]; then failed="$failed disk-writes"; fi
if [ ! -x "$probe" ]; then
  echo "overlay map latency: not measured (no $probe)"
  [ -z "$failed" ] || echo "idle_memory: over the goals:$failed"
  [ -z "$failed" ]
  exit
fi
# Silence for the microphone while the dictation runs: it ends in the
# notice that nothing was heard and a recognition error.
head -c 480000 /dev/zero > "$root/pulse/mic.fifo" &
feeder=$!
mapped=$("$probe" "$display" 2000 | awk '/^mapped_at_us/ { print $2 }') || true
kill "$feeder" 2>/dev/null || true
i=0
while ! grep -q 'request_start_recording total sync' "$root/hidden/app.log" && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
status_line=$(grep -m 1 'request_start_recording total sync' "$root/hidden/app.log" || true)
if [ -z "$mapped" ] || [ -z "$status_line" ]; then
  echo "overlay map latency: not measured (no recording started); the program's log ends:"
  tail -n 20 "$root/hidden/app.log"
  exit 1
fi
status_us=$(log_us "${status_line%% *}")
latency_us=$((mapped - status_us))
printf 'overlay map latency: %.1f ms from the first "recording" status to the overlay on screen (goal at most 100 ms)\n' \
  "$(echo "$latency_us" | awk '{ print $1 / 1000 }')"
# A dictation of silence with the local engine ends without a notice; the
# notification comes with the next press, made once the microphone has gone
# (as when it is unplugged): the program answers it with its notice that there
# is no input device. The notification window must come on screen.
i=0
while ! grep -q '\[Recording\] Processing timeout set' "$root/hidden/app.log" && [ $i -lt 100 ]; do
  sleep 0.1
  i=$((i + 1))
done
sleep 1
for module in module-pipe-source module-null-sink; do
  PULSE_SERVER="unix:$pulse_socket" pactl unload-module "$module" >/dev/null 2>&1 || true
done
i=0
while PULSE_SERVER="unix:$pulse_socket" pactl list short sources 2>/dev/null | grep -q . && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done
if "$probe" "$display" --notice >/dev/null; then
  grep -m 1 '\[Notification\] Showing notification' "$root/hidden/app.log" | sed 's/^.*\] /dictation: the notification came on screen: /' || true
else
  echo "dictation: no notification window came on screen; the program's log ends:"
  tail -n 20 "$root/hidden/app.log"
  failed="$failed dictation-notification"
fi
sleep "$idle"
measure dictation 230
if [ -n "$failed" ]; then
  echo "idle_memory: over the goals:$failed"
  exit 1
fi
