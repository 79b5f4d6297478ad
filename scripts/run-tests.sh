#!/usr/bin/env bash
# Runs the test groups in scripts/test-groups in name order (or only those named on the
# command line), times each, and ends with one summary line. A group that cannot run
# here says why and exits with status 77; it is counted as skipped, never as passed.
set -uo pipefail
cd "$(dirname "$0")/.."

wanted=("$@")
skip_status=77
passed=0
failed=0
skipped=0
failures=()
skips=()
for group in scripts/test-groups/*.sh; do
    name=$(basename "$group" .sh)
    short=${name#*-}
    if ((${#wanted[@]})); then
        match=0
        for w in "${wanted[@]}"; do [[ "$w" == "$short" || "$w" == "$name" ]] && match=1; done
        ((match)) || continue
    fi
    echo "=== test group $short"
    start=$(date +%s)
    bash "$group"
    rc=$?
    if ((rc == 0)); then
        passed=$((passed + 1))
        result=ok
    elif ((rc == skip_status)); then
        skipped=$((skipped + 1))
        skips+=("$short")
        result=SKIPPED
    else
        failed=$((failed + 1))
        failures+=("$short")
        result=FAILED
    fi
    echo "=== test group $short: $result in $(( $(date +%s) - start )) s"
done
((skipped)) && echo "skipped groups: ${skips[*]}"
((failed)) && echo "failed groups: ${failures[*]}"
echo "$passed passed, $failed failed, $skipped skipped"
((failed == 0))
