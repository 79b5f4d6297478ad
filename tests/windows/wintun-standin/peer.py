#!/usr/bin/env python3
"""The Linux end of the stand-in adapter: runs the check program under Wine, takes the
packet it sends as a UDP datagram and answers with one packet of its own."""
import os
import socket
import subprocess
import sys


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main():
    exe = sys.argv[1]
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(60)
    listen = free_port()
    env = dict(os.environ, TALLWYN_WINTUN_PEER_PORT=str(peer.getsockname()[1]),
               TALLWYN_WINTUN_LISTEN_PORT=str(listen))
    proc = subprocess.Popen(["wine", exe], env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    try:
        data, _ = peer.recvfrom(65536)
        expected = b"E\x00\x00\x1chello from windows"
        if data != expected:
            print("the program sent %r, expected %r" % (data, expected))
            return 1
        peer.sendto(b"reply to " + data, ("127.0.0.1", listen))
        out, _ = proc.communicate(timeout=60)
    except Exception as e:  # a time-out or a socket error: report and end the program
        proc.kill()
        out, _ = proc.communicate()
        print("peer: %s" % e)
        print(out.decode(errors="replace"))
        return 1
    print(out.decode(errors="replace"), end="")
    if proc.returncode != 0:
        print("the program exited %d" % proc.returncode)
        return 1
    print("stand-in adapter: packet exchanged both ways")
    return 0


if __name__ == "__main__":
    sys.exit(main())
