#!/usr/bin/env python3
"""LoRa link goodput benchmark: whole helper processes over simulated boards at radio pace.

Three nodes, each `tallwyn-link -no-tray -join` in a network namespace of its own, talk
through `tallwyn-boardsim` (time factor 1 by default, airtimes 400/60 ms):
  A  10.73.1.1  -share, with an "internet" namespace (203.0.113.5, a web page) behind it
  B  10.73.1.2  -use-internet -use-internet-route
  C  10.73.1.3  plain join
Rows, at each share of frames lost on the air (--loss):
  link:  ping B->C idle; a bulk TCP transfer B->C with pings B->C beside it
  fetch: B fetches the page by route, C through A's web proxy (curl -x A:3128)
  parallel (opt-in, --parallel N): C fetches N pages at once through A's web proxy
Every figure is printed beside its airtime model and its target; nothing is judged.
The pacer drops of each node (shaped_drops of /info) are split into full-queue and stale
drops by replaying the pacer's queue rules over what entered it (an AF_PACKET capture of
outgoing packets on each node's adapter) and what reached the air (the simulator's
timestamped air log). Needs root. Build first (linux-release, or linux-debug, which the
bench takes when there is no release build):
  cmake --preset linux-release && cmake --build --preset linux-release \\
      --target tallwyn-link tallwyn-boardsim
"""
import argparse
import collections
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
IFACE = "Tallwyn-LoRa"
INET = "203.0.113.5"
NODES = {"a": ("10.73.1.1", 1), "b": ("10.73.1.2", 2), "c": ("10.73.1.3", 3)}
BULK_PORT = 5001
QUEUE_LIMIT = 10
MAX_AGE = 3.0
SO_TIMESTAMPNS = 35  # Linux; the socket module does not name it


# --- The airtime model: the pacer's own cost rule and the simulator's airtime --------------

def airtime(n, full, small):
    return (small + max(n - 24, 0) * (full - small) / 223) / 1000


def cost(n, full, small):
    return airtime(n, full, small) + small / 1000 + 0.060


# --- Packets ----------------------------------------------------------------------------

def ip_hdr(p):
    return (p[0] & 15) * 4


def interactive(p):
    """The pacer's class rule: True for interactive, False for bulk."""
    if len(p) < 20:
        return True
    h = ip_hdr(p)
    proto = p[9]
    if proto == 1:
        return True
    if proto == 6:
        if len(p) < h + 20:
            return True
        if p[h + 13] & 0x07:
            return True
        return len(p) - h - (p[h + 12] >> 4) * 4 <= 64
    if proto == 17:
        if len(p) < h + 4:
            return False
        sp, dp = struct.unpack(">HH", p[h:h + 4])
        return sp == 53 or dp == 53
    return False


def key(p):
    """Identity of a packet that survives the MSS clamp (which rewrites options and checksum)."""
    h = ip_hdr(p)
    t = p[h:]
    if p[9] == 6:
        t = t[:16]
    elif p[9] == 17:
        t = t[:6]
    elif p[9] == 1:
        t = t[:2] + t[4:8]
    else:
        t = t[:8]
    return (len(p), p[:10], p[12:20], t)


def tcp_payload(p):
    if len(p) < 40 or p[9] != 6:
        return 0
    h = ip_hdr(p)
    return len(p) - h - (p[h + 12] >> 4) * 4


def paced(p, route_mode):
    """Whether an outgoing packet of the adapter reaches the pacer (the outbound rules)."""
    if len(p) < 20 or p[0] >> 4 != 4 or len(p) > 247 and p[9] != 6:
        return False
    dst = p[16:20]
    if dst[0] == 10 and dst[1] == 73:
        return dst[2:] not in (b"\xff\xff", b"\x00\x00") and p[12:16] != dst
    if not route_mode or dst[0] in (0, 127) or dst[0] >= 224:
        return False
    return True


# --- Helper modes that run inside a namespace --------------------------------------------

def mode_capture(iface, out, seconds):
    """Writes 'time hex' per outgoing packet of iface, with the kernel's timestamps."""
    s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))
    s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    deadline = time.monotonic() + 60
    while True:
        try:
            s.bind((iface, 0))
            break
        except OSError:
            if time.monotonic() > deadline:
                raise SystemExit(f"capture: no interface {iface}")
            time.sleep(0.1)
    end = time.monotonic() + seconds
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with open(out, "w") as f:
        print("capturing", flush=True)
        while time.monotonic() < end:
            data, anc, _, addr = s.recvmsg(65535, 256)
            if addr[2] != socket.PACKET_OUTGOING:
                continue
            t = time.time()
            for level, typ, val in anc:
                if level == socket.SOL_SOCKET and typ == SO_TIMESTAMPNS and len(val) >= 16:
                    sec, nsec = struct.unpack("qq", val[:16])
                    t = sec + nsec / 1e9
            f.write(f"{t:.6f} {data.hex()}\n")
            f.flush()


