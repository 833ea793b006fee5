#!/usr/bin/env bash
# Sets up this machine, builds KELVARO and runs every test: the plain build,
# an AddressSanitizer + UndefinedBehaviorSanitizer build, and the threaded
# tests under ThreadSanitizer. Exits non-zero when anything fails.
#
#   bash scripts/test.sh            everything
#   KVR_QUICK=1 bash scripts/test.sh  the plain build only
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# JUCE's sources are the same in every checkout: let the compiler cache share
# them between folders and between the three builds below. (The build gives
# ccache the sloppiness that precompiled headers need.)
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CCACHE_NOHASHDIR=true

jobs=$(nproc)

# Each phase prints its wall time when it ends, so that a log shows where the
# time goes.
phase_start=$SECONDS
phase_done() {
  local took=$((SECONDS - phase_start))
  printf '== %s took %dm%02ds\n' "$1" $((took / 60)) $((took % 60))
  phase_start=$SECONDS
}

# configure_and_build DIR [CMAKE OPTIONS...] [--target TARGET...]
configure_and_build() {
  local dir=$1; shift
  local options=() targets=()
  while [ $# -gt 0 ]; do
    if [ "$1" = "--target" ]; then shift; targets=("$@"); break; fi
    options+=("$1"); shift
  done
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${options[@]}" >/dev/null
  cmake --build "$dir" --parallel "$jobs" ${targets[@]+--target "${targets[@]}"}
}

echo "== plain build"
configure_and_build build
phase_done "plain build"
ctest --test-dir build --output-on-failure -j "$jobs"
phase_done "plain tests"

if [ "${KVR_QUICK:-0}" = "1" ]; then
  exit 0
fi

# ctest starts the tests that took longest first when it knows their times,
# so that no long test is left running alone at the end of a phase. A build
# folder with no times of its own takes the plain run's.
borrow_test_times() {
  local times=Testing/Temporary/CTestCostData.txt
  if [ ! -f "$1/$times" ] && [ -f "build/$times" ]; then
    mkdir -p "$1/Testing/Temporary"
    cp "build/$times" "$1/$times"
  fi
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build-asan -DKVR_SANITIZE=address -DKVR_BUILD_BENCH=OFF
phase_done "AddressSanitizer build"
borrow_test_times build-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
phase_done "AddressSanitizer tests"

# The end-to-end scenario rows run the same threaded code as the comparison's
# own threaded tests, on tens of seconds of material: the plain and ASan runs
# cover them. Only the test programs that hold the threaded suites are built,
# as the plain build's list of tests names them: a new threaded suite is built
# wherever it lands.
echo "== ThreadSanitizer (threaded tests)"
threaded='Threads'
unthreaded='CompareScenario'
tsan_targets=$(ctest --test-dir build -N -R "$threaded" -E "$unthreaded" --show-only=json-v1 | python3 -c '
import json, os, sys
tests = json.load (sys.stdin)["tests"]
print (" ".join (sorted ({os.path.basename (t["command"][0]) for t in tests if t.get ("command")})))')
[ -n "$tsan_targets" ]
configure_and_build build-tsan -DKVR_SANITIZE=thread -DKVR_BUILD_BENCH=OFF --target $tsan_targets
phase_done "ThreadSanitizer build"
borrow_test_times build-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R "$threaded" -E "$unthreaded"
phase_done "ThreadSanitizer tests"

# The libFuzzer targets of the scripting client and the helper, built with
# clang, each run over a few seconds' worth of inputs: a smoke run. Long runs
# are made by hand (tests/ptsl/fuzz/CMakeLists.txt).
echo "== fuzz smoke run"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DKVR_BUILD_FUZZERS=ON -DKVR_BUILD_BENCH=OFF >/dev/null
cmake --build build-fuzz --parallel "$jobs" --target kvr_fuzz_response_line kvr_fuzz_helper_output
for target in response_line:50000 helper_output:20000; do
  name=${target%%:*}
  runs=${target##*:}
  if ! "build-fuzz/tests/ptsl/fuzz/kvr_fuzz_$name" -dict="tests/ptsl/fuzz/$name.dict" -runs="$runs" -seed=1 \
       -artifact_prefix=build-fuzz/ >"build-fuzz/fuzz_$name.log" 2>&1; then
    tail -n 60 "build-fuzz/fuzz_$name.log"
    exit 1
  fi
  tail -n 1 "build-fuzz/fuzz_$name.log"
done
phase_done "fuzz smoke run"

printf '== everything took %dm%02ds\n' $((SECONDS / 60)) $((SECONDS % 60))
