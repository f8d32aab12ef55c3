#!/usr/bin/env bash
# Runs a command inside its own D-Bus session with an unlocked gnome-keyring providing the
# freedesktop Secret Service, so secure-store tests need no desktop session and never touch the
# user's own keyring. Usage: run-with-keyring.sh <command> [args...]
set -euo pipefail

if [[ -z ${PAXLUME_KEYRING_SESSION:-} ]]; then
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/paxlume-keyring.XXXXXX")
    trap 'rm -rf "$scratch"' EXIT
    mkdir -m 0700 "$scratch/home" "$scratch/runtime"
    # dbus-run-session ends the bus when the command exits; the keyring daemon follows the bus.
    HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" XDG_DATA_HOME="$scratch/home/.local/share" \
        PAXLUME_KEYRING_SESSION=1 dbus-run-session -- "$0" "$@"
    exit $?
fi

# Inside the session: start the secrets component with a known password. --unlock creates the
# "login" collection and makes it the default; the daemon forks and prints its environment.
echo -n "paxlume-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
exec "$@"
