#!/usr/bin/env bash
# The Windows helper as a node of the LoRa network, under Wine, beside Linux helpers.
# Runs inside the network namespace and Wine prefix that under-wine.sh made (wineserver
# running, $DISPLAY set); $1 is the Windows build folder, $2 a scratch folder, $3 the
# Linux build folder (the Linux helper and the board simulator).
#
# The pieces:
#   - tallwyn-boardsim plays three radio boards; board 1 is COM6 of the Wine prefix
#     (under-wine.sh maps COM6 to $2/com6), boards 2 and 3 belong to Linux helpers in
#     namespaces of their own (B: 10.73.1.2, C: 10.73.1.3);
#   - the Windows build carries the stand-in Wintun library, which carries the adapter's
#     packets over loopback UDP; adapter_peer.py joins them to a TUN device of this
#     namespace with the address Windows would give the adapter, so this namespace's
#     kernel plays the Windows PC's own IP stack (it answers pings, holds sockets);
#   - netsh.exe and route.exe of the prefix are recorders (tests/windows/recorder);
#   - an "internet" namespace holds 203.0.113.5 (a web page and a UDP echo), reachable
#     from this namespace, and later from B's.
set -euo pipefail
build=$1
work=$2
linux=$3
here=$(dirname "$0")
net=$work/net
mkdir -p "$net"
P=wnet$$
pids=()
cleanup() {
    exec 7>&- 2>/dev/null || true
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    for n in b c inet; do ip netns del "$P-$n" 2>/dev/null || true; done
}
trap cleanup EXIT

