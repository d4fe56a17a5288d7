#!/usr/bin/env python3
"""Draws the setup dialog's logo: a focuser drawtube against a small star
field. Writes logo.bmp, 48x56, 8 bits per pixel with a 256-entry palette,
uncompressed. Run it again after changing the picture; the build uses the
committed .bmp."""
import os
import random
import struct

W, H = 48, 56

# Palette: 0 night sky, 1-8 sky gradient, 16-31 grey ramp for metal,
# 32 star white, 33 star blue, 34 knob red; the rest black.
palette = [(0, 0, 0)] * 256
for i in range(9):
    palette[i] = (10 + 3 * i, 14 + 4 * i, 40 + 10 * i)
for i in range(16):
    v = 60 + i * 12
    palette[16 + i] = (v, v, min(255, v + 8))
palette[32] = (255, 255, 240)
palette[33] = (170, 200, 255)
palette[34] = (200, 40, 30)

px = [[0] * W for _ in range(H)]
for y in range(H):
    for x in range(W):
        px[y][x] = min(8, y * 9 // H)

rng = random.Random(204)
for _ in range(22):
    x, y = rng.randrange(W), rng.randrange(H)
    px[y][x] = rng.choice((32, 33))


def shade(x, x0, x1):
    """Cylinder shading: brightest a third of the way across."""
    t = (x - x0) / max(1, x1 - x0)
    return 16 + int(15 * max(0.0, 1.0 - abs(t - 0.33) * 2.2))


def rect(x0, y0, x1, y1, colour=None):
    for y in range(y0, y1):
        for x in range(x0, x1):
            px[y][x] = colour if colour is not None else shade(x, x0, x1)


rect(14, 4, 34, 30)      # main tube, top of the picture
rect(12, 28, 36, 36)     # focuser body
rect(18, 36, 30, 50)     # drawtube
rect(16, 50, 32, 53)     # eyepiece collar
rect(36, 30, 42, 34, 34)  # focus knob
rect(6, 30, 12, 34, 34)   # second knob
for y in range(38, 49, 3):  # scale on the drawtube
    rect(19, y, 23, y + 1, 17)

row_bytes = (W + 3) & ~3
pixels = bytearray()
for y in reversed(range(H)):  # bottom-up rows
    row = bytes(px[y])
    pixels += row + b"\0" * (row_bytes - W)

header_size = 14 + 40 + 256 * 4
info = struct.pack("<IiiHHIIiiII", 40, W, H, 1, 8, 0, len(pixels), 2835, 2835, 256, 0)
pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
file_header = struct.pack("<2sIHHI", b"BM", header_size + len(pixels), 0, 0, header_size)

out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "logo.bmp")
with open(out, "wb") as f:
    f.write(file_header + info + pal + pixels)
