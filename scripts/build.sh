#!/usr/bin/env bash
# Configures and builds one preset of CMakePresets.json into build/<preset>:
#   scripts/build.sh [default|asan|tsan|fuzz|bench] [extra cmake arguments...]
# Needs only the build packages (scripts/setup.sh build, and fuzz for the fuzz
# preset); when they are there it runs without root and without apt.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-default}
[ $# -gt 0 ] && shift
if [ "$preset" = fuzz ]; then
  scripts/setup.sh build fuzz
else
  scripts/setup.sh build
fi
# A folder that the former separate bench/ and fuzz/ projects configured is
# configured anew (its corpus and findings stay).
cache=build/$preset/CMakeCache.txt
if [ -f "$cache" ] && grep -Eq '^CMAKE_HOME_DIRECTORY:INTERNAL=.*/(bench|fuzz)$' "$cache"; then
  rm -rf "$cache" "build/$preset/CMakeFiles"
fi
cmake --preset "$preset" "$@" >/dev/null
cmake --build --preset "$preset" --parallel "$(nproc)"
