#!/usr/bin/env bash
# Builds the debug tree that the following groups use.
set -euo pipefail
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug
