#!/usr/bin/env bash
# Builds the libFuzzer targets (clang) and runs each on its committed seed corpus for a
# short while. Longer runs: FUZZ_SECONDS=600 make test-group GROUP=fuzz
set -euo pipefail
cd "$(dirname "$0")/../.."

seconds=${FUZZ_SECONDS:-20}
cmake --preset linux-fuzz >/dev/null
nice cmake --build --preset linux-fuzz --target fuzz_all
# The gateway's target needs g++; the sanitizer build has it (see tests/fuzz/fuzz_gateway.cmake).
cmake --preset linux-asan >/dev/null
nice cmake --build --preset linux-asan --target fuzz_gateway

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
for target in build/linux-fuzz/tests/fuzz/fuzz_* build/linux-asan/tests/fuzz/fuzz_gateway; do
    [[ -x "$target" && -f "$target" ]] || continue
    name=$(basename "$target")
    seeds=tests/fuzz/corpus/${name#fuzz_}
    # New inputs go to a scratch folder; the committed seeds are only read.
    mkdir -p "$work/$name"
    echo "--- $name for ${seconds} s"
    if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$work/$name-" "$work/$name" "$seeds" \
        >"$work/$name.log" 2>&1; then
        tail -n 40 "$work/$name.log"
        for crash in "$work/$name"-*; do
            [[ -e "$crash" ]] && echo "input: $(od -An -tx1 "$crash" | tr -s ' \n' ' ' | head -c 600)"
        done
        status=1
    else
        grep -E 'stat::number_of_executed_units|stat::new_units_added' "$work/$name.log" | tr '\n' ' '
        echo
    fi
done
exit $status
