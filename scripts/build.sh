#!/usr/bin/env bash
# Configures and builds one CMake preset (debug, release, asan or tsan); extra arguments go to the
# build step (e.g. --target velmoraAIagent-cli).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-debug}"
shift || true

bash scripts/install-deps.sh

# Share the compiler cache between build folders of the same tree.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-time_macros}"

if [ ! -f "build/$preset/build.ninja" ]; then
    cmake --preset "$preset" ${VELMORA_CMAKE_ARGS:-} >/dev/null
fi
cmake --build --preset "$preset" "$@"
