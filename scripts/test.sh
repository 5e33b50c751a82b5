#!/usr/bin/env bash
# Builds and runs every test: the normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the thread-stress tests under
# ThreadSanitizer, and each fuzz target for a short while.
#   FUZZ_SECONDS   seconds per fuzz target (default 30; 0 skips fuzzing)
#   JOBS           parallel build and test jobs (default: number of cores)
#   CI             "true" under CI: a skipped test fails the run there (a test
#                  that cannot run its real component must not pass unseen);
#                  elsewhere a skip stays a skip and its reason is printed
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-30}

configure_and_build() {  # dir, target, extra cmake args...
  local dir=$1 target=$2; shift 2
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs" --target "$target"
}

mkdir -p build-ci
total_passed=0
total_failed=0
total_skipped=0
under_ci=false
[ "${CI:-}" = true ] && under_ci=true
# The closing line, also when a stage ends the run.
trap 'echo "${total_passed} passed, ${total_failed} failed, ${total_skipped} skipped"' EXIT

# Prints what each skipped test said about its skip (GoogleTest writes the
# reason after "Skipped"), from the stage's full test log.
print_skip_reasons() {  # dir, test names...
  local dir=$1; shift
  local name
  for name in "$@"; do
    echo "skipped: $name"
    awk -v t="$name" '
      /^[0-9]+\/[0-9]+ Test: / { on = (substr($0, index($0, "Test: ") + 6) == t); next }
      on && /<end of output>/ { on = 0; reason = 0 }
      on && /: Skipped$/ { reason = 1; next }
      on && reason && /^\[  SKIPPED \]/ { reason = 0 }
      on && reason { print "    " $0 }' "$dir/Testing/Temporary/LastTest.log"
  done
}

run_ctest() {  # dir, env and ctest args... ; adds the stage's counts to the totals
  local dir=$1; shift
  local log="$dir/ctest.log" rc=0
  (cd "$dir" && env "$@") 2>&1 | tee "$log" || rc=$?
  local line; line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true)
  # ctest counts a skipped test among the passed ones and lists it under
  # "The following tests did not run:" as "NN - name (Skipped)".
  local skipped_names=()
  mapfile -t skipped_names < <(sed -nE 's/^[[:space:]]*[0-9]+ - (.*) \(Skipped\)$/\1/p' "$log")
  local skipped=${#skipped_names[@]}
  if [ -n "$line" ]; then
    local failed total
    failed=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
    total_passed=$((total_passed + total - failed - skipped))
    total_failed=$((total_failed + failed))
  fi
  total_skipped=$((total_skipped + skipped))
  if [ "$skipped" -gt 0 ]; then
    print_skip_reasons "$dir" "${skipped_names[@]}"
    if $under_ci; then
      echo "FAILED: $skipped test(s) skipped under CI (every test must run here)"
      [ "$rc" -ne 0 ] || rc=1
    fi
  fi
  return $rc
}
stage() { echo "== $* (at $((SECONDS / 60)) min $((SECONDS % 60)) s)"; }
stage "normal build"
# No debug information in the optimised build and only line tables in the
# sanitizer and fuzz builds (enough for their reports): a quarter less
# compile time.
configure_and_build build-ci/normal all -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG"
run_ctest build-ci/normal ctest -j "$jobs" --output-on-failure --timeout 600

stage "AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build build-ci/asan all -DCMAKE_BUILD_TYPE=Debug -DVARNO_SANITIZE=ON -DVARNO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DCMAKE_C_FLAGS_DEBUG="-g1"
run_ctest build-ci/asan ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -j "$jobs" --output-on-failure --timeout 900

stage "ThreadSanitizer: thread-stress tests"
configure_and_build build-ci/tsan varno_tests -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_TSAN=ON -DVARNO_BENCH=OFF \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
run_ctest build-ci/tsan TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" --output-on-failure --timeout 900 -R 'Stress|Concurren'

if [ "$fuzz_seconds" -gt 0 ]; then
  stage "fuzz targets, ${fuzz_seconds} s each"
  configure_and_build build-ci/fuzz fuzzers -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_FUZZ=ON -DVARNO_TESTS=OFF \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  bash scripts/run-fuzzers.sh build-ci/fuzz "$fuzz_seconds" "$jobs"
fi
stage "all test stages passed"
