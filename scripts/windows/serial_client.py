#!/usr/bin/env python3
"""A page on Linux talking to the Windows helper under Wine: lists the serial ports,
opens COM5 (a Wine port backed by a pseudo-terminal), checks that bytes cross both
ways, closes it, then opens it again and sees it lost when the terminal goes away.

usage: serial_client.py PORT BOARD_PTY SOCAT_PID
"""
import base64
import json
import os
import select
import signal
import socket
import struct
import sys
import time

DEADLINE = 20.0  # seconds for any one expected event


class WebSocket:
    def __init__(self, port, origin):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=DEADLINE)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(
            ("GET /serial HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nUpgrade: websocket\r\n"
             "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
             "Origin: %s\r\n\r\n" % (port, key, origin)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(1)
            if not chunk:
                raise SystemExit("handshake: connection closed")
            head += chunk
        if not head.startswith(b"HTTP/1.1 101"):
            raise SystemExit("handshake refused: %r" % head)

    def _exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise SystemExit("connection closed")
            data += chunk
        return data

    def recv(self):
        b1, b2 = self._exact(2)
        n = b2 & 0x7F
        if n == 126:
            n = struct.unpack(">H", self._exact(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", self._exact(8))[0]
        return b1 & 0x0F, self._exact(n)

    def send(self, opcode, payload):
        mask = os.urandom(4)
        head = bytes([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        else:
            head += bytes([0x80 | 126]) + struct.pack(">H", n)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.sock.sendall(head + mask + masked)

    def send_json(self, obj):
        self.send(1, json.dumps(obj).encode())

    def expect_json(self, op):
        """Next text message, which must have the given op (binary messages are kept)."""
        end = time.time() + DEADLINE
        while time.time() < end:
            opcode, data = self.recv()
            if opcode == 1:
                msg = json.loads(data)
                if msg.get("op") != op:
                    raise SystemExit("expected %s, got %s" % (op, msg))
                return msg
            if opcode == 2:
                self.binary += data
        raise SystemExit("no %s message" % op)

    binary = b""


def main():
    port, board_path, socat_pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    board = os.open(board_path, os.O_RDWR | os.O_NOCTTY)
    ws = WebSocket(port, "http://localhost:8080")
    hello = ws.expect_json("hello")
    assert hello["app"] == "tallwyn-link", hello

    ws.send_json({"op": "list"})
    ports = ws.expect_json("ports")["ports"]
    names = [p["name"] for p in ports]
    assert "COM5" in names, names
    com5 = ports[names.index("COM5")]
    assert com5["usb"] is False and com5["likely"] is False, com5
    print("listed:", names)

    ws.send_json({"op": "open", "port": "COM5", "baud": 115200})
    ws.expect_json("opened")

    # Board to page: bytes written on the terminal arrive as binary messages.
    to_page = bytes(range(256)) + b"board says hello\r\n"
    os.write(board, to_page)
    end = time.time() + DEADLINE
    ws.sock.settimeout(1.0)
    while len(ws.binary) < len(to_page) and time.time() < end:
        try:
            opcode, data = ws.recv()
        except socket.timeout:
            continue
        if opcode == 2:
            ws.binary += data
        elif opcode == 1:
            raise SystemExit("unexpected %r" % data)
    ws.sock.settimeout(DEADLINE)
    assert ws.binary == to_page, (len(ws.binary), ws.binary[:40])
    print("board -> page: %d bytes" % len(to_page))

    # Page to board.
    to_board = b"page says hello\x00\xff" + bytes(range(200))
    ws.send(2, to_board)
    got = b""
    end = time.time() + DEADLINE
    while len(got) < len(to_board) and time.time() < end:
        ready, _, _ = select.select([board], [], [], 0.5)
        if ready:
            got += os.read(board, 4096)
    assert got == to_board, (len(got), got[:40])
    print("page -> board: %d bytes" % len(to_board))

    ws.send_json({"op": "close"})
    closed = ws.expect_json("closed")
    assert closed == {"op": "closed", "port": "COM5", "reason": "closed by page"}, closed

    # Open again, then the device goes away: the page hears that the port was lost.
    ws.send_json({"op": "open", "port": "COM5", "baud": 9600})
    ws.expect_json("opened")
    os.close(board)
    os.kill(socat_pid, signal.SIGTERM)
    closed = ws.expect_json("closed")
    assert closed["reason"].startswith("port lost: "), closed
    print("lost:", closed["reason"])
    ws.send(8, struct.pack(">H", 1000))
    print("serial through the helper: ok")


if __name__ == "__main__":
    main()
