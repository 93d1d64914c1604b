#!/usr/bin/env bash
# The whole test suite: the packages the tests need, the layer check, the
# default preset, the AddressSanitizer + UndefinedBehaviorSanitizer preset and
# the ThreadSanitizer preset (without the Qt tool), then bounded fuzzing and
# the short benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

scripts/setup.sh
echo "== layers =="
/usr/bin/python3 scripts/check_layers.py

# run <preset> [ctest arguments...]
run() {
  local preset=$1; shift
  echo "== $preset build =="
  scripts/build.sh "$preset"
  echo "== $preset tests =="
  ctest --preset "$preset" -j "$(nproc)" "$@"
}

run default
run asan
run tsan
# Bounded runs that keep the fuzz targets and the benchmark from rotting.
echo "== fuzz targets, 10 s each =="
scripts/fuzz.sh 10
echo "== benchmarks, short mode =="
scripts/bench.sh --short
echo "== all tests passed =="
