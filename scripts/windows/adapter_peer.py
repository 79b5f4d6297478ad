#!/usr/bin/env python3
"""The Windows PC's own IP stack for the helper under Wine, played by this namespace's
kernel: a TUN device named like the helper's adapter, with the address Windows would give
it, joined to the stand-in Wintun library's loopback UDP ports. Packets the helper puts on
its adapter arrive as datagrams on --peer-port and go into the TUN device; what the kernel
sends out of the TUN device goes as datagrams to --listen-port, where the stand-in queues
them as received packets.

    adapter_peer.py --name Tallwyn-LoRa --addr 10.73.1.1/16 --peer-port P --listen-port L

Prints "ready" once both ends are open; runs until it is ended."""
import argparse
import fcntl
import os
import select
import socket
import struct
import subprocess
import sys

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--name", required=True)
    ap.add_argument("--addr", required=True)
    ap.add_argument("--mtu", type=int, default=576)
    ap.add_argument("--peer-port", type=int, required=True)
    ap.add_argument("--listen-port", type=int, required=True)
    args = ap.parse_args()

    tun = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(tun, TUNSETIFF, struct.pack("16sH", args.name.encode(), IFF_TUN | IFF_NO_PI))
    # Like the helper's own adapter: IPv4 only, so the kernel sends no chatter of its own.
    with open("/proc/sys/net/ipv6/conf/%s/disable_ipv6" % args.name, "w") as f:
        f.write("1")
    for cmd in (["ip", "addr", "add", args.addr, "dev", args.name],
                ["ip", "link", "set", args.name, "mtu", str(args.mtu), "up"]):
        subprocess.run(cmd, check=True)

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", args.peer_port))
    print("ready", flush=True)
    to_helper = ("127.0.0.1", args.listen_port)
    while True:
        ready, _, _ = select.select([tun, udp], [], [])
        if tun in ready:
            packet = os.read(tun, 65536)
            try:
                udp.sendto(packet, to_helper)
            except OSError:
                pass  # the helper's adapter is not open (yet or any more): the packet is lost
        if udp in ready:
            packet, _ = udp.recvfrom(65536)
            try:
                os.write(tun, packet)
            except OSError as e:
                print("dropped a %d-byte packet: %s" % (len(packet), e), file=sys.stderr, flush=True)


if __name__ == "__main__":
    main()
