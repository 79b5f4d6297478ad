#!/usr/bin/env python3
"""Turns an X screen dump (xwd) into a PNG and looks for the tray icon in it.

Usage: traypixels.py SHOT.xwd OUT.png R,G,B
Prints where the badge of colour R,G,B with its white centre was found and exits 0, or
exits 1 when the screen holds no such badge. Only the standard library is used.
"""
import struct
import sys
import zlib


def read_xwd(path):
    data = open(path, "rb").read()
    (header_size, version, fmt, depth, width, height, _xoff, byte_order, _unit, _bit_order,
     _pad, bpp, bpl, _visual, red_mask, green_mask, blue_mask, _bits_rgb, _cmap_entries,
     ncolors) = struct.unpack(">20I", data[:80])
    if version != 7 or fmt != 2 or bpp not in (24, 32):
        raise SystemExit(f"unsupported xwd: version {version} format {fmt} {bpp} bits per pixel")
    pixels = data[header_size + ncolors * 12:]
    order = "<" if byte_order == 0 else ">"
    step = bpp // 8

    def shift(mask):
        return (mask & -mask).bit_length() - 1

    rs, gs, bs = shift(red_mask), shift(green_mask), shift(blue_mask)
    rows = []
    for y in range(height):
        line = pixels[y * bpl:y * bpl + width * step]
        row = bytearray()
        for x in range(width):
            chunk = line[x * step:x * step + step]
            v = int.from_bytes(chunk, "little" if order == "<" else "big")
            row += bytes(((v & red_mask) >> rs, (v & green_mask) >> gs, (v & blue_mask) >> bs))
        rows.append(bytes(row))
    return width, height, rows


def write_png(path, width, height, rows):
    raw = b"".join(b"\x00" + r for r in rows)

    def chunk(kind, body):
        c = struct.pack(">I", len(body)) + kind + body
        return c + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def find_badge(width, height, rows, colour):
    """The centre of the largest patch of the exact colour that holds white inside."""
    col = bytes(colour)
    hits = [(x, y) for y in range(height) for x in range(width) if rows[y][3 * x:3 * x + 3] == col]
    if not hits:
        return None
    # Group the colour's pixels into patches of at most 64 x 64 around their first pixel.
    best = None
    seen = set()
    for x0, y0 in hits:
        if (x0, y0) in seen:
            continue
        patch = [(x, y) for x, y in hits if abs(x - x0) < 64 and 0 <= y - y0 < 64]
        seen.update(patch)
        xs = [p[0] for p in patch]
        ys = [p[1] for p in patch]
        cx, cy = (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2
        white = rows[cy][3 * cx:3 * cx + 3] == b"\xff\xff\xff"
        if white and (best is None or len(patch) > best[2]):
            best = (cx, cy, len(patch), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)
    return best


def main():
    shot, out, colour = sys.argv[1], sys.argv[2], tuple(int(v) for v in sys.argv[3].split(","))
    width, height, rows = read_xwd(shot)
    write_png(out, width, height, rows)
    found = find_badge(width, height, rows, colour)
    if not found:
        print(f"no badge of colour {colour} with a white centre on the {width}x{height} screen")
        return 1
    cx, cy, n, w, h = found
    print(f"badge at {cx},{cy}: {n} pixels of {colour}, {w}x{h}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
