#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a while, several at a time.
# Usage: scripts/run-fuzzers.sh BUILD_DIR SECONDS JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
build=$1; seconds=$2; jobs=$3
mapfile -t targets < <(find "$build/fuzz" -maxdepth 2 -type f -name '*_fuzz' -perm -u+x | sort)
# A fuzz build without targets means the build went wrong: that fails.
if [ ${#targets[@]} -eq 0 ]; then echo "FAILED: no fuzz targets found under $build/fuzz"; exit 1; fi
mkdir -p "$build/fuzz-work"
failed=0; passed=0
run_one() {
  local t=$1 name; name=$(basename "$t")
  local corpus="$build/fuzz-work/$name"; mkdir -p "$corpus"
  local seeds=(); [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if "$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=0 \
       "$corpus" "${seeds[@]}" >"$build/fuzz-work/$name.log" 2>&1; then
    echo "fuzz $name: ok"
  else
    echo "fuzz $name: FAILED"; tail -40 "$build/fuzz-work/$name.log"; return 1
  fi
}
pids=(); names=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  run_one "$t" & pids+=($!)
done
for p in "${pids[@]}"; do if wait "$p"; then passed=$((passed+1)); else failed=$((failed+1)); fi; done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
