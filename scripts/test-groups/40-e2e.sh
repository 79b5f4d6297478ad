#!/usr/bin/env bash
# The built helper as a whole process. The helper ports are fixed, so the suite runs in
# a network namespace of its own, where no other helper can be met.
set -euo pipefail
if [[ $(id -u) -ne 0 ]]; then
    echo "e2e: needs root for a private network namespace: SKIPPED"
    exit 77
fi
unshare --net bash -c 'ip link set lo up && ctest --test-dir build/linux-debug --output-on-failure -L e2e --timeout 600'
