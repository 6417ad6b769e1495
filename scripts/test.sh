#!/usr/bin/env bash
# Installs what is missing, builds and runs every test through CTest, then the
# same suite under the sanitizers (build-asan/) and a bounded fuzzing run of
# about a minute (build-fuzz/).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_BUILD_DIR:-$root/build}
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
(cd "$build" && ctest --output-on-failure -j "$(nproc)")
"$root/scripts/sanitize.sh"
"$root/scripts/fuzz.sh"
