#!/usr/bin/env bash
# Opens the desktop program against the simulated server (WebSocket, asset service with demo
# suites, token check), in a scratch home folder and a private keyring (the user's own settings
# and credential store are not touched), pre-filled with the server's address and a demo token.
# The suite root folder holds a suite that exists only locally and, when velmora-suites is built
# beside the program, one that is out of date. Needs a display ($DISPLAY).
# Usage: scripts/gui_demo.sh PROGRAM [commands to run once the window is up, e.g. screenshots]
set -euo pipefail
cd "$(dirname "$0")/.."
program="$1"; shift
hook="${*:-}"

# DEMO_ROOT (optional): a folder to create and use instead of a fresh temporary one, so that
# screenshots show short, stable paths.
if [ -n "${DEMO_ROOT:-}" ]; then
    rm -rf "$DEMO_ROOT"
    mkdir -p "$DEMO_ROOT"
    scratch="$DEMO_ROOT"
else
    scratch="$(mktemp -d)"
fi
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/home/suites" "$scratch/runtime"
chmod 700 "$scratch/runtime"
# Demo suites published on the simulated server, and one that exists only locally. A suite's
# SuiteInfo is kept in the form the program writes back after a download, so that a fresh
# copy shows no change.
suite_info() {
    mkdir -p "$1"
    printf '\xef\xbb\xbf{helperSuitesInfo = (); helpedSuitesInfo = (); }' > "$1/SuiteInfo"
}
suite_info "$scratch/seed/Demo Suite"
mkdir -p "$scratch/seed/Demo Suite/Tests.suite"
printf 'Log "hello from the demo suite"\n' > "$scratch/seed/Demo Suite/Tests.suite/hello.script"
printf 'name,value\nalpha,1\n' > "$scratch/seed/Demo Suite/data.csv"
suite_info "$scratch/seed/Smoke Tests"
mkdir -p "$scratch/seed/Smoke Tests/Checks.suite"
printf 'Log "smoke"\n' > "$scratch/seed/Smoke Tests/Checks.suite/start.script"
local_suite="$scratch/home/suites/My Local Suite"
suite_info "$local_suite"
mkdir -p "$local_suite/Login.suite/data"
printf 'Log "login"\n' > "$local_suite/Login.suite/login.script"
printf 'user,password\n' > "$local_suite/Login.suite/data/users.csv"
printf 'Log "notes"\n' > "$local_suite/notes.script"

token="$(/usr/bin/python3 scripts/demo_token.py)"
coproc SERVER { exec /usr/bin/python3 sim/server.py --assets --token "$token" \
                     --seed "$scratch/seed/Demo Suite" --seed "$scratch/seed/Smoke Tests"; }
server_pid=$SERVER_PID
read -r -t 30 word url <&"${SERVER[0]}"
[ "$word" = "SIM_ASSETS_URL" ] || { echo "the simulated server did not start" >&2; exit 1; }
address="${url#http://}"
echo "Simulated server on $address (WebSocket, asset service, token check)" >&2

# "Smoke Tests" is downloaded and then gets a newer version on the server, so that the suite
# dialog shows a suite that is out of date (needs velmora-suites beside the program).
suites_tool="$(dirname "$program")/velmora-suites"
if [ -x "$suites_tool" ]; then
    VELMORA_TOKEN="$token" HOME="$scratch/home" "$suites_tool" --server "$address" --no-ssl \
        --root "$scratch/home/suites" download "Smoke Tests" >/dev/null
    curl -sf -X POST -H 'Content-Type: application/json' "$url/__sim/seed" \
        -d '{"asset_name": "Smoke Tests", "version_name": "version-2",
             "files": {"SuiteInfo": "\ufeff{helperSuitesInfo = (); helpedSuitesInfo = (); }",
                       "Checks.suite/start.script": "Log \"smoke, second take\"\n"}}' >/dev/null
fi

# The simulated functional tool, installed where a drive executable would live.
mkdir -p "$scratch/opt/velmora"
ln -s "$PWD/sim/functional_tool.py" "$scratch/opt/velmora/veldrive"
drive_port="$(/usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
# The settings a first login would leave; the token as an earlier release kept it, so the
# program moves it into the (private) credential store when it closes.
cat > "$scratch/home/.velmoraAIagent.ini" <<INI
serverName=$address
ssl=0
connectionName=demo-lab-pc
debug=1
driveExec=$scratch/opt/velmora/veldrive
port=$drive_port
suiteRootFolder=$scratch/home/suites
token=$token
INI

export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime"
export XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export DEMO_SCRATCH="$scratch" DEMO_SERVER_URL="$url"
dbus-run-session -- bash -c '
    eval "$(printf "demo\n" | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"
    if [ -z "$1" ]; then exec "$0"; fi
    "$0" & app=$!
    bash -c "$1"; status=$?
    kill $app 2>/dev/null; wait $app 2>/dev/null || true
    exit $status
' "$program" "$hook"
