#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, the fuzz preset) and runs each one for a while, one after
# the other, starting from the corpus kept next to it (seeds/ beside the target's source).
# Findings (crash-*, leak-*, timeout-*) land in build/fuzz/findings.
# Usage: scripts/fuzz.sh [seconds per target (default 600)] [target ...]   (default: all)
#   FUZZ_RUNS=N    also stop a target after N executions (e.g. 10000000)
#   FUZZ_MERGE=1   afterwards, add the inputs that found new coverage to the kept corpus
#                  (libFuzzer -merge=1 by edge coverage, -use_counters=0: a small set)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true

# target -> "binary (under build/fuzz) | kept corpus (in the tree)"
declare -A targets=(
    [session_message_fuzz]="agent/fuzz/session_message_fuzz|agent/fuzz/seeds/session"
    [arguments_fuzz]="agent/fuzz/arguments_fuzz|agent/fuzz/seeds/arguments"
    [xmlrpc_answer_fuzz]="drive/fuzz/xmlrpc_answer_fuzz|drive/fuzz/seeds/xmlrpc"
    [record_load_fuzz]="assets/records/record_load_fuzz|assets/records/fuzz/seeds/records"
    [ignore_rules_fuzz]="assets/records/ignore_rules_fuzz|assets/records/fuzz/seeds/ignore_rules"
    [suite_info_fuzz]="assets/records/suite_info_fuzz|assets/records/fuzz/seeds/suite_info"
    [problem_answer_fuzz]="assets/client/fuzz/problem_answer_fuzz|assets/client/fuzz/seeds/problem_answer"
    [token_claims_fuzz]="suites/fuzz/token_claims_fuzz|suites/fuzz/seeds/token_claims"
    [settings_file_fuzz]="common/settings_file_fuzz|common/fuzz/seeds/settings_file"
)
order=(session_message_fuzz arguments_fuzz xmlrpc_answer_fuzz record_load_fuzz ignore_rules_fuzz
       suite_info_fuzz problem_answer_fuzz token_claims_fuzz settings_file_fuzz)
chosen=("$@")
[ ${#chosen[@]} -gt 0 ] || chosen=("${order[@]}")
for target in "${chosen[@]}"; do
    [ -n "${targets[$target]:-}" ] || { echo "unknown fuzz target: $target" >&2; exit 2; }
done

bash scripts/install-deps.sh fuzz
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=true
[ -f build/fuzz/build.ninja ] || cmake --preset fuzz >/dev/null
cmake --build build/fuzz --target "${chosen[@]}"

findings="$PWD/build/fuzz/findings"
mkdir -p "$findings"
runs=()
[ -z "${FUZZ_RUNS:-}" ] || runs=(-runs="$FUZZ_RUNS")
status=0
for target in "${chosen[@]}"; do
    binary="${targets[$target]%%|*}"
    kept="$PWD/${targets[$target]##*|}"
    corpus="build/fuzz/corpus/$target"
    mkdir -p "$corpus" "$kept"
    # ignore_rules_fuzz drops root's rights (setfsuid) to make an unreadable folder: its
    # corpus folders must take files from any user.
    [ "$(id -u)" != 0 ] || chmod 0777 "$corpus" "$kept"
    log="build/fuzz/$target.log"
    echo "== $target for ${seconds} s${FUZZ_RUNS:+ or $FUZZ_RUNS runs} (log: $log)"
    # The session's file actions are stand-ins, but keep any stray file away from the tree.
    (cd build/fuzz && "./$binary" -max_total_time="$seconds" "${runs[@]}" -timeout=10 \
         -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$findings/$target-" \
         "corpus/$target" "$kept") >"$log" 2>&1 || status=$?
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs)' "$log" || true
    grep -E '^#[0-9]+.*(DONE|cov:)' "$log" | tail -1 || true
    grep -E 'ERROR: |SUMMARY: ' "$log" || true
    if [ "${FUZZ_MERGE:-0}" = 1 ]; then
        before=$(find "$kept" -type f | wc -l)
        (cd build/fuzz && "./$binary" -merge=1 -use_counters=0 -timeout=10 -rss_limit_mb=4096 "$kept" \
             "corpus/$target") >"build/fuzz/$target.merge.log" 2>&1 || status=$?
        echo "   kept corpus: $before -> $(find "$kept" -type f | wc -l) inputs"
    fi
done
exit "$status"