fail() {
    echo "windows: FAILED: $*"
    for f in "$net"/*.out; do
        [[ -s $f ]] && { echo "--- $f"; tail -n 20 "$f"; }
    done
    [[ -f $log ]] && { echo "--- the Windows log"; tail -n 30 "$log"; }
    exit 1
}

exe=$build/app/tallwyn-link.exe
helper=$linux/app/tallwyn-link
sim=$linux/tools/boardsim/tallwyn-boardsim
logdir=$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/TallwynLink
log=$logdir/tallwyn-link.log
runs=0
# Each start gets a log of its own (the helper may also rotate it at start); the earlier
# ones are kept in $net.
mark_log() {
    runs=$((runs + 1))
    if [[ -e $log ]]; then mv "$log" "$net/windows-$runs.log"; fi
}
new_log() { cat "$log" 2>/dev/null; }
wait_log() { # wait_log TEXT SECONDS: until a line of the current Windows log ends with TEXT
    for _ in $(seq 1 $(($2 * 10))); do
        new_log | grep -qF -- " $1" && return 0
        sleep 0.1
    done
    return 1
}
wait_out() { # wait_out NODE TEXT SECONDS: the same for a Linux helper's output
    for _ in $(seq 1 $(($3 * 10))); do
        grep -qF -- "$2" "$net/$1.out" && return 0
        sleep 0.1
    done
    return 1
}
win_info() { curl -s -m 5 http://127.0.0.1:47321/info; }
sim_cmd() { # sim_cmd COMMAND: its answer line from the simulator
    local before
    before=$(wc -l <"$net/sim.out")
    echo "$1" >&7
    for _ in $(seq 1 50); do
        (($(wc -l <"$net/sim.out") > before)) && break
        sleep 0.1
    done
    tail -n +"$((before + 1))" "$net/sim.out" | head -n 1
}

# --- the pieces
sys32=$WINEPREFIX/drive_c/windows/system32
cp "$build/tests/tallwyn-recorder.exe" "$sys32/netsh.exe"
cp "$build/tests/tallwyn-recorder.exe" "$sys32/route.exe"
# Wine prefers its own netsh to a program of that name in the system folder.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-};netsh.exe,route.exe=n"
commands=$net/commands.log
TALLWYN_COMMAND_LOG=$(winepath -w "$commands")
export TALLWYN_COMMAND_LOG

mkfifo "$net/sim.in"
"$sim" -dir "$net/boards" -time-factor 0.1 \
    10.73.1.1,full=40,small=6 10.73.1.2,full=40,small=6 10.73.1.3,full=40,small=6 \
    <"$net/sim.in" >"$net/sim.out" 2>&1 &
pids+=($!)
exec 7>"$net/sim.in"
for _ in $(seq 1 50); do grep -q '^ready' "$net/sim.out" && break; sleep 0.1; done
grep -q '^ready' "$net/sim.out" || fail "the board simulator did not start"
ln -sfn "$net/boards/board1" "$work/com6"

for n in b c inet; do ip netns add "$P-$n" && ip -n "$P-$n" link set lo up; done
wires=0
link_internet() { # link_internet NAMESPACE-OR-EMPTY ADDRESS: a wire into the internet namespace
    wires=$((wires + 1))
    local v=wnv$wires
    ip link add "$v" type veth peer name "$v"i
    ip link set "$v"i netns "$P-inet"
    ip -n "$P-inet" link set "$v"i up
    if [[ -n $1 ]]; then ip link set "$v" netns "$1"; fi
    local in=()
    [[ -n $1 ]] && in=(-n "$1")
    ip "${in[@]}" addr add "$2/32" dev "$v"
    ip "${in[@]}" link set "$v" up
    ip "${in[@]}" route add 198.51.100.254/32 dev "$v"
    ip "${in[@]}" route add default via 198.51.100.254 dev "$v"
    ip -n "$P-inet" route add "$2/32" dev "$v"i
}
ip -n "$P-inet" addr add 198.51.100.254/32 dev lo
ip -n "$P-inet" addr add 203.0.113.5/32 dev lo
mkdir -p "$net/www"
head -c 7500 /dev/urandom | base64 -w 76 >"$net/www/page.html" # 10 KiB of text
ip netns exec "$P-inet" python3 -m http.server 80 --bind 203.0.113.5 --directory "$net/www" \
    >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$P-inet" socat UDP4-RECVFROM:7,bind=203.0.113.5,fork EXEC:cat >/dev/null 2>&1 &
pids+=($!)
link_internet "" 198.51.100.1
for _ in $(seq 1 50); do curl -s -m 1 -o /dev/null http://203.0.113.5/page.html && break; sleep 0.1; done
curl -s -m 2 -o /dev/null http://203.0.113.5/page.html || fail "the internet namespace does not answer"

peer_port=47401
listen_port=47402
python3 "$here/adapter_peer.py" --name Tallwyn-LoRa --addr 10.73.1.1/16 \
    --peer-port $peer_port --listen-port $listen_port >"$net/peer.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q '^ready' "$net/peer.out" && break; sleep 0.1; done
grep -q '^ready' "$net/peer.out" || fail "the adapter peer did not start"

start_linux() { # start_linux NODE BOARD ARGS...
    local n=$1 board=$2
    shift 2
    mkdir -p "$net/$n"
    ip netns exec "$P-$n" env LOCALAPPDATA="$net/$n" \
        TALLWYN_EXTRA_PORTS="$net/boards/board$board@1A86:7523" "$helper" -no-tray -join "$@" \
        >"$net/$n.out" 2>&1 &
    pids+=($!)
    eval "pid_$n=$!"
}
stop_linux() { # stop_linux NODE: SIGTERM, which leaves the network
    local pid
    eval "pid=\$pid_$1"
    kill "$pid"
    wait "$pid" 2>/dev/null || true
}
win_pid=""
start_windows() { # start_windows ARGS...
    mark_log
    env TALLWYN_EXTRA_PORTS='COM6@1A86:7523' TALLWYN_WINTUN_PEER_PORT=$peer_port \
        TALLWYN_WINTUN_LISTEN_PORT=$listen_port wine "$exe" "$@" </dev/null >"$net/win.out" 2>&1 &
    win_pid=$!
    pids+=("$win_pid")
}
quit_windows() { # taskkill without /f asks the helper's window to close: an orderly stop
    # The window exists once the helper serves; a request before that finds nobody.
    for _ in $(seq 1 300); do win_info >/dev/null && break; sleep 0.1; done
    local rc=0 tries
    for tries in 1 2 3; do
        wine taskkill /im tallwyn-link.exe </dev/null >/dev/null 2>&1 || true
        for _ in $(seq 1 100); do kill -0 "$win_pid" 2>/dev/null || break; sleep 0.1; done
        kill -0 "$win_pid" 2>/dev/null || break
    done
    kill -0 "$win_pid" 2>/dev/null && fail "the Windows helper did not quit"
    wait "$win_pid" || rc=$?
    [[ $rc -eq 0 ]] || fail "the Windows helper quit with status $rc"
}
kill_windows() {
    kill -9 "$win_pid"
    wait "$win_pid" 2>/dev/null || true
    # Wine's server notices the dead process; the next start must find the port free.
    for _ in $(seq 1 100); do curl -s -m 1 -o /dev/null http://127.0.0.1:47321/info || break; sleep 0.1; done
}

echo "--- the LoRa network under Wine"
# --- 1. The Windows helper joins and shares its internet; B uses it by route, C by proxy.
start_linux b 2 -use-internet -use-internet-route
start_linux c 3
: >"$commands"
start_windows -join -share
wait_log "LoRa network: joined as 10.73.1.1 (node sim-1-1) on COM6, adapter Tallwyn-LoRa" 30 ||
    fail "the Windows helper did not join"
wait_log "LoRa network: sharing this PC's internet as gateway 10.73.1.1 (proxy 10.73.1.1:3128)" 20 ||
    fail "the Windows helper did not share"
win_info >"$net/info.json"
python3 - "$net/info.json" <<'EOF' || fail "/info of the Windows node: $(cat "$net/info.json")"
import json, sys
n = json.load(open(sys.argv[1]))["net"]
assert n["active"] and n["ip"] == "10.73.1.1" and n["port"] == "COM6" and n["sharing"], n
EOF
echo "joined on COM6 and sharing: ok"

# The adapter and firewall commands, as argument lists, in order (the route look-ups of
# the status come at their own times and are left out).
grep '^\["netsh"' "$commands" >"$net/netsh.got" || true
cat >"$net/netsh.want" <<'EOF'
["netsh","interface","ipv4","set","address","name=Tallwyn-LoRa","source=static","address=10.73.1.1","mask=255.255.0.0"]
["netsh","interface","ipv4","set","subinterface","Tallwyn-LoRa","mtu=576","store=active"]
["netsh","advfirewall","firewall","show","rule","name=Tallwyn LoRa ping"]
["netsh","advfirewall","firewall","add","rule","name=Tallwyn LoRa ping","dir=in","action=allow","protocol=icmpv4:8,any","remoteip=10.73.0.0/16"]
["netsh","advfirewall","firewall","show","rule","name=Tallwyn LoRa gateway proxy"]
["netsh","advfirewall","firewall","add","rule","name=Tallwyn LoRa gateway proxy","dir=in","action=allow","protocol=TCP","localport=3128","remoteip=10.73.0.0/16"]
EOF
diff "$net/netsh.want" "$net/netsh.got" || fail "the netsh commands differ (- wanted, + run)"
grep -qxF '["route","print","-4","0.0.0.0"]' "$commands" || fail "no route look-up for own_internet"
echo "netsh and route commands: ok"

wait_out c "LoRa network: joined as 10.73.1.3" 20 || fail "C did not join"
ip netns exec "$P-c" ping -c 3 -W 5 10.73.1.1 >"$net/ping-c.out" || fail "ping from C to the Windows node"
ping -c 2 -W 5 10.73.1.3 >"$net/ping-w.out" || fail "ping from the Windows node to C"
echo "ping both ways: ok"

# B hears the Windows node's first beacon about 5 s after it started sharing.
wait_out b "LoRa network: using shared internet via 10.73.1.1 (default route)" 60 ||
    fail "B did not take the Windows node as its gateway"
ip netns exec "$P-b" curl -s -m 60 http://203.0.113.5/page.html >"$net/b-page" ||
    fail "B could not fetch the page through the Windows gateway"
cmp -s "$net/b-page" "$net/www/page.html" || fail "B got a different page"
reply=$(echo "over the radio" | ip netns exec "$P-b" timeout 30 socat -T 20 - UDP4:203.0.113.5:7) ||
    fail "B's UDP exchange through the Windows gateway"
[[ $reply == "over the radio" ]] || fail "the UDP echo said: $reply"
echo "B browses and echoes UDP through the Windows gateway (route): ok"

ip netns exec "$P-c" curl -s -m 60 -x http://10.73.1.1:3128 http://203.0.113.5/page.html \
    >"$net/c-page" || fail "C could not fetch through the Windows proxy"
cmp -s "$net/c-page" "$net/www/page.html" || fail "C got a different page through the proxy"
code=$(ip netns exec "$P-c" curl -s -m 30 -x http://10.73.1.1:3128 -o /dev/null -w '%{http_code}' \
    http://192.168.7.7/)
[[ $code == 403 ]] || fail "the Windows proxy answered $code for a private destination"
echo "C browses through the Windows proxy, private destinations refused: ok"

win_info >"$net/info.json"
python3 - "$net/info.json" <<'EOF' || fail "/info after the traffic: $(cat "$net/info.json")"
import json, sys
n = json.load(open(sys.argv[1]))["net"]
assert n["share_flows"] >= 2 and n["rx"] > 0 and n["tx"] > 0 and n["own_internet"], n
EOF

leaves=$(sim_cmd "stats 1")
quit_windows
wait_log "gateway: closed (" 1 || fail "no gateway closing line"
wait_log "LoRa network: stopped sharing internet" 1 || fail "sharing did not stop"
wait_log "exiting" 1 || fail "no exiting line"
after=$(sim_cmd "stats 1")
[[ $(sed -n 's/.* leaves=\([0-9]*\).*/\1/p' <<<"$after") -eq $(($(sed -n 's/.* leaves=\([0-9]*\).*/\1/p' <<<"$leaves") + 1)) ]] ||
    fail "the board did not get the leave frame: before: $leaves; after: $after"
echo "Quit leaves the network (leave frame on the board) and stops sharing: ok"

# --- 2. B shares; the Windows helper uses it through the system proxy.
stop_linux b
link_internet "$P-b" 198.51.100.2
start_linux b 2 -share
wait_out b "LoRa network: sharing this PC's internet as gateway 10.73.1.2 (proxy 10.73.1.2:3128)" 20 ||
    fail "B did not share"

key='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings'
reg_value() { # reg_value NAME: the value's data, or "absent"
    local out
    out=$(wine reg query "$key" /v "$1" </dev/null 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {print $3}')
    echo "${out:-absent}"
}
wine reg add "$key" /v ProxyEnable /t REG_DWORD /d 0 /f </dev/null >/dev/null 2>&1
wine reg add "$key" /v ProxyServer /t REG_SZ /d corp.example:8080 /f </dev/null >/dev/null 2>&1
wine reg delete "$key" /v ProxyOverride /f </dev/null >/dev/null 2>&1 || true
users_setting="0x0 corp.example:8080 absent"
setting() { echo "$(reg_value ProxyEnable) $(reg_value ProxyServer) $(reg_value ProxyOverride)"; }
[[ $(setting) == "$users_setting" ]] || fail "the user's proxy setting could not be made: $(setting)"

start_windows -join -use-internet
wait_log "LoRa network: using shared internet via 10.73.1.2 (system proxy 10.73.1.2:3128)" 60 ||
    fail "the Windows helper did not use B's internet"
[[ $(setting) == "0x1 10.73.1.2:3128 <local>;10.73.*;localhost;127.*" ]] ||
    fail "the system proxy while using B: $(setting)"
curl -s -m 60 -x http://10.73.1.2:3128 http://203.0.113.5/page.html >"$net/w-page" ||
    fail "this PC could not fetch through B's proxy over the radio"
cmp -s "$net/w-page" "$net/www/page.html" || fail "this PC got a different page through B"
echo "the Windows node uses B's proxy, the system proxy points there: ok"
quit_windows
[[ $(setting) == "$users_setting" ]] || fail "Quit left the proxy as: $(setting)"
[[ ! -e $logdir/proxy-backup.json ]] || fail "Quit left the proxy backup behind"
echo "Quit gives the user's proxy setting back: ok"

start_windows -join -use-internet
wait_log "LoRa network: using shared internet via 10.73.1.2 (system proxy 10.73.1.2:3128)" 60 ||
    fail "the Windows helper did not use B's internet the second time"
kill_windows
[[ $(setting) == "0x1 10.73.1.2:3128 <local>;10.73.*;localhost;127.*" ]] ||
    fail "after kill -9 the proxy is: $(setting)"
[[ -e $logdir/proxy-backup.json ]] || fail "no proxy backup after kill -9"
start_windows
wait_log "restored the system proxy setting left by a previous run" 30 ||
    fail "the next start did not repair the proxy"
[[ $(setting) == "$users_setting" ]] || fail "the repaired proxy is: $(setting)"
[[ ! -e $logdir/proxy-backup.json ]] || fail "the repair left the proxy backup behind"
quit_windows
echo "a run killed with the proxy set is repaired at the next start: ok"

# --- 3. The Windows helper uses B's internet by route: the route and DNS commands on
# joining and the undo commands on leaving, in order. Without a tray this time: its
# hidden window takes the close request.
: >"$commands"
start_windows -no-tray -join -use-internet -use-internet-route
wait_log "LoRa network: using shared internet via 10.73.1.2 (default route)" 60 ||
    fail "the Windows helper did not take B as its default route"
quit_windows
wait_log "LoRa network: stopped using shared internet via 10.73.1.2" 1 || fail "no line for stopping use"
grep '^\["netsh","interface"' "$commands" | grep -v '"set","address"\|"set","subinterface"' >"$net/route.got" || true
cat >"$net/route.want" <<'EOF'
["netsh","interface","ipv4","set","interface","Tallwyn-LoRa","metric=1"]
["netsh","interface","ipv4","add","route","prefix=0.0.0.0/0","interface=Tallwyn-LoRa","nexthop=10.73.1.2","metric=1","store=active"]
["netsh","interface","ipv4","set","dnsservers","name=Tallwyn-LoRa","source=static","address=1.1.1.1","register=none","validate=no"]
["netsh","interface","ipv4","add","dnsservers","name=Tallwyn-LoRa","address=8.8.8.8","index=2","validate=no"]
["netsh","interface","ipv4","delete","route","prefix=0.0.0.0/0","interface=Tallwyn-LoRa","nexthop=10.73.1.2"]
["netsh","interface","ipv4","delete","dnsservers","name=Tallwyn-LoRa","address=all","validate=no"]
["netsh","interface","ipv4","set","interface","Tallwyn-LoRa","metric=automatic"]
EOF
diff "$net/route.want" "$net/route.got" || fail "the route-mode commands differ (- wanted, + run)"
echo "route mode: the route and DNS commands on, and undone on leaving: ok"
echo "the LoRa network under Wine: all passed"
