#!/usr/bin/env bash
# Prints the Windows executable's size and how long it takes under Wine from launch to
# answering /info, in a throwaway prefix and a private network namespace (needs root).
# usage: bench/windows-start/run.sh [path/to/tallwyn-link.exe] [runs]
set -euo pipefail
cd "$(dirname "$0")/../.."
exe=${1:-dist/tallwyn-link.exe}
runs=${2:-5}
[[ -f $exe ]] || { echo "no $exe: run make windows first"; exit 1; }
exe=$(realpath "$exe")
echo "size: $(stat -c %s "$exe") bytes ($exe)"

exec unshare --net bash -s "$exe" "$runs" <<'INNER'
set -euo pipefail
exe=$1 runs=$2
ip link set lo up
work=$(mktemp -d /tmp/tallwyn-bench.XXXXXX)
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
server=""
trap 'bash scripts/windows/end-prefix.sh "$WINEPREFIX"; kill $server 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"' EXIT
wine cmd /c exit 0 </dev/null >/dev/null 2>&1  # creates the prefix
wineserver -w  # and its server goes, so the first run below starts Wine afresh
# Later runs share one persistent server, as a signed-in Windows session has its services.
wineserver -f -p &
server=$!
sleep 0.5
for i in cold $(seq 1 "$runs"); do
    if curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info; then
        echo "an earlier instance still answers; stopping"
        exit 1
    fi
    start=$(date +%s%N)
    wine "$exe" -no-tray </dev/null >/dev/null 2>&1 &
    pid=$!
    for _ in $(seq 1 3000); do
        curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info && break
        sleep 0.01
    done
    [[ $i == cold ]] && i="1 (Wine's services starting too)"
    echo "run $i: listening after $(( ($(date +%s%N) - start) / 1000000 )) ms"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info || break; sleep 0.05; done
done
INNER
