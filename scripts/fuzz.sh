#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, the fuzz preset) and runs each one for a while, starting
# from the seeds kept next to it. Findings (crash-*, leak-*, timeout-*) land in build/fuzz/findings.
# Usage: scripts/fuzz.sh [seconds per target (default 600)] [target ...]
#   targets: session_message_fuzz xmlrpc_answer_fuzz arguments_fuzz (default: all three)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(session_message_fuzz xmlrpc_answer_fuzz arguments_fuzz)

bash scripts/install-deps.sh fuzz
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
[ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${targets[@]}"

declare -A binary=(
    [session_message_fuzz]=agent/fuzz/session_message_fuzz
    [arguments_fuzz]=agent/fuzz/arguments_fuzz
    [xmlrpc_answer_fuzz]=drive/fuzz/xmlrpc_answer_fuzz)
declare -A seeds=(
    [session_message_fuzz]=agent/fuzz/seeds/session
    [arguments_fuzz]=agent/fuzz/seeds/arguments
    [xmlrpc_answer_fuzz]=drive/fuzz/seeds/xmlrpc)

findings="$PWD/build/fuzz/findings"
mkdir -p "$findings"
status=0
for target in "${targets[@]}"; do
    corpus="build/fuzz/corpus/$target"
    mkdir -p "$corpus"
    log="build/fuzz/$target.log"
    echo "== $target for ${seconds} s (log: $log)"
    # The sessions's file actions are stand-ins, but keep any stray file away from the tree.
    (cd build/fuzz && "./${binary[$target]}" -max_total_time="$seconds" -timeout=10 \
         -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
         "corpus/$target" "$PWD/../../${seeds[$target]}") >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs)' "$log" || true
    grep -E 'ERROR: |SUMMARY: ' "$log" || true
done
exit "$status"
