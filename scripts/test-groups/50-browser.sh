#!/usr/bin/env bash
# Debian's Chromium, headless, against the debug helper built by the build group, in a
# network namespace of its own (tests/e2e/browser/run.sh).
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(realpath -m "${TALLWYN_BIN:-build/linux-debug/app/tallwyn-link}")
if [[ ! -x $bin ]]; then
    echo "browser: $bin is missing; the build group makes it" >&2
    exit 1
fi
bash scripts/deps/browser-npm.sh
TALLWYN_BIN=$bin timeout 600 tests/e2e/browser/run.sh
