#!/usr/bin/env python3
"""The ping-under-bulk row of run.py, replayed on the pacer's rules alone: no processes, no
TCP stack, no timing noise. Node B's pacer always has a bulk frame queued (230 bytes: a
full segment) and gets an 84-byte echo request every second; node C's pacer sends a 52-byte
ACK for every bulk frame it receives and answers each request. Both pacers follow the
helper's rules (interactive first, a wait of airtime + small + 60 ms after each frame times
the factor, backoff x 3/2 on a busy notice, 5 % recovery per frame after 5 s of quiet); the
channel is the simulator's (one frame at a time, in the order frames reach the boards) and
so is the busy rule (a notice for every frame that finds the board's own backlog at --busy).
Prints the pings' round trips and their legs, so the measured figures can be set beside
what the rules give on this channel.
"""
import argparse
import heapq
import os
import random
import sys

sys.dont_write_bytecode = True  # no cache folder beside the bench
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from run import airtime, pct  # noqa: E402


class Node:
    def __init__(self, saturated):
        self.hi, self.lo = [], []
        self.saturated = saturated
        self.free_at = 0.0  # when the pacer's wait after its last frame ends
        self.armed = False
        self.factor, self.last_busy = 1000, None
        self.backlog, self.busy = 0, 0


class Model:
    def __init__(self, a, seed):
        self.a, self.rng = a, random.Random(seed)
        self.events, self.n = [], 0
        self.chan_free = 0.0
        self.b, self.c = Node(True), Node(False)
        self.segments = 0
        self.pings = []  # per ping: pushed at B, written, on air, off; pushed at C, written, on air, off

    def at(self, t, fn, *args):
        self.n += 1
        heapq.heappush(self.events, (t, self.n, fn, args))

    def push(self, node, t, kind, size, ping):
        (node.lo if kind == "bulk" else node.hi).append((kind, size, ping))
        self.arm(node, t)

    def arm(self, node, t):
        if not node.armed:
            node.armed = True
            self.at(max(t, node.free_at), self.send, node)

    def send(self, t, node):
        node.armed = False
        if node.hi:
            kind, size, ping = node.hi.pop(0)
        elif node.lo:
            kind, size, ping = node.lo.pop(0)
        elif node.saturated:
            kind, size, ping = "bulk", 230, None
        else:
            return
        if node.last_busy is None or t - node.last_busy > 5:
            node.factor = max(node.factor * 95 // 100, 1000)
        node.free_at = t + (airtime(size, self.a.full_ms, self.a.small_ms)
                            + (self.a.small_ms + 60) / 1000) * node.factor / 1000
        # The board's notice reaches the pacer after it has begun the wait for this frame.
        node.backlog += 1
        if node.backlog >= self.a.busy:
            node.busy += 1
            node.factor, node.last_busy = min(node.factor * 3 // 2, 4000), t
        start = max(t, self.chan_free)
        end = start + airtime(size, self.a.full_ms, self.a.small_ms)
        self.chan_free = end
        if ping is not None:
            ping.extend([t, start, end])
        self.at(end, self.arrive, node, kind, ping)
        if node.hi or node.lo or node.saturated:
            self.arm(node, node.free_at)

    def arrive(self, t, node, kind, ping):
        node.backlog -= 1
        if kind == "bulk":
            self.segments += 1
            if self.segments % self.a.ack_every == 0:
                self.push(self.c, t, "ack", 52, None)
        elif kind == "request":
            ping.append(t)
            self.push(self.c, t, "reply", 84, ping)
        elif kind == "reply":
            self.pings.append(ping)

    def ping(self, t):
        p = [t]
        self.push(self.b, t, "request", 84, p)
        self.at(t + 1.0, self.ping)

    def run(self):
        self.b.armed = True
        self.at(0.0, self.send, self.b)
        self.at(self.rng.random(), self.ping)
        while self.events:
            t, _, fn, args = heapq.heappop(self.events)
            if t > self.a.seconds:
                break
            fn(t, *args)
        return [p for p in self.pings if p[0] > 30]  # past the start


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--busy", type=int, default=3, help="the simulator's -busy (default 3)")
    ap.add_argument("--ack-every", type=int, default=1, help="C acknowledges every Nth segment (default 1)")
    ap.add_argument("--seconds", type=float, default=1000)
    ap.add_argument("--seeds", type=int, default=5)
    ap.add_argument("--full-ms", type=int, default=400)
    ap.add_argument("--small-ms", type=int, default=60)
    a = ap.parse_args()
    pings, segs, busy = [], 0, [0, 0]
    for seed in range(a.seeds):
        m = Model(a, seed)
        pings += m.run()
        segs += m.segments
        busy[0] += m.b.busy
        busy[1] += m.c.busy
    rtt = [p[7] - p[0] for p in pings]
    legs = [[p[1] - p[0] for p in pings], [p[2] - p[1] for p in pings], [p[5] - p[4] for p in pings],
            [p[6] - p[5] for p in pings]]
    total = a.seconds * a.seeds
    print(f"model: busy at {a.busy}, C acks every {a.ack_every} segment(s), {len(pings)} pings over "
          f"{a.seeds} x {a.seconds:.0f} s; {segs / total:.2f} bulk segments/s; busy notices per minute "
          f"B {busy[0] / total * 60:.1f} C {busy[1] / total * 60:.1f}")
    print(f"  round trip p50 {pct(rtt, 50):.2f} s p95 {pct(rtt, 95):.2f} s")
    print("  legs p50/p95: B's pacer {:.2f}/{:.2f}  request waiting for the channel {:.2f}/{:.2f}  "
          "C's pacer {:.2f}/{:.2f}  reply waiting for the channel {:.2f}/{:.2f}".format(
              *[v for x in legs for v in (pct(x, 50), pct(x, 95))]))


if __name__ == "__main__":
    main()
