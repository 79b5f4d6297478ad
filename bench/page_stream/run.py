#!/usr/bin/env python3
"""Page streaming benchmark: our helper against a peer bridge, side by side.

Sets up, in a network namespace of its own (the helper's ports are fixed):
  - ours: the release `tallwyn-link -no-tray`, with a pty listed as an extra port;
  - peer: `websockify` in front of `socat TCP-LISTEN:...,fork FILE:<pty>,raw,echo=0`;
  - bare: a pty pair alone, the floor both bridges stand on;
then runs the page_stream client, which plays page and device for each and prints
the figures. Build first:
  cmake --preset linux-release && cmake --build --preset linux-release
Usage: bench/page_stream/run.py [--helper PATH] [--client PATH] [--rounds N] [--idle S] ...
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import tty

REPO = os.path.realpath(os.path.join(os.path.dirname(__file__), "..", ".."))
HELPER_PORT = 47321
SOCAT_PORT = 47400
WEBSOCKIFY_PORT = 47401
RELAY_PORT = 47402


def reexec_in_netns():
    if os.environ.get("PAGE_STREAM_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    ns = ["unshare", "--net"] if os.geteuid() == 0 else ["unshare", "--user", "--map-root-user", "--net"]
    env = dict(os.environ, PAGE_STREAM_NETNS="1")
    os.execvpe(ns[0], ns + ["--", sys.executable, os.path.realpath(__file__)] + sys.argv[1:], env)


def wait_port(port, proc, what, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit(f"{what} exited early with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"{what} is not listening on {port}")


def children(pid):
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open(f"/proc/{d}/stat") as f:
                st = f.read()
        except OSError:
            continue
        fields = st[st.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            out.append(int(d))
    return out


def make_pty():
    master, slave = os.openpty()
    tty.setraw(slave)
    return master, slave, os.ttyname(slave)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--helper", default=os.path.join(REPO, "build/linux-release/app/tallwyn-link"))
    ap.add_argument("--client", default=os.path.join(REPO, "build/linux-release/bench/page_stream/page_stream"))
    ap.add_argument("--rounds", default="5")
    ap.add_argument("--mib", default="64")
    ap.add_argument("--rtt", default="2000")
    ap.add_argument("--idle", default="30")
    ap.add_argument("--tests", default="d2p,p2d,rtt", help="which flows to measure")
    ap.add_argument("--perf", metavar="FILE", help="record a perf call-graph profile of the helper into FILE")
    ap.add_argument("--stat", metavar="FILE",
                    help="count the helper's system calls and context switches (perf stat) into FILE")
    ap.add_argument("--no-bare", action="store_true", help="leave out the bare pty column")
    ap.add_argument("--relay", default=os.path.join(REPO, "build/linux-release/bench/page_stream/page_relay"),
                    help="the minimal relay bridge measured beside ours")
    ap.add_argument("--no-relay", action="store_true", help="leave out the minimal relay column")
    args = ap.parse_args()
    for path in (args.helper, args.client):
        if not os.access(path, os.X_OK):
            raise SystemExit(f"{path} is missing: build the linux-release preset first")
    for tool in ("websockify", "socat"):
        if not shutil.which(tool):
            raise SystemExit(f"{tool} is missing: apt-get install {tool}")
    reexec_in_netns()

    work = tempfile.mkdtemp(prefix="page-stream-")
    procs = []
    try:
        ours_m, ours_s, ours_name = make_pty()
        peer_m, peer_s, peer_name = make_pty()
        bare_m, bare_s, _ = make_pty()
        relay_m, relay_s, relay_name = make_pty()

        helper = subprocess.Popen(
            [args.helper, "-no-tray"],
            env=dict(os.environ, LOCALAPPDATA=work, TALLWYN_EXTRA_PORTS=ours_name),
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "helper.err"), "wb"))
        procs.append(helper)
        socat = subprocess.Popen(
            ["socat", f"TCP-LISTEN:{SOCAT_PORT},bind=127.0.0.1,reuseaddr,fork", f"FILE:{peer_name},raw,echo=0"],
            stderr=open(os.path.join(work, "socat.err"), "wb"))
        procs.append(socat)
        websockify = subprocess.Popen(
            ["websockify", f"127.0.0.1:{WEBSOCKIFY_PORT}", f"127.0.0.1:{SOCAT_PORT}"],
            stdout=open(os.path.join(work, "websockify.out"), "wb"), stderr=subprocess.STDOUT)
        procs.append(websockify)
        relay = None
        if not args.no_relay:
            relay = subprocess.Popen([args.relay, str(RELAY_PORT), relay_name],
                                     stderr=open(os.path.join(work, "relay.err"), "wb"))
            procs.append(relay)
            wait_port(RELAY_PORT, relay, "page_relay")
        wait_port(HELPER_PORT, helper, "tallwyn-link")
        wait_port(SOCAT_PORT, socat, "socat")
        wait_port(WEBSOCKIFY_PORT, websockify, "websockify")

        # The probes above made socat fork a child that opened the device; one still
        # alive would eat the bytes of the first test.
        deadline = time.monotonic() + 10
        while children(socat.pid) and time.monotonic() < deadline:
            time.sleep(0.05)
        if children(socat.pid):
            raise SystemExit("socat's probe connection did not end")
        with open("/proc/loadavg") as f:
            load = f.read().split()[:3]
        print(f"load average before the run: {' '.join(load)} (2 cores, shared)")
        print(f"ours: tallwyn-link pid {helper.pid}, device {ours_name}")
        print(f"peer: websockify pid {websockify.pid} -> socat pid {socat.pid}, device {peer_name}")
        if relay:
            print(f"relay: page_relay pid {relay.pid}, device {relay_name}")
        sys.stdout.flush()

        cmd = [args.client,
               "--ours", f"ours,{HELPER_PORT},/serial,{ours_name},{ours_m},,{helper.pid}",
               "--peer", f"peer,{WEBSOCKIFY_PORT},/,,{peer_m},,{websockify.pid}:{socat.pid}",
               "--rounds", args.rounds, "--mib", args.mib, "--rtt", args.rtt, "--idle", args.idle,
               "--tests", args.tests]
        fds = [ours_m, peer_m]
        if relay:
            cmd += ["--relay", f"relay,{RELAY_PORT},/,,{relay_m},,{relay.pid}"]
            fds += [relay_m]
        if not args.no_bare:
            cmd += ["--bare", f"bare-pty,,,,{bare_m},{bare_s},"]
            fds += [bare_m, bare_s]
        perf = None
        if args.perf:
            perf = subprocess.Popen(["perf", "record", "-q", "-g", "-F", "2000", "-o", os.path.abspath(args.perf),
                                     "-p", str(helper.pid)])
            time.sleep(1)
        stat = None
        if args.stat:
            events = ",".join(f"syscalls:sys_enter_{c}" for c in
                              ("read", "write", "writev", "sendto", "sendmsg", "recvfrom", "recvmsg", "epoll_wait"))
            stat = subprocess.Popen(["perf", "stat", "-e", events + ",context-switches,task-clock",
                                     "-o", os.path.abspath(args.stat), "-p", str(helper.pid)])
            time.sleep(1)
        rc = subprocess.run(cmd, pass_fds=fds, timeout=1800).returncode
        for p in (perf, stat):
            if p:
                p.send_signal(2)
                p.wait(timeout=60)
        with open("/proc/loadavg") as f:
            print(f"load average after the run: {' '.join(f.read().split()[:3])}")
        if rc != 0:
            for name in ("helper.err", "socat.err", "websockify.out", "relay.err"):
                with open(os.path.join(work, name), errors="replace") as f:
                    tail = f.read()[-2000:]
                print(f"--- {name} ---\n{tail}", file=sys.stderr)
        return rc
    finally:
        for p in procs:
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
