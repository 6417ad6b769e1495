#!/usr/bin/env bash
# A saved project and an exported pack are recognised by their own types, type
# names and icons once the installed MIME description is in XDG_DATA_HOME.
#   test-mime.sh BUILD_DIR SAMPLE_TOOL
# shellcheck source=tests/desktop/common.sh
. "$(dirname "$0")/common.sh"
stage_install "$1"
sample_tool=$2

command -v mimetype >/dev/null || fail "mimetype (libfile-mimeinfo-perl) is missing"
command -v gio >/dev/null || fail "gio (libglib2.0-bin) is missing"

# Only the freedesktop.org base types besides ours, so neither an installed
# Tolvane nor another program claiming the extensions decides the outcome.
base="$scratch/base"
mkdir -p "$base/mime/packages"
cp /usr/share/mime/packages/freedesktop.org.xml "$base/mime/packages/"
export XDG_DATA_DIRS="$base"
export XDG_DATA_HOME="$share"
update-mime-database "$base/mime"
update-mime-database "$XDG_DATA_HOME/mime"
export GIO_USE_VFS=local

files="$scratch/files"
mkdir -p "$files"
QT_QPA_PLATFORM=offscreen "$sample_tool" files "$files" || fail "could not write the sample files"

check() { # file, MIME type, type name
    local file=$1 type=$2 name=$3 desktop got icon
    # xdg-mime asks gio on GNOME and File::MimeInfo elsewhere.
    for desktop in GNOME X-Generic; do
        got=$(XDG_CURRENT_DESKTOP=$desktop xdg-mime query filetype "$file")
        [ "$got" = "$type" ] || fail "$desktop: $(basename "$file") is $got, not $type"
    done
    got=$(mimetype --brief --describe "$file")
    [ "$got" = "$name" ] || fail "$(basename "$file") is described as '$got', not '$name'"
    icon=$(sed -n "s|^$type:||p" "$XDG_DATA_HOME/mime/icons")
    [ -n "$icon" ] || icon=${type/\//-}
    [ -f "$XDG_DATA_HOME/icons/hicolor/scalable/mimetypes/$icon.svg" ] \
        || fail "icon $icon of $type is not installed"
}

check "$files/sample.pproj" application/x-tolvane-project "Persona Project"
check "$files/sample.ppack" application/x-tolvane-pack "Persona Pack"

echo "PASS"
