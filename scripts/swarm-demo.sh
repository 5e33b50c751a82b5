#!/usr/bin/env bash
# A local swarm on loopback for a bounded time: varno-tracker, one
# varno-swarmnode source and a few viewers. Prints, per viewer, what it got.
#   BUILD_DIR     where the tools were built (default: build)
#   VIEWERS       number of viewers (default 4)
#   DEMO_SECONDS  how long the viewers run (default 10)
#   KBPS          the source's stream rate (default 2500)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
viewers=${VIEWERS:-4}
seconds=${DEMO_SECONDS:-10}
kbps=${KBPS:-2500}
tracker_bin=$build/tools/varno-tracker/varno-tracker
node_bin=$build/tools/varno-swarmnode/varno-swarmnode
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

json_field() {  # file, field: the value of "field" in the file's summary line
  grep '"summary"' "$1" | tail -1 | grep -o "\"$2\":[^,}]*" | head -1 | cut -d: -f2- | tr -d '"'
}

"$tracker_bin" --bind 127.0.0.1:0 --seconds $((seconds + 8)) --log "$work/tracker.jsonl" \
  >"$work/tracker.out" </dev/null &
pids+=($!)
for _ in $(seq 50); do grep -q '^listening on' "$work/tracker.out" 2>/dev/null && break; sleep 0.1; done
tracker=$(sed -n 's/^listening on //p' "$work/tracker.out")
[ -n "$tracker" ] || { echo "the tracker did not start" >&2; exit 1; }
echo "tracker listening on $tracker"

seed=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
"$node_bin" source --tracker "$tracker" --seed "$seed" --kbps "$kbps" --seconds $((seconds + 4)) \
  --wallet "demo-wallet-0001" >"$work/source.out" &
pids+=($!)
for _ in $(seq 50); do [ -s "$work/source.out" ] && break; sleep 0.1; done
key=$(head -1 "$work/source.out" | grep -o '"public_key":"[0-9a-f]*"' | cut -d'"' -f4)
echo "source started: stream key $key"
sleep 1

for i in $(seq "$viewers"); do
  "$node_bin" viewer --tracker "$tracker" --key "$key" --seconds "$seconds" >"$work/viewer$i.out" &
  pids+=($!)
done
echo "$viewers viewers watching for $seconds s ..."
for i in $(seq "$viewers"); do wait "${pids[$((i + 1))]}" || true; done

for i in $(seq "$viewers"); do
  out="$work/viewer$i.out"
  ok=$(grep -c '"ok":true' "$out" || true)
  bad=$(grep -c '"ok":false' "$out" || true)
  printf 'viewer %d: joined=%s club=%s viewers=%s chat=%s wallet=%s delivered=%s (ok %s, bad %s) skipped=%s peers=%s\n' \
    "$i" "$(json_field "$out" joined)" "$(json_field "$out" club)" "$(json_field "$out" viewers)" \
    "$(json_field "$out" chat_server)" "$(json_field "$out" wallet)" "$(json_field "$out" delivered)" \
    "$ok" "$bad" "$(json_field "$out" skipped)" "$(json_field "$out" connected_peers)"
done
echo "tracker received $(wc -l <"$work/tracker.jsonl") messages"
