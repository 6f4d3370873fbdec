#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico of six 32-bit PNG images
(256, 128, 64, 48, 32 and 16 px): a blue disc with a white arrow pointing down onto a bar.
Only the standard library is used. Usage: make-icon.py OUTPUT.ico"""
import math
import struct
import sys
import zlib

SIZES = (256, 128, 64, 48, 32, 16)
SAMPLES = 4  # per axis, for smooth edges


def inside(x, y):
    """Colour of the unit-square point (x, y): None outside the icon."""
    dx, dy = x - 0.5, y - 0.5
    r = math.hypot(dx, dy)
    if r > 0.47:
        return None
    # Arrow: a shaft, a triangular head and a bar underneath.
    shaft = abs(dx) < 0.07 and 0.2 < y < 0.55
    head = 0.5 <= y < 0.7 and abs(dx) < (0.7 - y) * 1.1
    bar = abs(dx) < 0.22 and 0.74 < y < 0.8
    if shaft or head or bar:
        return (255, 255, 255)
    t = y  # top lighter, bottom darker
    return (int(40 + 30 * (1 - t)), int(110 + 60 * (1 - t)), int(200 + 40 * (1 - t)))


def render(n):
    rows = []
    for py in range(n):
        row = bytearray([0])  # filter type none
        for px in range(n):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = inside((px + (sx + 0.5) / SAMPLES) / n, (py + (sy + 0.5) / SAMPLES) / n)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            cov = acc[3]
            if cov:
                row += bytes((acc[0] // cov, acc[1] // cov, acc[2] // cov, 255 * cov // SAMPLES**2))
            else:
                row += b"\0\0\0\0"
        rows.append(bytes(row))
    return png(n, b"".join(rows))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def png(n, raw):
    ihdr = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for n, img in images:
        side = 0 if n >= 256 else n  # 0 stands for 256
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(img), offset + len(data))
        data += img
    return out + data


def main():
    images = [(n, render(n)) for n in SIZES]
    with open(sys.argv[1], "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main()
