#!/usr/bin/env bash
# Builds the whole test suite with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ (or $TOLVANE_ASAN_BUILD_DIR) and
# runs it through CTest; any sanitizer report fails its test.
#   scripts/sanitize.sh [CTEST_ARGS...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TOLVANE_ASAN_BUILD_DIR:-$root/build-asan}
"$root/scripts/install-deps.sh"
# -O1 with line tables only: reports keep their file and line, and the build
# takes about a third less time than -O2 -g.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DTOLVANE_SANITIZE=ON -DTOLVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
cd "$build"
# The Debian package check is left to the normal build: a package of
# instrumented binaries would rightly fail it for depending on libasan.
ctest --output-on-failure -j "$(nproc)" -E '^desktop_package$' "$@"
