# Sourced by the desktop tests: installs the build into a scratch DESTDIR with
# the /usr prefix a package uses, and removes it again on exit.
#   stage_install BUILD_DIR    sets $scratch, $root and $share
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

stage_install() {
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-desktop.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    root="$scratch/root"
    share="$root/usr/share"
    DESTDIR="$root" "${CMAKE:-cmake}" --install "$1" --prefix /usr >/dev/null \
        || fail "cmake --install failed"
}

app_id=org.tolvane.Tolvane
