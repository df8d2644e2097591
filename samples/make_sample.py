#!/usr/bin/env python3
"""Writes samples/ring.pcx, the sample depth map: a ring lying on a plane with
a ball floating in its middle, 640 x 480, palette index = depth (0 far, 255
near), with a grey palette so that image viewers show it as it is.

Uses only the Python standard library: python3 samples/make_sample.py [OUT]
"""
import math
import struct
import sys

WIDTH, HEIGHT = 640, 480
PLANE = 40                # depth of the ground plane
RING_RADIUS, RING_TUBE = 170.0, 48.0
BALL_RADIUS = 95.0


def depth(x, y):
    """Depth index of pixel (x, y): the nearest of plane, ring and ball."""
    dx, dy = x - WIDTH / 2 + 0.5, y - HEIGHT / 2 + 0.5
    d = math.hypot(dx, dy)
    best = PLANE
    across = (d - RING_RADIUS) / RING_TUBE
    if abs(across) < 1:
        best = max(best, PLANE + 120 * math.sqrt(1 - across * across))
    if d < BALL_RADIUS:
        best = max(best, 120 + 135 * math.sqrt(1 - (d / BALL_RADIUS) ** 2))
    return min(255, int(best))


def encode(line):
    """PCX run-length encoding of one scan line."""
    out = bytearray()
    x = 0
    while x < len(line):
        run = 1
        while x + run < len(line) and line[x + run] == line[x] and run < 63:
            run += 1
        if run > 1 or line[x] >= 192:
            out.append(192 + run)
        out.append(line[x])
        x += run
    return out


def pcx(width, height, pixel):
    header = bytearray(128)
    header[0:4] = bytes([10, 5, 1, 8])          # ZSoft, version 5, RLE, 8 bits
    struct.pack_into("<4H", header, 4, 0, 0, width - 1, height - 1)
    struct.pack_into("<2H", header, 12, 72, 72)  # resolution
    header[65] = 1                               # one colour plane
    struct.pack_into("<2H", header, 66, width + (width & 1), 1)
    data = bytearray(header)
    for y in range(height):
        line = [pixel(x, y) for x in range(width)] + [0] * (width & 1)
        data += encode(line)
    data.append(12)
    for i in range(256):
        data += bytes([i, i, i])
    return bytes(data)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else "samples/ring.pcx"
    with open(target, "wb") as f:
        f.write(pcx(WIDTH, HEIGHT, depth))
