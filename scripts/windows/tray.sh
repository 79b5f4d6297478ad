#!/usr/bin/env bash
# The tray and the installer under Wine, on the X display in $DISPLAY. Runs inside the
# network namespace and Wine prefix that under-wine.sh made; $1 is the build folder, $2 a
# scratch folder. Screenshots are kept in $1/tray-test.
set -euo pipefail
build=$1
work=$2
here=$(dirname "$0")
shots=$build/tray-test
rm -rf "$shots"
mkdir -p "$shots"

fail() {
    echo "windows: FAILED: $*"
    exit 1
}
wait_info() {  # wait_info PID: until /info answers, at most 30 s, while PID lives
    for _ in $(seq 1 300); do
        curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info && return 0
        [[ -z ${1:-} ]] || kill -0 "$1" 2>/dev/null || return 1
        sleep 0.1
    done
    return 1
}
wait_gone() {  # wait_gone PATH...: until none of them exists, at most 30 s
    for _ in $(seq 1 300); do
        local left=0
        for p in "$@"; do [[ -e $p ]] && left=1; done
        ((left)) || return 0
        sleep 0.1
    done
    return 1
}
port_closed() {
    for _ in $(seq 1 300); do
        curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info || return 0
        sleep 0.1
    done
    return 1
}
shoot() {  # shoot NAME [R,G,B]: a PNG of the whole screen; prints where the badge is
    xwd -root -silent >"$work/$1.xwd"
    python3 "$here/traypixels.py" "$work/$1.xwd" "$shots/$1.png" "${2:-128,136,144}"
}
wait_log() {  # wait_log TEXT: until a log line ends with TEXT, at most 10 s
    for _ in $(seq 1 100); do
        grep -qF -- " $1" "$log" 2>/dev/null && return 0
        sleep 0.1
    done
    return 1
}
last_line() {
    tail -n 1 "$1" | cut -d' ' -f3-
}

logdir=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/TallwynLink
log=$logdir/tallwyn-link.log
exe=$build/app/tallwyn-link.exe

echo "--- the tray"
wine "$exe" </dev/null >"$work/tray.out" 2>&1 &
helper=$!
wait_info "$helper" || fail "the tray-mode helper did not serve: $(cat "$work/tray.out")"
# The icon may take a moment to be drawn after the server is up.
badge=""
for _ in $(seq 1 20); do
    badge=$(shoot tray) && break
    sleep 0.5
done
[[ -n $badge ]] || fail "no tray icon on the screen (see $shots/tray.png)"
echo "icon: $badge"
read -r x y < <(sed -E 's/^badge at ([0-9]+),([0-9]+):.*/\1 \2/' <<<"$badge")

# A page connects: the status line says so and the icon turns green; it goes grey again
# when the page leaves.
python3 -c '
import sys, time
sys.path.insert(0, sys.argv[1])
from serial_client import WebSocket
ws = WebSocket(47321, "http://localhost:8080")
ws.recv()
time.sleep(60)
' "$here" &
page=$!
wait_log "status: 1 page(s) connected, no port open" || fail "no page status in the log"
active=""
for _ in $(seq 1 20); do
    active=$(shoot active 34,168,85) && break
    sleep 0.5
done
[[ -n $active ]] || fail "the icon did not turn green for a page (see $shots/active.png)"
kill "$page"
wait "$page" 2>/dev/null || true
wait_log "status: Idle - waiting for the Tallwyn page" || fail "no idle status after the page left"
idle=""
for _ in $(seq 1 20); do
    idle=$(shoot idle) && break
    sleep 0.5
done
[[ -n $idle ]] || fail "the icon did not turn grey again (see $shots/idle.png)"
echo "icon: green for a page, grey again after it: ok"

# The menu opens on a right click; Up selects its last entry (Quit), Return takes it.
xdotool mousemove "$x" "$y" click 3
sleep 1.5
shoot menu >/dev/null || true
xdotool key Up
sleep 0.3
xdotool key Return
rc=""
for _ in $(seq 1 300); do
    kill -0 "$helper" 2>/dev/null || break
    sleep 0.1
done
set +e
wait "$helper"
rc=$?
set -e
[[ $rc -eq 0 ]] || fail "Quit ended the helper with $rc"
[[ $(last_line "$log") == exiting ]] || fail "the log ends with: $(tail -n 1 "$log")"
port_closed || fail "the port is still served after Quit"
echo "tray: icon, menu and Quit: ok"

echo "--- the installer"
setup=$build/installer/tallwyn-link-setup.exe
appdir=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Programs/TallwynLink
shortcut="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tallwyn Link.lnk"
run_value() {
    wine reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Run' /v TallwynLink </dev/null 2>/dev/null |
        tr -d '\r' | sed -n 's/^ *TallwynLink *REG_SZ *//p'
}

wine "$setup" /S </dev/null >"$work/setup.out" 2>&1 || fail "the silent install failed ($?): $(tail -5 "$work/setup.out")"
for f in "$appdir/tallwyn-link.exe" "$appdir/uninstall.exe" "$shortcut"; do
    [[ -f $f ]] || fail "the install left no $f"
done
cmp -s "$exe" "$appdir/tallwyn-link.exe" || fail "the installed executable differs from the build"
want_run="\"C:\\users\\$(id -un)\\AppData\\Local\\Programs\\TallwynLink\\tallwyn-link.exe\""
[[ $(run_value) == "$want_run" ]] ||
    fail "Run value: $(run_value)"
wait_info || fail "the installed helper did not start"
version=$(sed -n 's/^#define TALLWYN_VERSION "\(.*\)"$/\1/p' "$build/generated/tallwyn/version.h")
grep -qF "\"version\":\"$version\"" <(curl -s -m 5 http://127.0.0.1:47321/info) || fail "/info of the installed helper"
echo "install: files, shortcut, Run value, /info: ok"

# Over a running helper: the old one runs its Quit, the new one starts on the same port.
cp "$log" "$work/installed.log"
wine "$setup" /S </dev/null >/dev/null 2>&1 || fail "the second install failed"
wait_info || fail "the replacing helper did not start"
# The new helper moved the old one's log aside: it ended with its orderly "exiting".
head -c "$(stat -c %s "$work/installed.log")" "$log.old" 2>/dev/null | cmp -s - "$work/installed.log" ||
    fail "the second install started no new helper (the old log was not rotated)"
[[ $(last_line "$log.old") == exiting ]] || fail "the replaced helper's log ends with: $(tail -n 1 "$log.old")"
echo "second install over a running helper: ok"

wine "$appdir/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "the silent uninstall failed"
# The uninstaller goes on from a copy of itself in the temporary folder.
wait_gone "$appdir/tallwyn-link.exe" "$appdir/uninstall.exe" "$shortcut" ||
    fail "the uninstall left: $(ls "$appdir" "$shortcut" 2>&1)"
port_closed || fail "the helper still serves after the uninstall"
[[ -z $(run_value) ]] || fail "the uninstall left the Run value"
[[ $(last_line "$log") == exiting ]] || fail "the uninstalled helper's log ends with: $(tail -n 1 "$log")"
[[ -d $logdir ]] || fail "the uninstall removed the log folder"
echo "uninstall: helper quit, files, shortcut and Run value gone, log kept: ok"
