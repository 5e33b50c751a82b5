#!/usr/bin/env bash
# A streamer who goes live again and again, watched in headless Chromium, in a
# private network namespace of its own (only a loopback interface):
#   - a local varno-tracker on 127.0.0.1:3004 and a streamer instance of
#     `varno` with a channel made through its REST API,
#   - a viewer instance whose page (the program's own, with
#     scripts/broadcast-returns-driver.html beside it) watches the channel in
#     headless Chromium with the browser's default autoplay policy,
#   - ffmpeg publishing BROADCASTS (10) broadcasts of LIVE_SECONDS (20) each,
#     GAP (2) seconds apart: all 640x360 Main profile (SETTINGS=same), or
#     every second one 320x240 High profile (SETTINGS=alternate),
#   - LOAD (0) busy loops beside it all, for a loaded machine,
# then prints per broadcast the player's requests of the stream made while it
# ran or in the gap before the next (the first broadcast's: also those before
# it), the seconds of media it played while
# the broadcast was live, and the longest time in which the picture did not
# move while it was live (from the broadcast's start on); and the worst of
# them. Exits non-zero when the run itself failed.
#
# Usage: scripts/broadcast-returns.sh [--out DIR]
#   DIR keeps the logs, the instances' folders and the page's record
#   (default: a new folder under /tmp). VARNO_BIN and VARNO_TRACKER_BIN name
#   the programs (default: build/); the page is the one beside VARNO_BIN.
#   Needs root (namespaces).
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
  for tool in ffmpeg chromium curl unshare ip python3; do
    command -v "$tool" >/dev/null || { echo "broadcast-returns: $tool is needed" >&2; exit 1; }
  done
  build=${BUILD_DIR:-$root/build}
  export VARNO_BIN=${VARNO_BIN:-$build/src/shell/varno}
  export VARNO_TRACKER_BIN=${VARNO_TRACKER_BIN:-$build/tools/varno-tracker/varno-tracker}
  [ -n "$out" ] || out=$(mktemp -d /tmp/varno-broadcast-returns-XXXXXX)
  mkdir -p "$out"
  out=$(cd "$out" && pwd)
  exec unshare -n bash -c 'ip link set lo up && ip link set lo multicast on &&
                           ip route add 224.0.0.0/4 dev lo && exec "$0" --inside --out "$1"' "$0" "$out"
fi

broadcasts=${BROADCASTS:-10}
live_seconds=${LIVE_SECONDS:-20}
gap=${GAP:-2}
settings=${SETTINGS:-same}
load=${LOAD:-0}
tracker=127.0.0.1:3004
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

now_ms() { date +%s%3N; }
fail() {
  echo "broadcast-returns: $*" >&2
  local log
  for log in "$out"/tracker.log "$out"/*/varno.log "$out"/*/*/varno.log "$out"/chromium.log; do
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

# The page: the program's own, with the driver beside it.
ui="$out/ui"
rm -rf "$ui"
mkdir -p "$ui"
cp -r "$(dirname "$VARNO_BIN")/webui" "$ui/webui"
cp "$root/scripts/broadcast-returns-driver.html" "$ui/webui/driver.html"

# One installation per instance, as scripts/live-demo.sh makes them.
start_instance() {  # name, arguments... ; sets instance_port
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
     ./varno -b -kinfo -ui "$ui" "$@" >"$dir/stdout" 2>&1) &
  pids+=($!)
  wait_for 30 test -s "$own/.port" || fail "$name did not start"
  instance_port=$(cat "$own/.port")
}
json_value() {  # key: reads JSON on stdin, prints the key's text value
  sed -n "s/.*\"$1\": *\"\\([^\"]*\\)\".*/\\1/p" | head -1
}

for ((i = 0; i < load; i++)); do
  (exec bash -c 'while :; do :; done') &
  pids+=($!)
done

"$VARNO_TRACKER_BIN" --bind "$tracker" >"$out/tracker.log" 2>&1 &
pids+=($!)
wait_for 30 grep -q listening "$out/tracker.log" || fail "the tracker did not start"
start_instance streamer -tr "$tracker"
streamer_api="http://127.0.0.1:$instance_port/api"
# The streamer's instance holds the RTMP port before the viewer's starts.
wait_for 60 grep -q ":078F 00000000:0000 0A" /proc/net/tcp || fail "no RTMP port"
token=$(curl -s "$streamer_api/token" | json_value token)
key=$(curl -s -X POST -H "Authorization: Basic $token" -H 'Content-Type: application/json' \
        -d '{"name":"Returns"}' "$streamer_api/channels" | json_value stream_key)
