#!/usr/bin/env bash
# Internet over the LoRa network, whole processes: node A shares its internet, node B uses
# it by default route, node C through A's web proxy. The "internet" is a namespace holding
# 203.0.113.5 that only A can reach. Needs root (namespaces, TUN devices).
#   sharing_e2e.sh HELPER BOARDSIM
set -uo pipefail
BIN=$1
SIM=$2
if [[ $(id -u) -ne 0 ]]; then
    echo "sharing e2e: needs root: SKIPPED"
    exit 77
fi

D=$(mktemp -d /tmp/tallwyn-sharing-e2e-XXXXXX)
P=share$$
pids=()
failures=0
check() { # check NAME COMMAND...
    if "${@:2}"; then echo "ok: $1"; else echo "FAILED: $1"; failures=$((failures + 1)); fi
}
cleanup() {
    for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
    for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
    for n in a b c inet; do ip netns del "$P-$n" 2>/dev/null; done
    rm -rf "$D"
}
trap cleanup EXIT

for n in a b c inet; do ip netns add "$P-$n" && ip -n "$P-$n" link set lo up; done
ip link add "$P-va" type veth peer name "$P-vi"
ip link set "$P-va" netns "$P-a"
ip link set "$P-vi" netns "$P-inet"
ip -n "$P-a" addr add 198.51.100.1/24 dev "$P-va"
ip -n "$P-a" link set "$P-va" up
ip -n "$P-a" route add default via 198.51.100.2
ip -n "$P-inet" addr add 198.51.100.2/24 dev "$P-vi"
ip -n "$P-inet" addr add 203.0.113.5/24 dev "$P-vi"
ip -n "$P-inet" link set "$P-vi" up

# The internet host: a web page, a UDP echo and a TCP echo behind port 443.
mkdir -p "$D/www"
head -c 7500 /dev/urandom | base64 -w 76 >"$D/www/page.html" # 10 KiB of text
ip netns exec "$P-inet" python3 -m http.server 80 --bind 203.0.113.5 --directory "$D/www" \
    >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$P-inet" socat UDP4-RECVFROM:7,bind=203.0.113.5,fork EXEC:cat >/dev/null 2>&1 &
pids+=($!)
ip netns exec "$P-inet" socat TCP4-LISTEN:443,bind=203.0.113.5,fork,reuseaddr EXEC:cat \
    >/dev/null 2>&1 &
pids+=($!)

# Boards that report short airtimes, so the pacer runs ten times faster than a real radio.
"$SIM" -dir "$D/boards" -time-factor 0.1 -no-stdin \
    10.73.1.1,full=40,small=6 10.73.1.2,full=40,small=6 10.73.1.3,full=40,small=6 \
    >"$D/sim.out" 2>&1 &
pids+=($!)
for _ in $(seq 1 50); do grep -q ready "$D/sim.out" && break; sleep 0.1; done

start() { # start NODE BOARD ARGS...
    local n=$1 board=$2
    shift 2
    ip netns exec "$P-$n" env LOCALAPPDATA="$D/$n" \
        TALLWYN_EXTRA_PORTS="$D/boards/board$board@1A86:7523" "$BIN" -no-tray -join "$@" \
        >"$D/$n.out" 2>&1 &
    pids+=($!)
    eval "pid_$n=$!"
}
info() { ip netns exec "$P-$1" curl -s -m 5 http://127.0.0.1:47321/info; }
waitlog() { # waitlog NODE TEXT SECONDS
    for _ in $(seq 1 $(($3 * 10))); do grep -qF "$2" "$D/$1.out" && return 0; sleep 0.1; done
    return 1
}

start a 1 -share
start b 2 -use-internet -use-internet-route
start c 3
check "A shares" waitlog a "LoRa network: sharing this PC's internet as gateway 10.73.1.1 (proxy 10.73.1.1:3128)" 20
# B waits for A's first beacon, about 5 s after A joined.
check "B uses A by route" waitlog b "LoRa network: using shared internet via 10.73.1.1 (default route)" 60
check "C joined" waitlog c "LoRa network: joined as 10.73.1.3" 20

a_info=$(info a)
b_info=$(info b)
check "A status: sharing" grep -q '"sharing":true' <<<"$a_info"
check "B status: route mode through A" grep -q '"gateway":"10.73.1.1","using_gateway":true,"use_mode":"route"' <<<"$b_info"
check "B routes by default through the adapter" \
    grep -q "default via 10.73.1.1 dev Tallwyn-LoRa metric 1" <<<"$(ip -n "$P-b" route)"

fetch() { # fetch NODE OUT CURL-ARGS...
    local n=$1 out=$2
    shift 2
    ip netns exec "$P-$n" curl -s -m 120 -o "$out" -w "%{http_code}" "$@"
}
t0=$(date +%s.%N)
code=$(fetch b "$D/b.html" http://203.0.113.5/page.html)
t1=$(date +%s.%N)
check "B fetches a page by route (HTTP $code)" cmp -s "$D/b.html" "$D/www/page.html"
echo "page by route: $(awk "BEGIN{printf \"%.1f\", $t1 - $t0}") s"

udp=$(echo "hello over the radio" | ip netns exec "$P-b" socat -t 30 - UDP4:203.0.113.5:7)
check "B exchanges UDP with the internet host" test "$udp" = "hello over the radio"

code=$(fetch c "$D/c.html" -x http://10.73.1.1:3128 http://203.0.113.5/page.html)
check "C fetches a page through A's proxy (HTTP $code)" cmp -s "$D/c.html" "$D/www/page.html"

tunnel=$(ip netns exec "$P-c" python3 - <<'PY'
import socket
s = socket.create_connection(("10.73.1.1", 3128), timeout=60)
s.sendall(b"CONNECT 203.0.113.5:443 HTTP/1.1\r\nHost: 203.0.113.5:443\r\n\r\nearly bytes|")
buf = b""
while b"later bytes" not in buf:
    if b"\r\n\r\n" in buf and b"later" not in buf and buf.count(b"|") == 1:
        s.sendall(b"later bytes")
    d = s.recv(4096)
    if not d:
        break
    buf += d
print(buf.split(b"\r\n", 1)[0].decode(), buf.split(b"\r\n\r\n", 1)[-1].decode())
PY
)
check "C tunnels through A's proxy with CONNECT ($tunnel)" \
    test "$tunnel" = "HTTP/1.1 200 Connection established early bytes|later bytes"

code=$(ip netns exec "$P-c" curl -s -m 30 -o /dev/null -w "%{http_code}" -x http://10.73.1.1:3128 \
    http://192.168.1.1/)
check "A's proxy refuses a private destination (HTTP $code)" test "$code" = 403

a_info=$(info a)
check "A status counts flows" grep -qE '"share_flows":[1-9]' <<<"$a_info"

kill -TERM "$pid_b"
check "B stops using the gateway on leaving" waitlog b "LoRa network: stopped using shared internet via 10.73.1.1" 15
check "B exits" waitlog b "exiting" 15
kill -TERM "$pid_a"
check "A's gateway closes on leaving" waitlog a "gateway: closed (" 15
check "A stops sharing on leaving" waitlog a "LoRa network: stopped sharing internet" 15

if ((failures)); then
    for n in a b c; do echo "--- log of $n"; cat "$D/$n.out"; done
    echo "sharing e2e: $failures checks failed"
    exit 1
fi
echo "sharing e2e: all checks passed"
