#!/usr/bin/env bash
# Runs one test binary with settings, data and runtime folders of its own, so no
# test touches the user's settings or keyring.
#   run-test.sh [--keyring] BINARY [ARGS...]
# --keyring starts a private D-Bus session with a throwaway, unlocked
# gnome-keyring Secret Service for the test.
set -euo pipefail

keyring=0
if [ "${1:-}" = "--keyring" ]; then
    keyring=1
    shift
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/config" "$scratch/data" "$scratch/runtime" "$scratch/cache" "$scratch/home"
chmod 700 "$scratch/runtime"

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$scratch/config"
export XDG_DATA_HOME="$scratch/data"
export XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_CACHE_HOME="$scratch/cache"
export QT_QPA_PLATFORM=offscreen
# A test function that hangs is stopped well before CTest's own limit, so the
# report names the function.
export QTEST_FUNCTION_TIMEOUT=${QTEST_FUNCTION_TIMEOUT:-120000}
# Sanitizer builds: a report fails the test. Memory that system libraries keep
# until exit is suppressed by library name in lsan.supp, never our own frames.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$here/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY TOLVANE_TEST_MODE

# Run as a child, not exec'd, so the scratch folder is removed afterwards.
status=0
if [ $keyring -eq 1 ]; then
    # shellcheck disable=SC2016
    dbus-run-session -- sh -c '
        echo -n tolvane-test | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        exec "$@"' sh "$@" || status=$?
else
    "$@" || status=$?
fi
exit $status
