#!/usr/bin/env python3
"""Plays a serial device on the master side of a fresh pseudo-terminal.

Prints one JSON line {"port": "/dev/pts/N"} with the name to open, then, for every
chunk it reads, one line {"got": "<hex>"} and answers the chunk with every byte
inverted (b ^ 0xff), so the reader can tell the device's answer from an echo.
Ends when stdin closes (the test went away) or after --lifetime seconds.
"""
import argparse
import json
import os
import select
import sys
import time
import tty


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lifetime", type=float, default=120.0)
    args = ap.parse_args()

    master, slave = os.openpty()
    tty.setraw(slave)
    # The slave stays open here too, so the master never reads EIO while the helper
    # has not opened the port yet or between two opens.
    print(json.dumps({"port": os.ttyname(slave)}), flush=True)

    deadline = time.monotonic() + args.lifetime
    while time.monotonic() < deadline:
        ready, _, _ = select.select([master, sys.stdin], [], [], 0.5)
        if sys.stdin in ready and not sys.stdin.buffer.read1(4096):
            return
        if master in ready:
            try:
                data = os.read(master, 4096)
            except OSError:
                time.sleep(0.05)
                continue
            print(json.dumps({"got": data.hex()}), flush=True)
            os.write(master, bytes(b ^ 0xFF for b in data))


if __name__ == "__main__":
    main()
