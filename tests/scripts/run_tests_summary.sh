#!/usr/bin/env bash
# scripts/run-tests.sh over three stand-in groups: one passes, one cannot run here and
# says so, one fails. The skipped group must not count as passed, and the closing line
# must give all three counts.
set -uo pipefail
src=$(realpath "$(dirname "$0")/../../scripts/run-tests.sh")
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/scripts/test-groups"
cp "$src" "$tree/scripts/run-tests.sh"
printf 'echo fine\n' >"$tree/scripts/test-groups/10-pass.sh"
printf 'echo "skip: no rights here: SKIPPED"; exit 77\n' >"$tree/scripts/test-groups/20-skip.sh"
printf 'exit 3\n' >"$tree/scripts/test-groups/30-fail.sh"

out=$(bash "$tree/scripts/run-tests.sh" 2>&1)
rc=$?
bad=0
check() { grep -qx -- "$1" <<<"$out" || { echo "missing line: $1"; bad=1; }; }
check "=== test group pass: ok in [0-9]* s"
check "=== test group skip: SKIPPED in [0-9]* s"
check "=== test group fail: FAILED in [0-9]* s"
[[ $(tail -n1 <<<"$out") == "1 passed, 1 failed, 1 skipped" ]] || { echo "closing line: $(tail -n1 <<<"$out")"; bad=1; }
((rc != 0)) || { echo "a failed group must fail the run"; bad=1; }

# Passing and skipped groups alone make a successful run.
out=$(bash "$tree/scripts/run-tests.sh" pass skip 2>&1)
rc=$?
((rc == 0)) || { echo "pass+skip exited $rc"; bad=1; }
[[ $(tail -n1 <<<"$out") == "1 passed, 0 failed, 1 skipped" ]] || { echo "closing line: $(tail -n1 <<<"$out")"; bad=1; }

((bad)) && { echo "$out"; exit 1; }
echo "run-tests summary: ok"
