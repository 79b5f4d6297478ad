#!/usr/bin/env bash
# Builds the debug tree that the following groups use, and the release helper that
# `make run` starts (optimised builds meet warnings the debug build never sees).
set -euo pipefail
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug
cmake --preset linux-release >/dev/null
cmake --build --preset linux-release --target tallwyn-link
