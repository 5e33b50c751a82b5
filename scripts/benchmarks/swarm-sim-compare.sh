#!/usr/bin/env bash
# Runs the simulated-swarm benchmark (swarm_bench) of two builds side by side,
# at the same time and with the same arguments, and prints both tables one
# above the other: a before/after figure of a swarm engine change in one run.
#
#   scripts/benchmarks/swarm-sim-compare.sh BEFORE_BUILD AFTER_BUILD [swarm_bench options]
#
# BEFORE_BUILD and AFTER_BUILD are build folders (bench/swarm_bench in each).
# Without --threads each run gets one simulation thread (the figures are the
# same with any number). Options a build's swarm_bench does not know end that
# run with its usage line.
set -euo pipefail
if [ $# -lt 2 ]; then
  sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'
  exit 2
fi
before=$1 after=$2
shift 2
args=("$@")
case " ${args[*]-} " in *" --threads "*) ;; *) args+=(--threads 1) ;; esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$before/bench/swarm_bench" "${args[@]}" >"$work/before.out" 2>"$work/before.err" &
before_pid=$!
"$after/bench/swarm_bench" "${args[@]}" >"$work/after.out" 2>"$work/after.err" &
after_pid=$!
status=0
wait $before_pid || status=$?
wait $after_pid || status=$?
for run in before after; do
  build=$before
  [ $run = after ] && build=$after
  echo "=== $run: $build"
  cat "$work/$run.out"
  cat "$work/$run.err"
  echo
done
exit $status
