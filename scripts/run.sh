#!/usr/bin/env bash
# Builds the Release configuration and runs the agent. With no arguments it runs the loopback
# demo: a simulated server and functional tool on 127.0.0.1, and velmoraAIagent-cli connected
# to them, until Ctrl-C. With arguments, they go to velmoraAIagent-cli.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release --target velmoraAIagent-cli >&2
cli="$PWD/build/release/app/velmoraAIagent-cli"

if [ $# -gt 0 ]; then
    exec "$cli" "$@"
fi
exec /usr/bin/python3 sim/demo.py --agent "$cli"
