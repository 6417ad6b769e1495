# shellcheck shell=bash
# Sourced by the desktop tests.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Installs the build into a scratch DESTDIR with the /usr prefix a package
# uses, removed again on exit.
#   stage_install BUILD_DIR    sets $scratch, $root and $share
stage_install() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-desktop.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    root="$scratch/root"
    # shellcheck disable=SC2034 # used by the scripts that source this file
    share="$root/usr/share"
    DESTDIR="$root" "${CMAKE:-cmake}" --install "$1" --prefix /usr >/dev/null \
        || fail "cmake --install failed"
}

# shellcheck disable=SC2034 # used by the scripts that source this file
app_id=org.tolvane.Tolvane
