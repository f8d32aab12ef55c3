#!/usr/bin/env bash
# The desktop session of one GUI test host, run inside a harness host (scripts/netns-harness
# run): its own Xvfb, a D-Bus session bus with an unlocked gnome-keyring (the Secret Service) and
# the accessibility bus turned on, as a screen reader turns it on. Then it runs the command
# (the host's driver). Everything it starts ends with the harness host's PID namespace.
# Usage: gui-session.sh COMMAND...
set -euo pipefail

if [[ -z ${PAXLUME_GUI_SESSION:-} ]]; then
    scratch="$XDG_RUNTIME_DIR/xvfb"
    mkdir -p "$scratch"
    mkfifo "$scratch/display"
    # The display number is the server's own pick (-displayfd): hosts of parallel runs share /tmp.
    Xvfb -displayfd 3 -screen 0 1280x900x24 -nolisten tcp 3>"$scratch/display" \
        2>"$scratch/xvfb.log" &
    if ! read -r -t 30 display <"$scratch/display"; then
        echo "Xvfb did not start:" >&2
        cat "$scratch/xvfb.log" >&2
        exit 1
    fi
    export DISPLAY=":$display"
    # The command's stdout is its own (fd 3): daemons that the bus starts print on theirs.
    exec 3>&1 1>&2
    PAXLUME_GUI_SESSION=1 exec dbus-run-session -- "$0" "$@"
fi

# Inside the session bus: the keyring's secrets component with a known password (--unlock
# creates the default "login" collection), then the accessibility bus, enabled the way Orca
# enables it (org.a11y.Status.IsEnabled), which is what makes Qt publish its tree.
echo -n "paxlume-gui-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
dbus-send --session --print-reply --dest=org.a11y.Bus /org/a11y/bus \
    org.freedesktop.DBus.Properties.Set string:org.a11y.Status string:IsEnabled \
    variant:boolean:true >/dev/null
exec "$@" 1>&3 3>&-
