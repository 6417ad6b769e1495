#!/usr/bin/env bash
# Installs what is missing, builds and runs the benchmarks (not part of CTest).
#   scripts/bench.sh [--reps N] [--only SCENARIO]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
# Settings and keyring of its own, never the user's.
exec "$root/tests/run-test.sh" "$build/bench/tolvane_bench" "$@"
