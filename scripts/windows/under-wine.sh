#!/usr/bin/env bash
# Runs inside a fresh network namespace: a throwaway Wine prefix with COM5 mapped to a
# pseudo-terminal, the cross-built tests, then the real executable, alone and as a node
# of the LoRa network beside Linux helpers.
#   under-wine.sh WINDOWS-BUILD LINUX-BUILD
set -euo pipefail
build=$1
linux=$2
ip link set lo up

work=$(mktemp -d /tmp/tallwyn-wine.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
server=""
helpers=()
cleanup() {
    for pid in "${helpers[@]}"; do kill "$pid" 2>/dev/null || true; done
    bash "$(dirname "$0")/end-prefix.sh" "$WINEPREFIX"
    [[ -n "$server" ]] && kill "$server" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# wineserver -f stays in the foreground, so it is ours to end by its PID.
socket_of_prefix() {
    printf '/tmp/.wine-%d/server-%x-%x/socket' "$(id -u)" "$(stat -c %d "$WINEPREFIX")" "$(stat -c %i "$WINEPREFIX")"
}
start_server() {
    wineserver -f -p &
    server=$!
    for _ in $(seq 1 100); do
        [[ -S $(socket_of_prefix) ]] && break
        sleep 0.1
    done
    # Services start with the first program; they must not hold our pipes.
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
}
stop_server() {
    kill "$server"
    wait "$server" || true
    server=""
    for _ in $(seq 1 100); do
        [[ -S $(socket_of_prefix) ]] || break
        sleep 0.1
    done
}

fail() {
    echo "windows: FAILED: $*"
    exit 1
}

# A virtual screen for the tray: the helper's icon lands in Wine's own system tray there.
Xvfb -displayfd 9 -screen 0 1024x768x24 -nolisten tcp 9>"$work/display" 2>"$work/xvfb.err" &
helpers+=("$!")
for _ in $(seq 1 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
DISPLAY=:$(cat "$work/display")
export DISPLAY

start_server

# COM5: a pseudo-terminal pair; Wine opens one end, the test plays the board on the other.
socat pty,raw,echo=0,link="$work/com5" pty,raw,echo=0,link="$work/board" &
socat_pid=$!
helpers+=("$socat_pid")
for _ in $(seq 1 50); do [[ -e $work/com5 && -e $work/board ]] && break; sleep 0.1; done
[[ -e $work/com5 ]] || fail "socat made no pseudo-terminals"
wine reg add 'HKLM\Software\Wine\Ports' /v COM5 /d "$work/com5" /f </dev/null >/dev/null 2>&1
ln -sfn "$work/com5" "$WINEPREFIX/dosdevices/com5"
# COM6: a simulated radio board for the network tests, which point $work/com6 at it.
wine reg add 'HKLM\Software\Wine\Ports' /v COM6 /d "$work/com6" /f </dev/null >/dev/null 2>&1
ln -sfn "$work/com6" "$WINEPREFIX/dosdevices/com6"
stop_server
start_server

echo "--- cross-built tests under Wine"
ctest --test-dir "$build" -L windows --output-on-failure --timeout 300 </dev/null

echo "--- the executable under Wine"
exe=$build/app/tallwyn-link.exe
wine "$exe" -version -no-tray >"$work/version.out" </dev/null
version=$(sed -n 's/^#define TALLWYN_VERSION "\(.*\)"$/\1/p' "$build/generated/tallwyn/version.h")
[[ -n $version ]] || fail "no version in $build/generated/tallwyn/version.h"
printf 'tallwyn-link %s\n' "$version" | cmp - "$work/version.out" || fail "-version printed $(od -c "$work/version.out")"
echo "-version: ok"

# Arguments reach the options as UTF-8, whatever the ANSI code page.
set +e
wine "$exe" -no-tray -ü </dev/null >/dev/null 2>"$work/bad.err"
rc=$?
set -e
[[ $rc -eq 2 ]] || fail "an unknown option exited $rc"
grep -q -- '-ü$' "$work/bad.err" || fail "the unknown option was reported as: $(head -1 "$work/bad.err")"
echo "UTF-8 arguments: ok"

logdir=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/TallwynLink
wine "$exe" -no-tray </dev/null >"$work/first.out" 2>&1 &
first=$!
helpers+=("$first")
for _ in $(seq 1 300); do
    curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info && break
    kill -0 "$first" 2>/dev/null || fail "the helper ended: $(cat "$work/first.out")"
    sleep 0.1
done
curl -sS -m 5 -D "$work/headers" -o "$work/info.json" -H 'Origin: http://localhost:8080' http://127.0.0.1:47321/info ||
    fail "/info did not answer"
grep -qi '^Access-Control-Allow-Origin: http://localhost:8080' "$work/headers" || fail "no CORS answer: $(cat "$work/headers")"
python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); assert d["app"]=="tallwyn-link" and d["version"]==sys.argv[2], d' \
    "$work/info.json" "$version" || fail "/info: $(cat "$work/info.json")"
echo "/info from Linux: ok"

# A real browser page, as the product is used: the CORS answer as Chromium receives it,
# and a refused origin. Playwright closes the browser it started when the check ends.
TALLWYN_HELPER_NETNS=1 timeout 120 node --test --test-reporter=spec tests/e2e/browser/info-cors.mjs </dev/null ||
    fail "Chromium reading /info"
echo "/info from Chromium: ok"

cp "$logdir/tallwyn-link.log" "$work/log-before"
set +e
wine "$exe" -no-tray </dev/null 2>"$work/second.err" >/dev/null
rc=$?
set -e
[[ $rc -eq 0 ]] || fail "second start exited $rc"
printf 'tallwyn-link is already running on port 47321\n' | cmp - "$work/second.err" || fail "second start said: $(cat "$work/second.err")"
[[ ! -e "$logdir/tallwyn-link.log.old" ]] || fail "the second start rotated the log"
head -c "$(stat -c %s "$work/log-before")" "$logdir/tallwyn-link.log" | cmp - "$work/log-before" ||
    fail "the second start changed the log"
echo "second start: ok"

python3 scripts/windows/serial_client.py 47321 "$work/board" "$socat_pid" || fail "serial through the helper"
grep -q ' opened COM5 @ 115200$' "$logdir/tallwyn-link.log" || fail "no open in the log"
grep -q ' closed COM5: closed by page$' "$logdir/tallwyn-link.log" || fail "no close in the log"
grep -q ' closed COM5: port lost: ' "$logdir/tallwyn-link.log" || fail "no lost port in the log"

kill "$first"
wait "$first" 2>/dev/null || true
for _ in $(seq 1 100); do curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info || break; sleep 0.1; done

# The tray in a real session, and the installer over it.
bash "$(dirname "$0")/tray.sh" "$build" "$work"

# The helper as a node of the LoRa network, beside Linux helpers.
bash "$(dirname "$0")/network.sh" "$build" "$work" "$linux"

echo "windows: all passed"
