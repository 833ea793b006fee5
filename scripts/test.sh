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
# them between folders and between the three builds below.
export CCACHE_BASEDIR="$(cd .. && pwd)"
export CCACHE_SLOPPINESS=time_macros
export CCACHE_NOHASHDIR=true

jobs=$(nproc)

configure_and_build() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
  cmake --build "$dir" --parallel "$jobs"
}

echo "== plain build"
configure_and_build build
ctest --test-dir build --output-on-failure -j "$jobs"

if [ "${KVR_QUICK:-0}" = "1" ]; then
  exit 0
fi

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build-asan -DKVR_SANITIZE=address -DKVR_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

# The end-to-end scenario rows run the same threaded code as the comparison's
# own threaded tests, on tens of seconds of material: the plain and ASan runs
# cover them.
echo "== ThreadSanitizer (threaded tests)"
configure_and_build build-tsan -DKVR_SANITIZE=thread -DKVR_BUILD_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R Threads -E CompareScenario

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
