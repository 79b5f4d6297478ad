#!/usr/bin/env bash
# Unit and in-process integration tests (real pseudo-terminals, loopback sockets).
set -euo pipefail
ctest --test-dir build/linux-debug --output-on-failure -L 'unit|integration' --timeout 300
