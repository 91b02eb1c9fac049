#!/usr/bin/env bash
# Builds the Release configuration and runs the agent. With no arguments and a display, it
# opens the desktop program against a simulated server (token check and WebSocket) in a
# scratch home folder, pre-filled with the server's address and a demo token: log in, Start,
# watch the live log. With no arguments and no display, it runs the headless loopback demo: a
# simulated server and functional tool on 127.0.0.1 and velmoraAIagent-cli connected to them,
# until Ctrl-C. With arguments, they go to velmoraAIagent-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ] || [ -z "${DISPLAY:-}" ]; then
    bash scripts/build.sh release --target velmoraAIagent-cli >&2
else
    bash scripts/build.sh release --target velmoraAIagent-cli velmoraAIagent velmora-suites >&2
fi
cli="$PWD/build/release/app/velmoraAIagent-cli"

if [ $# -gt 0 ]; then
    exec "$cli" "$@"
fi
if [ -n "${DISPLAY:-}" ]; then
    exec bash scripts/gui_demo.sh "$PWD/build/release/app/velmoraAIagent"
fi
exec /usr/bin/python3 sim/demo.py --agent "$cli"