def mode_sink(addr, port, nbytes):
    ls = socket.create_server((addr, port))
    ls.settimeout(60)
    c, _ = ls.accept()
    t_accept = time.time()
    c.settimeout(300)
    got, t_first = 0, None
    while got < nbytes:
        d = c.recv(65536)
        if not d:
            break
        if t_first is None:
            t_first = time.time()
        got += len(d)
    t_last = time.time()
    c.close()
    print(json.dumps({"accept": t_accept, "first": t_first, "last": t_last, "bytes": got}))


def mode_source(addr, port, nbytes):
    t0 = time.time()
    s = socket.create_connection((addr, port), timeout=60)
    t_conn = time.time()
    s.settimeout(300)
    s.sendall(b"x" * nbytes)
    s.shutdown(socket.SHUT_WR)
    while s.recv(4096):
        pass
    print(json.dumps({"start": t0, "connected": t_conn, "end": time.time()}))


# --- The bench ---------------------------------------------------------------------------

def pct(xs, q):
    xs = sorted(xs)
    if not xs:
        return float("nan")
    i = min(len(xs) - 1, max(0, int(round(q / 100 * len(xs) + 0.5)) - 1))
    return xs[i]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Bench:
    def __init__(self, args):
        self.a = args
        self.dir = tempfile.mkdtemp(prefix="tallwyn-goodput-")
        self.prefix = f"goodput{os.getpid()}"
        self.procs = []  # (name, Popen)
        self.namespaces = []
        self.rows = []
        self.legs = []  # (loss, from, to, round trip by sequence number) of pings under load
        self.full, self.small = args.full_ms, args.small_ms

    def ns(self, n):
        return f"{self.prefix}-{n}"

    def sh(self, *cmd, check=True):
        return subprocess.run(cmd, check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def spawn(self, name, cmd, ns=None, env=None, out=None):
        if ns:
            cmd = ["ip", "netns", "exec", self.ns(ns)] + cmd
        f = open(out or os.path.join(self.dir, name + ".out"), "w")
        p = subprocess.Popen(cmd, stdout=f, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                             env=dict(os.environ, **(env or {})))
        self.procs.append((name, p))
        return p

    def stop(self, p, sig=signal.SIGTERM, wait=15):
        if p.poll() is None:
            p.send_signal(sig)
            try:
                p.wait(wait)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def cleanup(self):
        for _, p in reversed(self.procs):
            self.stop(p, wait=10)
        for n in self.namespaces:
            self.sh("ip", "netns", "del", n, check=False)
        if self.a.keep:
            print(f"kept {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def wait_for(self, path, text, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                with open(path) as f:
                    if text in f.read():
                        return True
            except OSError:
                pass
            time.sleep(0.1)
        return False

    def in_ns(self, n, cmd, timeout):
        return subprocess.run(["ip", "netns", "exec", self.ns(n)] + cmd, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)

    # Set-up ------------------------------------------------------------------------------

    def setup(self):
        for n in ("a", "b", "c", "inet"):
            self.sh("ip", "netns", "add", self.ns(n))
            self.namespaces.append(self.ns(n))
            self.sh("ip", "-n", self.ns(n), "link", "set", "lo", "up")
        va, vi = f"{self.prefix}a", f"{self.prefix}i"
        self.sh("ip", "link", "add", va, "type", "veth", "peer", "name", vi)
        self.sh("ip", "link", "set", va, "netns", self.ns("a"))
        self.sh("ip", "link", "set", vi, "netns", self.ns("inet"))
        self.sh("ip", "-n", self.ns("a"), "addr", "add", "198.51.100.1/24", "dev", va)
        self.sh("ip", "-n", self.ns("a"), "link", "set", va, "up")
        self.sh("ip", "-n", self.ns("a"), "route", "add", "default", "via", "198.51.100.2")
        self.sh("ip", "-n", self.ns("inet"), "addr", "add", "198.51.100.2/24", "dev", vi)
        self.sh("ip", "-n", self.ns("inet"), "addr", "add", INET + "/24", "dev", vi)
        self.sh("ip", "-n", self.ns("inet"), "link", "set", vi, "up")

        www = os.path.join(self.dir, "www")
        os.makedirs(www)
        self.page = os.path.join(www, "page.html")
        with open(self.page, "w") as f:
            f.write(os.urandom(self.a.page_kib * 1024).hex()[: self.a.page_kib * 1024])
        self.spawn("www", [sys.executable, "-m", "http.server", "80", "--bind", INET,
                           "--directory", www], ns="inet")

        self.airlog = os.path.join(self.dir, "air.log")
        self.control = os.path.join(self.dir, "sim.sock")
        boards = [f"{ip},full={self.full},small={self.small}" for ip, _ in NODES.values()]
        self.spawn("sim", [self.a.boardsim, "-dir", os.path.join(self.dir, "boards"),
                           "-time-factor", str(self.a.time_factor), "-no-stdin",
                           "-control", self.control, "-air-log", self.airlog,
                           "-air-log-times", "-v"] + boards)
        if not self.wait_for(os.path.join(self.dir, "sim.out"), "ready", 10):
            raise SystemExit("boardsim did not start")

        args = {"a": ["-share"], "b": ["-use-internet", "-use-internet-route"], "c": []}
        self.helpers = {}
        for n, (ip, k) in NODES.items():
            env = {"LOCALAPPDATA": os.path.join(self.dir, n),
                   "TALLWYN_EXTRA_PORTS": os.path.join(self.dir, "boards", f"board{k}") + "@1A86:7523"}
            self.helpers[n] = self.spawn(n, [self.a.helper, "-no-tray", "-join"] + args[n], ns=n, env=env)
        checks = [("a", "sharing this PC's internet as gateway", 30),
                  ("c", "joined as 10.73.1.3", 30),
                  ("b", "using shared internet via 10.73.1.1 (default route)", 90)]
        for n, text, s in checks:
            if not self.wait_for(os.path.join(self.dir, n + ".out"), text, s):
                with open(os.path.join(self.dir, n + ".out")) as f:
                    sys.stderr.write(f.read())
                raise SystemExit(f"node {n} did not get to: {text}")
        self.captures = {}
        for n in NODES:
            out = os.path.join(self.dir, f"cap-{n}.txt")
            self.captures[n] = out
            self.spawn(f"cap-{n}", [sys.executable, os.path.realpath(__file__), "--capture",
                                    IFACE, out, "7200"], ns=n, out=out + ".log")
        for n in NODES:
            if not self.wait_for(self.captures[n] + ".log", "capturing", 20):
                raise SystemExit(f"capture on node {n} did not start")

    # Observation ---------------------------------------------------------------------------

    def sim(self, line):
        s = socket.socket(socket.AF_UNIX)
        s.settimeout(5)
        s.connect(self.control)
        s.sendall((line + "\n").encode())
        buf = b""
        while not buf.endswith(b"\n"):
            d = s.recv(4096)
            if not d:
                break
            buf += d
        s.close()
        return buf.decode().strip()

    def snapshot(self):
        snap = {}
        for n, (_, k) in NODES.items():
            r = self.in_ns(n, ["curl", "-s", "-m", "5", "http://127.0.0.1:47321/info"], 10)
            net = json.loads(r.stdout)["net"] if r.returncode == 0 else {}
            st = dict(kv.split("=") for kv in self.sim(f"stats {k}").split()[1:] if "=" in kv)
            snap[n] = {"shaped": net.get("shaped_drops", 0), "undelivered": int(st.get("dropped", 0)),
                       "busy": int(st.get("busy", 0))}
        return snap

    def row(self, name, loss, figure, model, ratio, target):
        self.rows.append({"name": name, "loss": loss, "figure": figure, "model": model,
                          "ratio": ratio, "target": target})

    def settle(self):
        # Lets every queue empty (sent or stale) so each row's drops belong to that row.
        time.sleep(MAX_AGE + 1.5)

    def measured(self, name, loss, body):
        self.settle()
        before = self.snapshot()
        first = len(self.rows)
        t0 = time.time()
        body()
        self.settle()
        t1 = time.time()
        after = self.snapshot()
        r = self.rows[first]
        r["t0"], r["t1"] = t0, t1
        r["delta"] = {n: {k: after[n][k] - before[n][k] for k in after[n]} for n in NODES}
        for extra in self.rows[first + 1:]:
            extra["same"] = True
        for x in self.rows[first:]:
            print(f"  {x['name']}: {x['figure']}  [{time.strftime('%H:%M:%S')}, load {loadavg()}]",
                  flush=True)

    # Rows ------------------------------------------------------------------------------------

    def ping_rtts(self, out, by_seq=None):
        rtts = []
        sent = rcvd = 0
        for line in out.splitlines():
            if "time=" in line:
                rtts.append(float(line.split("time=")[1].split()[0]) / 1000)
                if by_seq is not None and "icmp_seq=" in line:
                    by_seq[int(line.split("icmp_seq=")[1].split()[0])] = rtts[-1]
            if "packets transmitted" in line:
                parts = line.split(",")
                sent, rcvd = int(parts[0].split()[0]), int(parts[1].split()[0])
        return rtts, sent, rcvd

    def idle_ping(self, loss):
        def body():
            r = self.in_ns("b", ["ping", "-c", str(self.a.pings), "-i", "1", "-W", "5", NODES["c"][0]],
                           self.a.pings + 30)
            rtts, sent, rcvd = self.ping_rtts(r.stdout)
            model = 2 * airtime(84, self.full, self.small)
            p50 = pct(rtts, 50)
            self.row("ping B->C idle (84 B)", loss, f"p50 {p50:.3f} s min {min(rtts, default=0):.3f} ({rcvd}/{sent})",
                     f"{model:.3f} s", f"{p50 / model:.2f}x", "within 10 % of model")
        self.measured("idle ping", loss, body)

    def bulk(self, loss, with_pings):
        def body():
            nbytes = self.a.bulk_kib * 1024
            sink = subprocess.Popen(["ip", "netns", "exec", self.ns("c"), sys.executable,
                                     os.path.realpath(__file__), "--sink", NODES["c"][0], str(BULK_PORT),
                                     str(nbytes)], stdout=subprocess.PIPE, text=True)
            self.procs.append(("sink", sink))
            time.sleep(0.5)
            source = subprocess.Popen(["ip", "netns", "exec", self.ns("b"), sys.executable,
                                       os.path.realpath(__file__), "--source", NODES["c"][0],
                                       str(BULK_PORT), str(nbytes)], stdout=subprocess.PIPE, text=True)
            self.procs.append(("source", source))
            ping = None
            if with_pings:
                time.sleep(2)
                ping = subprocess.Popen(["ip", "netns", "exec", self.ns("b"), "ping", "-i", "1", "-W", "10",
                                         NODES["c"][0]], stdout=subprocess.PIPE, text=True)
                self.procs.append(("ping", ping))
            try:
                src_out, _ = source.communicate(timeout=600)
                sink_out, _ = sink.communicate(timeout=30)
            finally:
                self.stop(source, signal.SIGKILL)
                self.stop(sink, signal.SIGKILL)
                if ping:
                    self.stop(ping, signal.SIGINT)
            src, snk = json.loads(src_out), json.loads(sink_out)
            dur = snk["last"] - src["start"]
            seg = self.max_payload("b", src["start"], snk["last"]) or 178
            frame = 40 + (190 - seg) + seg  # options take what the MSS leaves out of the payload
            model = seg / cost(frame, self.full, self.small)
            gp = snk["bytes"] / dur
            fig = f"{gp:.0f} B/s ({snk['bytes']} B in {dur:.1f} s)"
            if not with_pings:
                self.row(f"bulk {self.a.bulk_kib} KiB B->C goodput", loss, fig,
                         f"{model:.0f} B/s ({seg} B per {frame} B frame)", f"{gp / model * 100:.0f} %",
                         ">= 95 % of model")
                return
            by_seq = {}
            rtts, sent, rcvd = self.ping_rtts(ping.communicate()[0], by_seq)
            self.legs.append((loss, src["start"], snk["last"] + 10, by_seq))
            self.row(f"bulk {self.a.bulk_kib} KiB B->C, pings beside", loss, fig,
                     f"{model:.0f} B/s less the pings' airtime", f"{gp / model * 100:.0f} %", "-")
            self.row("ping B->C during that bulk", loss,
                     f"p50 {pct(rtts, 50):.2f} s p95 {pct(rtts, 95):.2f} s max {max(rtts, default=0):.2f} ({rcvd}/{sent})",
                     "-", "-", "p50 <= 1.0 s, p95 <= 1.5 s")
        self.measured("bulk", loss, body)

    def max_payload(self, n, t0, t1):
        best = 0
        for t, p in self.read_capture(n):
            if t0 <= t <= t1:
                best = max(best, tcp_payload(p))
        return best

    def fetch(self, loss, mode, rep):
        def body():
            n, args = ("b", []) if mode == "route" else ("c", ["-x", "http://10.73.1.1:3128"])
            # --route-pages: B fetches that many pages at once by route (one gateway flow each).
            at_once = self.a.route_pages if mode == "route" else 1
            outs = [os.path.join(self.dir, f"fetch-{n}{i or ''}.html") for i in range(at_once)]
            t0 = time.time()
            curls = [subprocess.Popen(["ip", "netns", "exec", self.ns(n), "curl", "-s", "-m", "300", "-o", out, "-w",
                                       "%{http_code} %{time_total} %{size_request} %{size_header} %{size_download}"]
                                      + args + [f"http://{INET}/page.html"], stdout=subprocess.PIPE, text=True)
                     for out in outs]
            results = [c.communicate(timeout=330)[0] for c in curls]
            t1 = time.time()
            r = subprocess.CompletedProcess([], max(c.returncode for c in curls), max(results, key=len), "")
            page = open(self.page, "rb").read()
            done = [x.split() for x in results]
            ok = all(len(parts) == 5 and parts[0] == "200" and open(out, "rb").read() == page
                     for parts, out in zip(done, outs))
            parts = done[0]
            wall = max(float(x[1]) for x in done) if ok else t1 - t0
            # The model: handshake, request, then the answer's segments one pacer cost apart.
            ts = 0 if mode == "route" else 12  # lwIP does not use timestamps; Linux peers do
            seg = 190 - ts
            req = int(parts[2]) if ok else 80
            answer = (int(parts[3]) + int(parts[4])) if ok else self.a.page_kib * 1024 + 180
            synack = 44 if mode == "route" else 60
            m = (airtime(60, self.full, self.small) + airtime(synack, self.full, self.small)
                 + cost(40 + ts, self.full, self.small) + airtime(40 + ts + req, self.full, self.small))
            full_segs, last = divmod(answer, seg)
            segs = [seg] * full_segs + ([last] if last else [])
            for i, s in enumerate(segs):
                f = 40 + ts + s
                m += airtime(f, self.full, self.small) if i == len(segs) - 1 else cost(f, self.full, self.small)
            # The other pages' answers share the one radio: their segments one pacer cost apart.
            m += (at_once - 1) * sum(cost(40 + ts + s, self.full, self.small) for s in segs)
            who = "B by route" if mode == "route" else "C by A's proxy"
            what = f"{at_once} pages of {self.a.page_kib} KiB at once" if at_once > 1 else f"page {self.a.page_kib} KiB"
            self.row(f"{what}, {who}", loss,
                     f"{wall:.1f} s" + ("" if ok else f" FAILED ({r.stdout.strip() or r.returncode})"),
                     f"{m:.1f} s", f"{wall / m:.2f}x", "<= 1.25x model")
        self.measured("fetch", loss, body)

    def parallel_fetch(self, loss, count):
        """C fetches `count` pages at once through A's proxy, as a browser opens several
        connections: each fetch's wall time, and the last one's against the model of the
        same pages back to back."""
        def body():
            jobs = []
            t0 = time.time()
            for i in range(count):
                out = os.path.join(self.dir, f"parallel-{i}.html")
                cmd = ["ip", "netns", "exec", self.ns("c"), "curl", "-s", "-m", "600", "-o", out, "-w",
                       "%{http_code} %{time_total} %{size_request} %{size_header} %{size_download}",
                       "-x", "http://10.73.1.1:3128", f"http://{INET}/page.html?{i}"]
                p = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.procs.append((f"parallel-{i}", p))
                jobs.append((out, p))
            page = open(self.page, "rb").read()
            results = []
            for out, p in jobs:
                try:
                    so, _ = p.communicate(timeout=660)
                except subprocess.TimeoutExpired:
                    self.stop(p, signal.SIGKILL)
                    so = ""
                parts = so.split()
                ok = (len(parts) == 5 and parts[0] == "200" and os.path.exists(out)
                      and open(out, "rb").read() == page)
                results.append((ok, parts, time.time() - t0, so.strip() or p.returncode))
            models = []
            for ok, parts, _, _ in results:
                req = int(parts[2]) if ok else 90
                answer = (int(parts[3]) + int(parts[4])) if ok else self.a.page_kib * 1024 + 180
                models.append(proxy_page_model(req, answer, self.full, self.small))
            m = sum(models)
            total = max(r[2] for r in results)
            walls = [float(parts[1]) if ok else t for ok, parts, t, _ in results]
            failed = sum(1 for r in results if not r[0])
            self.row(f"{count} pages {self.a.page_kib} KiB at once, C by A's proxy", loss,
                     f"all done in {total:.1f} s" + (f" ({failed} FAILED)" if failed else ""),
                     f"{m:.1f} s back to back", f"{total / m:.2f}x", "<= 1.25x model")
            for i, ((ok, _, _, why), wall) in enumerate(zip(results, walls)):
                self.row(f"  fetch {i + 1} of {count}", loss,
                         f"{wall:.1f} s" + ("" if ok else f" FAILED ({why})"),
                         f"{models[i]:.1f} s alone", f"{wall / models[i]:.2f}x", "-")
        self.measured(f"{count} fetches at once", loss, body)

    # Drop split ---------------------------------------------------------------------------------

    def read_capture(self, n):
        pkts = []
        with open(self.captures[n]) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 2:
                    pkts.append((float(parts[0]), bytes.fromhex(parts[1])))
        return pkts

    def ping_legs(self):
        """Where the round trips of the pings under load went, from the captures and the air log."""
        def icmp(p):
            h = ip_hdr(p)
            return p[h], struct.unpack(">H", p[h + 6:h + 8])[0]
        air = []
        with open(self.airlog) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3 and parts[2][18:20] == "01":
                    air.append((float(parts[0]), int(parts[1]), bytes.fromhex(parts[2])))
        capb = [(t, p) for t, p in self.read_capture("b") if p[9] == 1]
        capc = [(t, p) for t, p in self.read_capture("c") if p[9] == 1]
        out = []
        for loss, t0, t1, by_seq in self.legs:
            first = lambda evs, typ: {icmp(p)[1]: t for t, p in reversed(evs) if t0 <= t <= t1 and icmp(p)[0] == typ}
            pb, pc = first(capb, 8), first(capc, 0)
            ab = {icmp(p)[1]: t for t, b, p in reversed(air) if b == 2 and t0 <= t <= t1 and icmp(p)[0] == 8}
            ac = {icmp(p)[1]: t for t, b, p in reversed(air) if b == 3 and t0 <= t <= t1 and icmp(p)[0] == 0}
            legs = [[], [], [], []]
            for seq, rtt in by_seq.items():
                if all(seq in d for d in (pb, pc, ab, ac)):
                    legs[0].append(ab[seq] - pb[seq])
                    legs[1].append(pc[seq] - ab[seq])
                    legs[2].append(ac[seq] - pc[seq])
                    legs[3].append(rtt - (ac[seq] - pb[seq]))
            out.append((loss, len(legs[0]), [(pct(x, 50), pct(x, 95)) for x in legs]))
        return out

    def channel(self):
        """Every frame on the air: (reached the board, board, packet, on air from, to), the air
        log's lines paired in order with the simulator's verbose channel times; and the busy
        notices per board. None when the two do not pair up."""
        air = []
        with open(self.airlog) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 3:
                    air.append((float(parts[0]), int(parts[1]), bytes.fromhex(parts[2])))
        slots, busy = [], collections.defaultdict(list)
        with open(os.path.join(self.dir, "sim.out")) as f:
            for line in f:
                w = line.replace(",", "").split()
                if len(w) == 10 and w[0] == "boardsim:" and w[3:5] == ["on", "air"]:
                    slots.append((int(w[2]), float(w[5]), float(w[7]), int(w[8])))
                elif len(w) == 9 and w[0] == "boardsim:" and w[3:5] == ["busy", "notice"]:
                    busy[int(w[2])].append(float(w[6]))
        if len(slots) != len(air) or any(b != a[1] or n != len(a[2]) for a, (b, _, _, n) in zip(air, slots)):
            return None, busy
        return [a + (s[1], s[2]) for a, s in zip(air, slots)], busy

    def ping_split(self):
        """The pings under load leg by leg, with the channel's own times, and what each echo
        reply waited behind on the channel."""
        frames, _ = self.channel()
        if frames is None:
            return None
        def icmp(p):
            h = ip_hdr(p)
            return (p[h], struct.unpack(">H", p[h + 6:h + 8])[0]) if p[9] == 1 else (None, None)
        capb = [(t, p) for t, p in self.read_capture("b") if p[9] == 1]
        capc = [(t, p) for t, p in self.read_capture("c") if p[9] == 1]
        out = []
        for loss, t0, t1, by_seq in self.legs:
            inside = [(i, f) for i, f in enumerate(frames) if t0 <= f[0] <= t1]
            pb = {icmp(p)[1]: t for t, p in reversed(capb) if t0 <= t <= t1 and icmp(p)[0] == 8}
            pc = {icmp(p)[1]: t for t, p in reversed(capc) if t0 <= t <= t1 and icmp(p)[0] == 0}
            req = {icmp(f[2])[1]: f for _, f in reversed(inside) if f[1] == 2 and icmp(f[2])[0] == 8}
            rep = {icmp(f[2])[1]: (i, f) for i, f in reversed(inside) if f[1] == 3 and icmp(f[2])[0] == 0}
            legs = [[] for _ in range(8)]
            behind = collections.Counter()
            for seq, rtt in by_seq.items():
                if not all(seq in d for d in (pb, pc, req, rep)):
                    continue
                q = req[seq]
                i, r = rep[seq]
                for k, x in enumerate((q[0] - pb[seq], q[3] - q[0], q[4] - q[3], pc[seq] - q[4],
                                       r[0] - pc[seq], r[3] - r[0], r[4] - r[3], rtt - (r[4] - pb[seq]))):
                    legs[k].append(x)
                # The air the reply waited for, by whose frames held the channel.
                for f in frames[:i]:
                    if f[4] > r[0]:
                        who = ("B bulk" if not interactive(f[2]) else "B other") if f[1] == 2 else \
                              ("C own" if f[1] == 3 else "other")
                        behind[who] += f[4] - max(f[3], r[0])
            n = len(legs[0])
            out.append((loss, n, [(pct(x, 50), pct(x, 95)) for x in legs],
                        {k: v / n for k, v in behind.items()} if n else {}))
        return out

    def channel_use(self):
        """Per measured row: the share of time the channel carried each board's frames, the
        frames' mean wait for the channel, and each node's pacer factor replayed from the busy
        notices and the frames it sent (mean over its frames and highest)."""
        frames, busy = self.channel()
        if frames is None:
            return None
        factor = {}
        for _, k in NODES.values():
            f, last, evs = 1000, None, []
            notices = sorted(busy.get(k, []))
            j = 0
            for fr in frames:
                if fr[1] != k or fr[2][16:20] == b"\x0a\x49\xff\xff":
                    continue
                while j < len(notices) and notices[j] <= fr[0]:
                    f, last = min(f * 3 // 2, 4000), notices[j]
                    j += 1
                if last is None or fr[0] - last > 5:
                    f = max(f * 95 // 100, 1000)
                evs.append((fr[0], f))
            factor[k] = evs
        out = []
        for r in self.rows:
            if "t0" not in r:
                continue
            inside = [f for f in frames if r["t0"] <= f[0] <= r["t1"]]
            if not inside:
                continue
            span = max(f[4] for f in inside) - min(f[3] for f in inside)
            use = collections.Counter()
            for f in inside:
                use[f[1]] += f[4] - f[3]
            wait = sum(f[3] - f[0] for f in inside) / len(inside)
            fac = {}
            for n, (_, k) in NODES.items():
                fs = [x for t, x in factor[k] if r["t0"] <= t <= r["t1"]]
                if fs:
                    fac[n] = (sum(fs) / len(fs), max(fs))
            out.append((r["name"], r["loss"], span, {n: use[k] / span for n, (_, k) in NODES.items()},
                        sum(use.values()) / span, wait, fac))
        return out

    def split_drops(self):
        """Replays each node's pacer queue: pushes from its adapter capture, takes from the air log."""
        pops = collections.defaultdict(list)
        with open(self.airlog) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 3:
                    continue
                p = bytes.fromhex(parts[2])
                # Beacons go to the board directly, not through the pacer.
                if p[16:20] == b"\x0a\x49\xff\xff":
                    continue
                pops[int(parts[1])].append((float(parts[0]), p))
        result = {}
        for n, (_, k) in NODES.items():
            route = n == "b"
            pushes = [(t, p) for t, p in self.read_capture(n) if paced(p, route)]
            result[n] = replay(pushes, pops[k])
        return result


def replay(pushes, pops):
    """Events of one pacer: 'full' and 'stale' drop times, 'untracked' takes (frames that did
    not enter through the adapter: the gateway's), and 'odd' stale calls younger than 3 s."""
    hi, lo = collections.deque(), collections.deque()
    ev = {"full": [], "stale": [], "untracked": [], "odd": 0}
    i = 0

    def push(t, p):
        e = (t, key(p))
        inter = interactive(p)
        if len(hi) + len(lo) >= QUEUE_LIMIT:
            ev["full"].append(t)
            if not inter:
                return
            (lo if lo else hi).popleft()
        (hi if inter else lo).append(e)

    for t, p in pops:
        while i < len(pushes) and pushes[i][0] <= t:
            push(*pushes[i])
            i += 1
        k = key(p)
        found = [q for q in (hi, lo) if any(e[1] == k for e in q)]
        if not found:
            # The capture may stamp a packet a little after the board logged it.
            j = i
            while j < len(pushes) and pushes[j][0] <= t + 0.5 and key(pushes[j][1]) != k:
                j += 1
            if j < len(pushes) and pushes[j][0] <= t + 0.5:
                while i <= j:
                    push(*pushes[i])
                    i += 1
                found = [q for q in (hi, lo) if any(e[1] == k for e in q)]
        if not found:
            ev["untracked"].append(t)
            continue
        # Whatever the pacer would have taken before this frame was thrown away as stale;
        # a frame too young for that was queued after the real take (the log is later).
        inq = found[0]
        idx = next(j for j, e in enumerate(inq) if e[1] == k)
        ahead = (list(hi) if inq is lo else []) + list(inq)[:idx]
        gone = {id(inq[idx])}
        for e in ahead:
            if t - e[0] >= MAX_AGE - 0.3:
                ev["stale"].append(t)
                gone.add(id(e))
            else:
                ev["odd"] += 1
        for q in (hi, lo):
            keep = [e for e in q if id(e) not in gone]
            q.clear()
            q.extend(keep)
    while i < len(pushes):
        push(*pushes[i])
        i += 1
    return ev


def proxy_page_model(req, answer, full, small):
    """One page through A's proxy alone: handshake, request, then the answer's segments
    (178 bytes: Linux peers use timestamps) one pacer cost apart."""
    ts = 12
    seg = 190 - ts
    m = (airtime(60, full, small) + airtime(60, full, small) + cost(40 + ts, full, small)
         + airtime(40 + ts + req, full, small))
    full_segs, last = divmod(answer, seg)
    segs = [seg] * full_segs + ([last] if last else [])
    for i, s in enumerate(segs):
        f = 40 + ts + s
        m += airtime(f, full, small) if i == len(segs) - 1 else cost(f, full, small)
    return m


def built(path):
    """The release build's program, else the debug build's: at radio pace both measure the same."""
    for preset in ("linux-release", "linux-debug"):
        p = os.path.join(REPO, "build", preset, path)
        if os.access(p, os.X_OK):
            return p
    return os.path.join(REPO, "build/linux-release", path)


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--capture":
        return mode_capture(sys.argv[2], sys.argv[3], float(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "--sink":
        return mode_sink(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    if len(sys.argv) > 1 and sys.argv[1] == "--source":
        return mode_source(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--helper", default=built("app/tallwyn-link"))
    ap.add_argument("--boardsim", default=built("tools/boardsim/tallwyn-boardsim"))
    ap.add_argument("--rows", default="link,fetch", help="link, fetch or both (default); parallel with --parallel N")
    ap.add_argument("--loss", default="0,0.05", help="shares of frames lost on the air (default 0,0.05)")
    ap.add_argument("--fetch", default="route,proxy", help="route, proxy or both (default)")
    ap.add_argument("--reps", type=int, default=2, help="page fetches per way and loss (default 2)")
    ap.add_argument("--bulk-kib", type=int, default=20)
    ap.add_argument("--page-kib", type=int, default=10)
    ap.add_argument("--route-pages", type=int, default=1, help="pages B fetches at once by route (default 1)")
    ap.add_argument("--pings", type=int, default=10, help="idle pings (default 10)")
    ap.add_argument("--time-factor", type=float, default=1.0)
    ap.add_argument("--full-ms", type=int, default=400)
    ap.add_argument("--small-ms", type=int, default=60)
    ap.add_argument("--keep", action="store_true", help="keep the work folder (logs, captures, air log)")
    ap.add_argument("--parallel", type=int, default=0,
                    help="also a row of N pages fetched at once by C through A's proxy, once per rep "
                         "(default 0: no such row); --rows parallel runs that row alone")
    a = ap.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("needs root (network namespaces, TUN devices)")
    for tool in (a.helper, a.boardsim):
        if not os.access(tool, os.X_OK):
            raise SystemExit(f"no {tool}: build it first (see --help)")
    for tool in ("ip", "curl", "ping"):
        if not shutil.which(tool):
            raise SystemExit(f"needs {tool} (Debian: iproute2, curl, iputils-ping)")
    if a.time_factor != 1.0:
        print("note: the model figures assume time factor 1")

    rows = a.rows.split(",")
    losses = [float(x) for x in a.loss.split(",")]
    b = Bench(a)
    t_start = time.time()
    print(f"link_goodput: airtimes {a.full_ms}/{a.small_ms} ms, time factor {a.time_factor}, "
          f"load {loadavg()}, helper {a.helper}", flush=True)
    try:
        b.setup()
        for loss in losses:
            print(f"loss {loss:.0%}: {b.sim(f'loss {loss}')}", flush=True)
            if "link" in rows:
                b.idle_ping(loss)
                b.bulk(loss, False)
                b.bulk(loss, True)
            for rep in range(a.reps):
                if "fetch" in rows:
                    for mode in a.fetch.split(","):
                        b.fetch(loss, mode, rep)
                if a.parallel > 0 and ("fetch" in rows or "parallel" in rows):
                    b.parallel_fetch(loss, a.parallel)
        split = b.split_drops()
        report(b, split)
        legs = b.ping_legs()
        if legs:
            print()
            print("Pings under load, where the round trip goes (p50/p95 in s): waiting in B's pacer;")
            print("B's board to C's adapter (channel wait, airtime, delivery); waiting in C's pacer;")
            print(f"C's board back to ping (channel wait, airtime, delivery). Airtime of one frame "
                  f"{airtime(84, a.full_ms, a.small_ms):.3f} s.")
            for loss, n, l in legs:
                print(f"  loss {loss:4.0%} ({n} pings): " + "  ".join(f"{x:.2f}/{y:.2f}" for x, y in l))
        split2 = b.ping_split()
        if split2:
            print()
            print("The same pings with the simulator's channel times (p50/p95 in s): B's pacer; request")
            print("waiting for the channel; on the air; C's delivery and turn-round; C's pacer; reply")
            print("waiting for the channel; on the air; delivery to ping. Then the mean air per ping that")
            print("the reply waited for, by whose frames held the channel.")
            for loss, n, l, behind in split2:
                print(f"  loss {loss:4.0%} ({n} pings): " + "  ".join(f"{x:.2f}/{y:.2f}" for x, y in l))
                print("    reply waited behind: " + ", ".join(f"{k} {v:.2f} s" for k, v in sorted(behind.items())))
        use = b.channel_use()
        if use:
            print()
            print("The channel per row: share of the time it carried each board's frames (from the first")
            print("frame's start to the last one's end), in all, the frames' mean wait for it, and each")
            print("node's pacer factor replayed from its busy notices (mean over its frames / highest).")
            w = max(len(x[0]) for x in use)
            for name, loss, span, by, total, wait, fac in use:
                print(f"  {name:{w}}  {loss:4.0%}  {span:6.1f} s  " + " ".join(f"{n.upper()} {v:.2f}" for n, v in by.items())
                      + f"  all {total:.2f}  wait {wait:.3f} s  factor "
                      + " ".join(f"{n.upper()} {m:.0f}/{x}" for n, (m, x) in fac.items()))
        elif use is None:
            print("(the simulator's channel times do not pair with the air log; no channel figures)")
    finally:
        b.cleanup()
    print(f"took {time.time() - t_start:.0f} s; load {loadavg()}")


def report(b, split):
    print()
    w = max(len(r["name"]) for r in b.rows)
    print(f"{'row':{w}}  loss  {'measured':48}  {'model':32}  {'ratio':6}  target")
    for r in b.rows:
        print(f"{r['name']:{w}}  {r['loss']:4.0%}  {r['figure']:48}  {r['model']:32}  {r['ratio']:6}  {r['target']}")
    print()
    print("Pacer drops per row and node: 'shaped' is the rise of shaped_drops in /info, 'full' and")
    print("'stale' its split as replayed, 'gw' the rest (frames the gateway queued, which no capture")
    print("sees). From the simulator: 'undeliv' frames of the node's board that reached no one (lost")
    print("on the air, no receiver, backlog full) and 'busy' notices it sent.")
    print(f"{'row':{w}}  loss  " + "  ".join(f"{n.upper()}: shaped full stale gw undeliv busy" for n in NODES))
    for r in b.rows:
        if "delta" not in r:
            if r.get("same"):
                print(f"{r['name']:{w}}  {r['loss']:4.0%}  (the period of the row above)")
            continue
        cells = []
        for n in NODES:
            ev = split[n]
            inside = lambda ts: sum(1 for t in ts if r["t0"] <= t <= r["t1"])
            full, stale = inside(ev["full"]), inside(ev["stale"])
            d = r["delta"][n]
            cells.append(f"{d['shaped']:>10} {full:>4} {stale:>5} {d['shaped'] - full - stale:>2} "
                         f"{d['undelivered']:>7} {d['busy']:>4}")
        print(f"{r['name']:{w}}  {r['loss']:4.0%}  " + "  ".join(cells))
    odd = sum(split[n]["odd"] for n in NODES)
    untracked = {n: len(split[n]["untracked"]) for n in NODES}
    print(f"replay: frames on the air that entered the pacer from the gateway: {untracked}; "
          f"frames ahead of a take but too young to be stale (timing doubts): {odd}")


if __name__ == "__main__":
    main()
