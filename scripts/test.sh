#!/usr/bin/env bash
# Builds the Debug configuration and runs every unit and integration test with ctest.
# Usage: scripts/test.sh [preset] [ctest arguments...]   (preset: debug (default) or asan)
set -euo pipefail
cd "$(dirname "$0")/.."
preset="debug"
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then preset="$1"; shift; fi

bash scripts/build.sh "$preset"
cd "build/$preset"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
