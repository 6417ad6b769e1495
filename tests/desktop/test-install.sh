#!/usr/bin/env bash
# The installed desktop entry and AppStream metainfo pass their validators, and
# what they name (program, icon, desktop id) is installed beside them.
#   test-install.sh BUILD_DIR
# shellcheck source=tests/desktop/common.sh
. "$(dirname "$0")/common.sh"
stage_install "$1"

desktop="$share/applications/$app_id.desktop"
metainfo="$share/metainfo/$app_id.metainfo.xml"
[ -f "$desktop" ] || fail "no desktop entry at $desktop"
[ -f "$metainfo" ] || fail "no metainfo at $metainfo"

# desktop-file-validate exits 0 on warnings and hints; any remark fails here.
remarks=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate: $remarks"
[ -z "$remarks" ] || fail "desktop-file-validate: $remarks"

appstreamcli validate --no-net --strict "$metainfo" || fail "appstreamcli validate"
# The tree check also matches the metainfo's launchable against the installed entry.
appstreamcli validate-tree --no-net --strict "$root" || fail "appstreamcli validate-tree"

# The program reads no arguments: the entry passes no file and claims no type.
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
case "$exec_line" in
*%*) fail "Exec passes a file or URL: $exec_line" ;;
esac
[ -x "$root/usr/bin/$exec_line" ] || fail "Exec names no installed program: $exec_line"
if grep -q '^MimeType=' "$desktop"; then
    fail "the desktop entry claims file types"
fi

icon=$(sed -n 's/^Icon=//p' "$desktop")
[ -f "$share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "icon $icon is not installed"

echo "PASS"
