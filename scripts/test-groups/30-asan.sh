#!/usr/bin/env bash
# Unit and in-process integration tests under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cmake --preset linux-asan >/dev/null
cmake --build --preset linux-asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build/linux-asan --output-on-failure -L 'unit|integration' --timeout 600