[ ${#key} = 64 ] || fail "no channel from the streamer's API"
start_instance viewer -cn viewer -tr "$tracker"
viewer_api="http://127.0.0.1:$instance_port/api"
viewer_token=$(curl -s "$viewer_api/token" | json_value token)

chromium --headless=new --no-sandbox --disable-gpu --disable-background-networking \
  --disable-component-update --disable-sync --no-first-run --disable-dev-shm-usage \
  --user-data-dir="$out/profile" --window-size=1280,1000 \
  "http://127.0.0.1:$instance_port/gui/driver.html?key=$key&tracker=$tracker" >"$out/chromium.log" 2>&1 &
pids+=($!)
wait_for 120 bash -c "curl -s -f -H 'Authorization: Bearer $viewer_token' '$viewer_api/store/returns-record' >/dev/null" ||
  fail "the driver page did not start"

: >"$out/broadcasts.txt"
for ((b = 0; b < broadcasts; b++)); do
  [ "$b" = 0 ] || sleep "$gap"
  size=640x360 profile=main
  if [ "$settings" = alternate ] && [ $((b % 2)) = 1 ]; then size=320x240 profile=high; fi
  start=$(now_ms)
  ffmpeg -hide_banner -nostdin -loglevel error -re \
    -f lavfi -i "testsrc2=size=$size:rate=25" -f lavfi -i sine=frequency=440:sample_rate=44100 \
    -t "$live_seconds" -c:v libx264 -preset veryfast -tune zerolatency -profile:v "$profile" \
    -pix_fmt yuv420p -g 25 -c:a aac -ac 2 -map 0:v -map 1:a \
    -f flv "rtmp://127.0.0.1:1935/app/$key" >>"$out/ffmpeg.log" 2>&1 || echo "ffmpeg of broadcast $((b + 1)) failed" >&2
  echo "$start $(now_ms) $size" >>"$out/broadcasts.txt"
done
sleep 5  # the last picture plays out, the record is saved
curl -s -f -H "Authorization: Bearer $viewer_token" "$viewer_api/store/returns-record" >"$out/record.json" ||
  fail "no record from the driver page"

python3 - "$out/broadcasts.txt" "$out/record.json" <<'EOF'
import json, sys
broadcasts = [line.split() for line in open(sys.argv[1]) if line.strip()]
record = json.load(open(sys.argv[2]))
requests = [(n, t) for n, t in record['requests']]
runs = [(n, a, b, s) for n, a, b, s in record['runs']]
worst_still = 0
total_requests = 0
print(f"{'#':>3} {'settings':>9} {'requests':>8} {'played s':>8} {'longest still s':>15}")
for i, (start, end, size) in enumerate(broadcasts):
    start, end = int(start), int(end)
    until = int(broadcasts[i + 1][0]) if i + 1 < len(broadcasts) else end + 10000
    since = start if i > 0 else 0  # the page's first request comes before the first broadcast
    asked = [n for n, t in requests if since <= t < until]
    total_requests += len(asked)
    played = 0.0
    for n, a, b, s in runs:
        if b < start or a > end:
            continue
        played += s if b == a else s * (min(b, end) - max(a, start)) / (b - a)
    # The picture moved while a run lasted; the longest stretch of the live
    # window that no run covers.
    still, moved_until = 0, start
    for n, a, b, s in sorted(runs, key=lambda r: r[1]):
        if b < start or a > end:
            continue
        still = max(still, a - moved_until)
        moved_until = max(moved_until, b)
    still = max(still, end - moved_until)
    worst_still = max(worst_still, still)
    print(f"{i + 1:>3} {size:>9} {len(asked):>8} {played:>8.1f} {still / 1000:>15.1f}")
print(f"requests: {total_requests} in {len(broadcasts)} broadcasts; longest still while live: "
      f"{worst_still / 1000:.1f} s; media errors: {len(record['errors'])}")
EOF
echo "record: $out/record.json; logs: $out/viewer/viewer/varno.log, $out/streamer/varno.log"
