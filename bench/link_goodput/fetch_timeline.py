#!/usr/bin/env python3
"""Where a page fetch by route lost its time: every TCP frame of each fetch as it reached
the air, from the simulator's air log in a work folder that run.py kept (--keep).

  bench/link_goodput/fetch_timeline.py WORKDIR          # one line per fetch
  bench/link_goodput/fetch_timeline.py WORKDIR N        # fetch N frame by frame

Sequence and acknowledgement numbers are relative to the gateway's first byte; a segment
of the gateway seen on the air before is marked RESEND. The air log holds what left each
node's pacer, lost or not: a hole shows as the peer's acknowledgements that stop moving.
"""
import collections
import os
import struct
import sys


def frames(workdir):
    with open(os.path.join(workdir, "air.log")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                yield float(parts[0]), int(parts[1]), bytes.fromhex(parts[2])


def fetches(workdir):
    """The TCP frames to and from port 80 of each fetch, keyed by the peer's port, in order."""
    out = collections.OrderedDict()
    for t, board, p in frames(workdir):
        if len(p) < 40 or p[9] != 6:
            continue
        h = (p[0] & 15) * 4
        sport, dport, seq, ack = struct.unpack(">HHII", p[h:h + 12])
        thl = (p[h + 12] >> 4) * 4
        win = struct.unpack(">H", p[h + 14:h + 16])[0]
        fromgw = sport == 80
        if not fromgw and dport != 80:
            continue
        out.setdefault(dport if fromgw else sport, []).append(
            (t, fromgw, seq, ack, len(p) - h - thl, p[h + 13], win))
    return out


def flags(fl):
    return "".join(c for c, m in zip("FSRPA", (1, 2, 4, 8, 16)) if fl & m)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    all_fetches = list(fetches(sys.argv[1]).items())
    pick = int(sys.argv[2]) if len(sys.argv) > 2 else None
    for i, (port, ev) in enumerate(all_fetches):
        t0 = ev[0][0]
        isn = next((e[2] for e in ev if e[1]), 0)
        resends = 0
        seen = set()
        lines = []
        for t, fromgw, seq, ack, n, fl, win in ev:
            if fromgw:
                key = (seq - isn, n)
                again = n > 0 and key in seen
                resends += again
                seen.add(key)
                lines.append(f"  {t - t0:7.3f}  gw   seq {seq - isn:6d} len {n:3d} {flags(fl):5s}"
                             + (" RESEND" if again else ""))
            else:
                lines.append(f"  {t - t0:7.3f}  peer ack {(ack - isn) & 0xFFFFFFFF:6d} len {n:3d}"
                             f" {flags(fl):5s} win {win}")
        print(f"fetch {i} (port {port}): {ev[-1][0] - t0:.2f} s on the air, {len(ev)} frames,"
              f" {resends} resent")
        if pick == i:
            print("\n".join(lines))


if __name__ == "__main__":
    main()
