#!/usr/bin/env bash
# Runs a command against its own Xvfb X server, on a display number that the server picks itself
# (-displayfd), so tests running in parallel never race for one, unlike xvfb-run -a. The command
# gets the xcb platform; the server ends with it. Usage: run-with-xvfb.sh <command> [args...]
set -euo pipefail

scratch=$(mktemp -d "${TMPDIR:-/tmp}/paxlume-xvfb.XXXXXX")
cleanup() {
    if [[ -n ${server:-} ]]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

mkfifo "$scratch/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
server=$!
if ! read -r -t 30 display <"$scratch/display"; then
    echo "Xvfb did not start:" >&2
    cat "$scratch/xvfb.log" >&2
    exit 1
fi

DISPLAY=":$display" QT_QPA_PLATFORM=xcb "$@"
