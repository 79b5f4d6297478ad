#!/usr/bin/env bash
# The Windows product: cross-builds the executable and the Windows tests with mingw-w64
# and runs them under Wine in a throwaway prefix, inside a network namespace of its own
# (the helper ports are fixed; no other helper may be met).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [[ $(id -u) -ne 0 ]]; then
    echo "windows: needs root for a private network namespace: SKIPPED"
    exit 77
fi
for tool in x86_64-w64-mingw32-g++-posix wine wineserver socat curl python3 makensis Xvfb xwd xdotool; do
    command -v "$tool" >/dev/null || { echo "windows: $tool is missing (scripts/deps/windows.list)"; exit 1; }
done
for tool in chromium node; do
    command -v "$tool" >/dev/null || { echo "windows: $tool is missing (scripts/deps/browser.list)"; exit 1; }
done
# The browser check reuses the real-browser test's npm packages.
bash scripts/deps/browser-npm.sh

# A stand-in for the Wintun library, carried by the test build so that the carried
# bytes are checked end to end (the real driver cannot run under Wine).
build=build/windows-test
mkdir -p build
printf 'MZ\220\000tallwyn wintun stand-in\000\377' >build/wintun-standin.bin
cmake --preset windows-release -B "$build" -DTALLWYN_WINTUN_DLL="$PWD/build/wintun-standin.bin" >/dev/null
cmake --build "$build" --target desktop_tests tallwyn-link setup

unshare --net bash scripts/windows/under-wine.sh "$build"
