#!/usr/bin/env bash
# Benchmarks: builds the bench preset (optimised) into build/bench and prints
# one table.
#   scripts/bench.sh           full run (about eleven minutes)
#   scripts/bench.sh --short   small counts, as the CI runs it
#   scripts/bench.sh --only server file   some parts of the table only
#     (network, unpaced, hostile, file, server)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh bench
scripts/build.sh bench >/dev/null
exec /usr/bin/python3 bench/bench.py --build build/bench "$@"
