#!/usr/bin/env bash
# Going live and watching, unattended, in a private network namespace of its
# own (only a loopback interface; nothing leaves it):
#   - a local varno-tracker on 127.0.0.1:3004,
#   - a streamer instance of `varno` with a channel made through its REST API,
#   - ffmpeg publishing a test pattern (H.264 + AAC) with the channel's key,
#   - a viewer instance of `varno` watching through the swarm, its MP4 reply
#     captured by curl for CAPTURE_SECONDS (15) from its first byte (which
#     may take up to FIRST_BYTE_SECONDS, 90, on a loaded machine), with a
#     key frame every GOP (25) frames at 25 frames a second,
# then prints what arrived (seconds of video, time to the first media byte,
# the delay per frame from the publisher's output to the viewer's reply, as
# glass_to_glass_bench measures it) and where the captured MP4 is. Exits
# non-zero when nothing playable arrived.
#
# Usage: scripts/live-demo.sh [--out DIR]
#   DIR keeps the captured MP4, the logs and the instances' folders (default:
#   a new folder under /tmp). VARNO_BIN and VARNO_TRACKER_BIN name the
#   programs (default: build/, built when missing). Needs root (namespaces).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=""
inside=0
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --inside) inside=1; shift ;;
    *) echo "usage: $0 [--out DIR]" >&2; exit 2 ;;
  esac
done

if [ "$inside" = 0 ]; then
  for tool in ffmpeg ffprobe curl unshare ip python3; do
    command -v "$tool" >/dev/null || { echo "live-demo: $tool is needed" >&2; exit 1; }
  done
  if [ -z "${VARNO_BIN:-}" ] || [ -z "${VARNO_TRACKER_BIN:-}" ]; then
    build=${BUILD_DIR:-$root/build}
    if [ ! -x "$build/src/shell/varno" ] || [ ! -x "$build/tools/varno-tracker/varno-tracker" ]; then
      cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
      cmake --build "$build" -j "$(nproc)" --target varno varno-tracker
    fi
    export VARNO_BIN=${VARNO_BIN:-$build/src/shell/varno}
    export VARNO_TRACKER_BIN=${VARNO_TRACKER_BIN:-$build/tools/varno-tracker/varno-tracker}
  fi
  [ -n "$out" ] || out=$(mktemp -d /tmp/varno-live-demo-XXXXXX)
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  # A network namespace of its own: the program's fixed ports (1935, 3004,
  # 31400-31500, 31600) clash with nothing, and no datagram leaves.
  exec unshare -n bash -c 'ip link set lo up && ip link set lo multicast on &&
                           ip route add 224.0.0.0/4 dev lo && exec "$0" --inside --out "$1"' "$0" "$out"
fi

capture_seconds=${CAPTURE_SECONDS:-15}
first_byte_seconds=${FIRST_BYTE_SECONDS:-90}
tracker=127.0.0.1:3004
ui_dir=$(dirname "$VARNO_BIN")
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

now() { date +%s.%N; }
fail() {
  echo "live-demo: $*" >&2
  local log
  for log in "$out"/tracker.log "$out"/ffmpeg.log "$out"/*/varno.log "$out"/*/*/varno.log \
    "$out"/*/stdout; do
    [ -s "$log" ] && { echo "--- last lines of $log" >&2; tail -n 15 "$log" >&2; }
  done
  exit 1
}
wait_for() {  # seconds, then a command that must succeed
  local limit=$1; shift
  local deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

# One installation per instance: a copy of the program in a folder of its own
# (its data folder), run in the background (no display) with its own lock
# folder and no browser to open. An instance named with -cn NAME keeps its
# .port and (with -b) its log in the folder NAME there.
start_instance() {  # name, arguments... ; sets instance_port and instance_log
  local name=$1; shift
  local dir="$out/$name"
  local own="$dir" args=("$@") i
  for ((i = 0; i + 1 < ${#args[@]}; i++)); do
    [ "${args[i]}" = "-cn" ] && own="$dir/${args[i + 1]}"
  done
  rm -rf "$dir"
  mkdir -p "$dir/bin"
  cp "$VARNO_BIN" "$dir/varno"
  (cd "$dir" && exec env -u DISPLAY -u WAYLAND_DISPLAY XDG_RUNTIME_DIR="$dir" PATH="$dir/bin" \
     ./varno -b -kinfo -ui "$ui_dir" "$@" >"$dir/stdout" 2>&1) &
  pids+=($!)
  instance_log="$own/varno.log"
  wait_for 30 test -s "$own/.port" || fail "$name did not start (see $instance_log)"
  instance_port=$(cat "$own/.port")
}

json_value() {  # key: reads JSON on stdin, prints the key's text value
  sed -n "s/.*\"$1\": *\"\\([^\"]*\\)\".*/\\1/p" | head -1
}

"$VARNO_TRACKER_BIN" --bind "$tracker" >"$out/tracker.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q listening "$out/tracker.log" || fail "the tracker did not start"

start_instance streamer -tr "$tracker"
streamer_api="http://127.0.0.1:$instance_port/api"
token=$(curl -s "$streamer_api/token" | json_value token)
[ -n "$token" ] || fail "no API token from the streamer"
key=$(curl -s -X POST -H "Authorization: Basic $token" -H 'Content-Type: application/json' \
        -d '{"name":"Live demo"}' "$streamer_api/channels" | json_value stream_key)
