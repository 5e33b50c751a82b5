#!/usr/bin/env bash
# Builds and runs every test: the normal build, an AddressSanitizer +
# UndefinedBehaviorSanitizer build, the thread-stress tests under
# ThreadSanitizer, and each fuzz target for a short while.
#   FUZZ_SECONDS   seconds per fuzz target (default 60; 0 skips fuzzing)
#   JOBS           parallel build and test jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
fuzz_seconds=${FUZZ_SECONDS:-60}

configure_and_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$jobs"
}

mkdir -p build-ci
echo "== normal build"
configure_and_build build-ci/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd build-ci/normal && ctest -j "$jobs" --output-on-failure --timeout 600)

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
configure_and_build build-ci/asan -DCMAKE_BUILD_TYPE=Debug -DVARNO_SANITIZE=ON -DVARNO_BENCH=OFF
(cd build-ci/asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest -j "$jobs" --output-on-failure --timeout 900)

echo "== ThreadSanitizer: thread-stress tests"
configure_and_build build-ci/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_TSAN=ON -DVARNO_BENCH=OFF
(cd build-ci/tsan && TSAN_OPTIONS=halt_on_error=1 ctest -j "$jobs" --output-on-failure --timeout 900 -R 'Stress|Concurren')

if [ "$fuzz_seconds" -gt 0 ]; then
  echo "== fuzz targets, ${fuzz_seconds} s each"
  configure_and_build build-ci/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNO_FUZZ=ON -DVARNO_TESTS=OFF \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
  bash scripts/run-fuzzers.sh build-ci/fuzz "$fuzz_seconds" "$jobs"
fi
echo "all test stages passed"
