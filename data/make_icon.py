#!/usr/bin/env python3
"""Draws the program icon, a white Z on a blue rounded square, as a PNG (standard library only)."""
import math
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # per axis, for smooth edges

BLUE_TOP = (0x2F, 0x80, 0xD0)
BLUE_BOTTOM = (0x16, 0x4C, 0x8C)
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, margin=6.0, radius=22.0):
    lo, hi = margin, SIZE - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_z(x, y):
    if 34 <= x <= 94 and (30 <= y <= 44 or 84 <= y <= 98):
        return True
    # The diagonal from the top bar's right end to the bottom bar's left end.
    x1, y1, x2, y2 = 94.0, 40.0, 34.0, 88.0
    dx, dy = x2 - x1, y2 - y1
    t = ((x - x1) * dx + (y - y1) * dy) / (dx * dx + dy * dy)
    if not 0.0 <= t <= 1.0:
        return False
    px, py = x1 + t * dx, y1 + t * dy
    return math.hypot(x - px, y - py) <= 8.0


def pixel(px, py):
    covered = inked = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if in_rounded_square(x, y):
                covered += 1
                if in_z(x, y):
                    inked += 1
    if covered == 0:
        return (0, 0, 0, 0)
    t = py / (SIZE - 1)
    blue = [round(a + (b - a) * t) for a, b in zip(BLUE_TOP, BLUE_BOTTOM)]
    share = inked / covered
    rgb = [round(b + (w - b) * share) for b, w in zip(blue, WHITE)]
    alpha = round(255 * covered / (SAMPLES * SAMPLES))
    return (*rgb, alpha)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png():
    rows = bytearray()
    for py in range(SIZE):
        rows.append(0)  # no filter
        for px in range(SIZE):
            rows.extend(pixel(px, py))
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUTPUT.png")
    with open(sys.argv[1], "wb") as out:
        out.write(png())