[ ${#key} = 64 ] || fail "no channel from the streamer's API"
echo "channel made; stream key $key"

# The publication also goes to frame-delay.py, which notes when ffmpeg put
# out each byte: the frames' start for the delay figure.
publish_start=$(now)
ffmpeg -hide_banner -nostdin -loglevel error -re \
  -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t $(( first_byte_seconds + capture_seconds + 30 )) -c:v libx264 -preset veryfast -tune zerolatency -pix_fmt yuv420p -g "${GOP:-25}" \
  -c:a aac -ac 2 -flags +global_header -map 0:v -map 1:a \
  -f tee "[f=flv]rtmp://127.0.0.1:1935/app/$key|[f=flv:onfail=ignore]pipe:1" \
  2>"$out/ffmpeg.log" > >(exec python3 "$root/scripts/frame-delay.py" record "$out/published.flv") &
pids+=($!)
wait_for 30 grep -q "starting transmission" "$out/streamer/varno.log" || fail "the broadcast did not start (see $out/ffmpeg.log, $out/streamer/varno.log)"
echo "ffmpeg is live on rtmp://127.0.0.1:1935/app/$key"

start_instance viewer -cn viewer -tr "$tracker"
viewer_api="http://127.0.0.1:$instance_port/api"
viewer_log=$instance_log
mp4="$out/viewer.mp4"
rm -f "$mp4"
watch_start=$(now)
# frame-delay.py notes when each byte of the reply arrived.
# The capture runs CAPTURE_SECONDS from its first byte; joining the swarm
# takes a few seconds, many more when the machine is busy. curl writes into a
# FIFO that frame-delay.py reads, so that ending curl ends the recording.
mkfifo "$out/reply.fifo"
python3 "$root/scripts/frame-delay.py" record "$mp4" < "$out/reply.fifo" &
recorder_pid=$!
pids+=($recorder_pid)
curl -s -N --max-time "$(( first_byte_seconds + capture_seconds ))" -o "$out/reply.fifo" \
  "$viewer_api/stream/$key?tracker_url=$tracker" &
capture_pid=$!
pids+=($capture_pid)
first_byte=""
since() { awk -v a="$1" -v b="$(now)" -v c="$2" 'BEGIN { exit !(b - a >= c) }'; }
while kill -0 "$capture_pid" 2>/dev/null; do
  if [ -z "$first_byte" ] && [ -s "$mp4" ]; then first_byte=$(now); fi
  if { [ -n "$first_byte" ] && since "$first_byte" "$capture_seconds"; } ||
     { [ -z "$first_byte" ] && since "$watch_start" "$first_byte_seconds"; }; then
    kill "$capture_pid" 2>/dev/null || true
    break
  fi
  sleep 0.05
done
# curl opens the FIFO with the first byte of the body: when none came, the
# recorder still waits for a writer, and gets an empty one.
if kill -0 "$recorder_pid" 2>/dev/null; then timeout 5 bash -c ': > "$1"' _ "$out/reply.fifo" || true; fi
wait "$recorder_pid" || true
watch_end=$(now)
# (Written so that an empty capture reaches the message below instead of
# ending the script under set -e without a word.)
if [ -z "$first_byte" ] && [ -s "$mp4" ]; then first_byte=$watch_end; fi
[ -s "$mp4" ] || fail "nothing arrived at the viewer (see $viewer_log)"

# What arrived: the video's first and last presentation times and its frames.
times=$(ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 "$mp4" | grep -v '^$' || true)
frames=$(printf '%s\n' "$times" | grep -c . || true)
[ "$frames" -gt 0 ] || fail "no video in the captured MP4 ($mp4)"
# (sed reads to the end: head would leave sort writing into a closed pipe,
# and under pipefail its SIGPIPE would end the script without a word.)
first_pts=$(printf '%s\n' "$times" | sort -g | sed -n 1p)
last_pts=$(printf '%s\n' "$times" | sort -g | sed -n '$p')
codecs=$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$mp4" | tr '\n' ' ')
report=$(awk -v ws="$watch_start" -v fb="$first_byte" -v ps="$publish_start" \
             -v f="$first_pts" -v l="$last_pts" -v n="$frames" 'BEGIN {
  video = l - f + 1 / 25
  printf "video: %.1f s (%d frames, timestamps %.2f to %.2f s)\n", video, n, f, l
  printf "first media byte: %.2f s after the viewer asked (publisher live %.1f s before)\n", fb - ws, ws - ps
  if (video < 1) exit 1
}') || { echo "$report"; fail "less than a second of video arrived ($mp4)"; }
# Per frame, from the publisher's output to the viewer's reply.
delay=$(python3 "$root/scripts/frame-delay.py" delay "$out/published.flv" "$mp4") ||
  { echo "$report"; fail "$delay"; }
report="$report
$delay"
echo "codecs: $codecs"
echo "$report"
echo "captured MP4: $mp4"
echo "logs: $out/streamer/varno.log, $viewer_log, $out/tracker.log"
