#!/usr/bin/env bash
# Builds and starts the program: a local varno-tracker on 127.0.0.1:3004 and
# `varno` (in the background when there is no display: its user interface
# opens in the browser and its address is printed). Makes a channel when the
# program has none and prints the ffmpeg (or OBS) settings that go live on it.
# Arguments go to `varno` (for example -b, -kdebug). Ctrl-C ends both.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target varno varno-tracker

program="$build/src/shell/varno"
data_dir=$(dirname "$program")
tracker_pid=""
varno_pid=""
cleanup() {
  [ -n "$varno_pid" ] && kill "$varno_pid" 2>/dev/null && wait "$varno_pid" 2>/dev/null
  [ -n "$tracker_pid" ] && kill "$tracker_pid" 2>/dev/null && wait "$tracker_pid" 2>/dev/null
  return 0
}
trap cleanup EXIT INT TERM

if ! ss -Hlun 'sport = :3004' | grep -q .; then
  "$build/tools/varno-tracker/varno-tracker" --bind 127.0.0.1:3004 &
  tracker_pid=$!
fi

args=("$@")
# An instance named with -cn NAME keeps its .port in <data folder>/NAME.
port_dir=$data_dir
for ((i = 0; i + 1 < ${#args[@]}; i++)); do
  [ "${args[i]}" = "-cn" ] && port_dir="$data_dir/${args[i + 1]}"
done
rm -f "$port_dir/.port"
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [[ " ${args[*]:-} " != *" -b "* ]]; then args+=(-b); fi
(cd "$data_dir" && exec ./varno "${args[@]}") &
varno_pid=$!
for _ in $(seq 1 100); do [ -s "$port_dir/.port" ] && break; sleep 0.1; done
port=$(cat "$port_dir/.port")
api="http://127.0.0.1:$port/api"
token=$(curl -s "$api/token" | sed -n 's/.*"token": *"\([^"]*\)".*/\1/p')
key=$(curl -s "$api/channels" | sed -n 's/.*"stream_key": *"\([0-9a-f]\{64\}\)".*/\1/p' | head -1)
if [ -z "$key" ]; then
  key=$(curl -s -X POST -H "Authorization: Basic $token" -H 'Content-Type: application/json' \
    -d '{"name":"My channel"}' "$api/channels" | sed -n 's/.*"stream_key": *"\([0-9a-f]\{64\}\)".*/\1/p')
fi
cat <<MSG

Varno runs: http://127.0.0.1:$port/gui/index.html
Go live from OBS with Server rtmp://127.0.0.1:1935/app and Stream Key $key, or with ffmpeg:

  ffmpeg -re -f lavfi -i testsrc2=size=640x360:rate=30 -f lavfi -i sine=frequency=440 \\
    -c:v libx264 -preset veryfast -g 60 -c:a aac -ac 2 -f flv rtmp://127.0.0.1:1935/app/$key

Watch from another instance with the watch link magnet:?xt=urn:nuvrel:$key&tr=<this machine's address>:3004
Ctrl-C stops the program and the tracker.
MSG
wait "$varno_pid"
