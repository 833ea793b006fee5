#!/usr/bin/env bash
# The main job: compares two versions of a piece of audio through the KELVARO
# plug-in, loaded by the host stand-in kvr-host.
#
#   bash scripts/run.sh [A B] [options]
#
# With no files it compares a demo pair with planted changes; the options are
# kvr-host compare's (bash scripts/run.sh --help). On a fresh Debian 12 machine
# it first installs what the build needs (scripts/setup.sh) and builds the
# plug-in bundle and kvr-host in Release into build/; a second run finds them
# built, brings them up to date and starts at once. The report goes to
# standard output, everything else to standard error.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

# JUCE's sources are the same in every checkout: the compiler cache shares them.
export CCACHE_BASEDIR="$(cd "$root/.." && pwd)"
export CCACHE_SLOPPINESS=time_macros
export CCACHE_NOHASHDIR=true

build="$root/build"
if [ ! -f "$build/build.ninja" ] || ! grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$build/CMakeCache.txt"; then
  bash "$root/scripts/setup.sh" >&2
  echo "run: building KELVARO and kvr-host (Release) in $build; the first build takes a while" >&2
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >&2
  cmake --build "$build" --target kvr-host --parallel "$(nproc)" >&2
else
  # Built already: bring it up to date quietly. Should that fail, the machine
  # may lack a package since: install what is missing and say what failed.
  log="$build/run-build.log"
  if ! cmake --build "$build" --target kvr-host --parallel "$(nproc)" >"$log" 2>&1; then
    bash "$root/scripts/setup.sh" >&2
    if ! cmake --build "$build" --target kvr-host --parallel "$(nproc)" >"$log" 2>&1; then
      cat "$log" >&2
      exit 1
    fi
  fi
fi

exec "$build/kvr-host" compare "$@"
