#!/usr/bin/env bash
# Runs the test groups in scripts/test-groups in name order (or only those named on the
# command line), times each, and ends with one summary line.
set -uo pipefail
cd "$(dirname "$0")/.."

wanted=("$@")
passed=0
failed=0
failures=()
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
    if bash "$group"; then
        passed=$((passed + 1))
        result=ok
    else
        failed=$((failed + 1))
        failures+=("$short")
        result=FAILED
    fi
    echo "=== test group $short: $result in $(( $(date +%s) - start )) s"
done
((failed)) && echo "failed groups: ${failures[*]}"
echo "groups: $passed passed, $failed failed"
((failed == 0))
