#!/usr/bin/env bash
# Long reliability runs, only on request, never in an everyday `make test`:
#   TALLWYN_LONG=1 make test-group GROUP=long
# TALLWYN_LONG_MINUTES sets the length of the gateway's run (10 minutes by default).
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ "${TALLWYN_LONG:-}" != 1 ]]; then
    echo "long: SKIPPED: set TALLWYN_LONG=1"
    exit 77
fi
minutes=${TALLWYN_LONG_MINUTES:-10}
limit=$(awk -v m="$minutes" 'BEGIN { printf "%d", m * 60 + 300 }')
cmake --preset linux-debug >/dev/null
nice cmake --build --preset linux-debug --target gateway_soak
TALLWYN_LONG_MINUTES=$minutes nice ctest --test-dir build/linux-debug -L long -V --timeout "$limit"
