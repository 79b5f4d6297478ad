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

# The test build carries a stand-in for the Wintun library (the real driver cannot run
# under Wine) that moves the adapter's packets over loopback UDP; the carried bytes are
# checked end to end too.
build=build/windows-test
cmake --preset windows-release -B "$build" -DTALLWYN_WINTUN_STANDIN=ON >/dev/null
cmake --build "$build" --target desktop_tests tallwyn-link setup
# The Linux helper and the board simulator, for the network beside the Windows node.
cmake --preset linux-debug >/dev/null
cmake --build --preset linux-debug --target tallwyn-link tallwyn-boardsim

unshare --net bash scripts/windows/under-wine.sh "$build" build/linux-debug
