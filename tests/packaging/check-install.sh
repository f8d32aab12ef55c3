#!/usr/bin/env bash
# `cmake --install` of this build into a prefix whose path holds spaces, quotes and a dollar
# sign, then what a desktop does with what was installed: the program (with its private library)
# runs from there and reports the project's version; the desktop entries pass
# desktop-file-validate and the metainfo appstreamcli; the icon is in the hicolor theme; and the
# Exec lines of the application entry, the "Send with Paxlume" entry and the Dolphin service
# menu, run by GLib as a desktop runs them, and the GNOME Files script, hand the chosen files
# and links to the program unchanged.
# Usage: check-install.sh <build dir> <project version>
set -euo pipefail
build_dir=${1:?build dir}
version=${2:?version}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix="$work/odd \"prefix\" it's \$here"
cmake --install "$build_dir" --prefix "$prefix" --strip >"$work/install.log" || {
    cat "$work/install.log" >&2
    fail "cmake --install"
}
program="$prefix/bin/paxlume"
data="$prefix/share"

reported=$("$program" --version)
[[ $reported == "Paxlume $version" ]] || fail "--version said '$reported'"

applications=("$data/applications/com.torvell.paxlume.desktop"
    "$data/applications/com.torvell.paxlume.send.desktop")
for entry in "${applications[@]}"; do
    desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
done
appstreamcli validate --no-net "$data/metainfo/com.torvell.paxlume.metainfo.xml" >/dev/null ||
    fail "appstreamcli validate"
servicemenu="$data/kio/servicemenus/paxlume-send.desktop"
script="$data/nautilus/scripts/Send with Paxlume"
[[ -x $servicemenu && -x $script ]] || fail "the file-manager menus are not executable"
for size in 16x16 22x22 24x24 32x32 48x48 64x64 128x128 256x256; do
    [[ -f $data/icons/hicolor/$size/apps/com.torvell.paxlume.png ]] || fail "no $size icon"
done
[[ -f $data/icons/hicolor/scalable/apps/com.torvell.paxlume.svg ]] || fail "no scalable icon"
for entry in "${applications[@]}" "$servicemenu"; do
    grep -qx 'Icon=com.torvell.paxlume' "$entry" || fail "$entry names another icon"
done

# The installed program's place now holds a recorder of its arguments.
mv "$program" "$program.built"
cat >"$program" <<'EOF'
#!/bin/sh
for argument in "$@"; do printf '%s\n' "$argument"; done >"$PAXLUME_RECORD.tmp"
mv "$PAXLUME_RECORD.tmp" "$PAXLUME_RECORD"
EOF
chmod 0755 "$program"

first="$work/a file.txt"
second="$work/it's \"quoted\" \$HOME %F.txt"
touch "$first" "$second"
expected_files=$(printf '%s\n' "$first" "$second")
record="$work/record"
export PAXLUME_RECORD=$record

# Runs a launch and waits (bounded) for the recorder; compares what it received.
expect_arguments() { # expected, command...
    local expected=$1
    shift
    rm -f "$record"
    "$@"
    for _ in $(seq 100); do
        [[ -f $record ]] && break
        sleep 0.1
    done
    [[ -f $record ]] || fail "the program was not run by: $*"
    local received
    received=$(<"$record")
    [[ $received == "$expected" ]] || fail "$* passed '$received', not '$expected'"
}

launch() { # desktop file, arguments...
    env -u DBUS_SESSION_BUS_ADDRESS gio launch "$@" 2>/dev/null
}

expect_arguments "$expected_files" launch "$data/applications/com.torvell.paxlume.send.desktop" \
    "$first" "$second"
expect_arguments "paxlume://auth-callback#code=1" launch \
    "$data/applications/com.torvell.paxlume.desktop" "paxlume://auth-callback#code=1"

# The service menu's action, as an application entry of its own.
action_exec=$(sed -n '/^\[Desktop Action send\]/,/^\[/s/^Exec=//p' "$servicemenu")
printf '[Desktop Entry]\nType=Application\nName=Send\nExec=%s\n' "$action_exec" \
    >"$work/servicemenu-action.desktop"
expect_arguments "$expected_files" launch "$work/servicemenu-action.desktop" "$first" "$second"

NAUTILUS_SCRIPT_SELECTED_FILE_PATHS="$expected_files"$'\n' expect_arguments "$expected_files" \
    "$script"

echo "installed and launched from: $prefix"
