#!/usr/bin/env bash
# Runs one Qt Test executable on the offscreen platform with a private HOME and runtime folder.
# With --keyring, inside a private D-Bus session with an unlocked gnome-keyring (Secret Service).
set -euo pipefail
keyring=0
if [ "${1:-}" = "--keyring" ]; then keyring=1; shift; fi
test_binary="$1"; shift

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home"
export XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_CONFIG_HOME="$scratch/home/.config"
export AGENT_LOG_FILE="$scratch/agent.log"
export QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS

if [ "$keyring" = 0 ]; then
    exec "$test_binary" "$@"
fi
# The keyring daemon asks for its password on standard input and then serves the Secret
# Service on the session bus that dbus-run-session created.
exec dbus-run-session -- bash -c '
    eval "$(printf "velmora-test\n" | gnome-keyring-daemon --unlock --components=secrets)"
    export GNOME_KEYRING_CONTROL
    "$@"
' keyring-test "$test_binary" "$@"
