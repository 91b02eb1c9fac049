#!/usr/bin/env bash
# Runs every test: the format check, then every unit and integration test with ctest in the
# Debug build, under AddressSanitizer with UBSan, and under ThreadSanitizer. Warnings fail the
# build. This is what CI runs.
# Usage: scripts/test.sh [preset] [ctest arguments...]
#   preset: all (default), or one of debug, asan, tsan for that build's tests alone
set -euo pipefail
cd "$(dirname "$0")/.."
preset="all"
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then preset="$1"; shift; fi
if [ -z "${VELMORA_CMAKE_ARGS+set}" ]; then export VELMORA_CMAKE_ARGS="-DVELMORA_WERROR=ON"; fi

if [ "$preset" = "all" ]; then
    bash scripts/install-deps.sh
    bash scripts/format.sh --check
    /usr/bin/python3 scripts/check_layers.py
    for one in debug asan tsan; do
        echo "== tests of the $one build" >&2
        bash scripts/test.sh "$one" "$@"
    done
    exit 0
fi

bash scripts/build.sh "$preset"
cd "build/$preset"

if [ "$preset" = "tsan" ]; then
    # Races in the agent processes that the integration tests start would only reach their
    # console; every report goes to a file instead, and any report fails the run.
    reports="$PWD/tsan-reports"
    rm -rf "$reports"
    mkdir -p "$reports"
    export TSAN_OPTIONS="log_path=$reports/report second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
    # The desktop program's tests are left out: Qt, GLib and the credential store libraries are
    # not built with ThreadSanitizer, so the locks behind every queued call between threads are
    # invisible to it and each one is reported as a race.
    status=0
    ctest --output-on-failure -j "$(nproc)" --timeout 900 -E '^gui\.' "$@" || status=$?
    if compgen -G "$reports/report*" >/dev/null; then
        cat "$reports"/report*
        echo "ThreadSanitizer reported races (reports in $reports)" >&2
        exit 1
    fi
    exit "$status"
fi

ctest --output-on-failure -j "$(nproc)" --timeout 900 "$@"
