#!/usr/bin/env bash
# Unit and in-process integration tests under ThreadSanitizer.
set -euo pipefail
cmake --preset linux-tsan >/dev/null
cmake --build --preset linux-tsan
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest --test-dir build/linux-tsan --output-on-failure -L 'unit|integration' --timeout 900
