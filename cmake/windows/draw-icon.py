#!/usr/bin/env python3
"""Draws the program's icon, a white download arrow over a tray on a blue rounded square, into a
Windows .ico file: 16, 32 and 48 pixel images as 32-bit bitmaps with alpha (what the taskbar and
small views take), and a 256 pixel image stored as PNG (what Explorer's large views take). Each
size is drawn from the same shapes, sampled 4 x 4 times per pixel for smooth edges.

    draw-icon.py <file.ico>
"""

import struct
import sys
import zlib

SAMPLES = 4
BMP_SIZES = (16, 32, 48)
PNG_SIZE = 256
BLUE = (31, 111, 216)
WHITE = (255, 255, 255)


def shape_at(x, y):
    """0: outside, 1: the blue square, 2: the white arrow and tray; in a square of 1000 x 1000
    units with y growing downwards."""
    # The rounded square: 60 units of margin, corners of radius 190.
    if not (60 <= x <= 940 and 60 <= y <= 940):
        return 0
    cx = min(max(x, 250), 750)
    cy = min(max(y, 250), 750)
    if (x - cx) ** 2 + (y - cy) ** 2 > 190 * 190:
        return 0
    dx = abs(x - 500)
    # The arrow's shaft and head, and the tray below it.
    if dx <= 85 and 200 <= y <= 520:
        return 2
    if y >= 460 and dx <= 720 - y:
        return 2
    if 780 <= y <= 850 and 230 <= x <= 770:
        return 2
    return 1


def pixels(size):
    """Rows top-down of (r, g, b, alpha)."""
    step = 1000 / (size * SAMPLES)
    offsets = [(i + 0.5) * step for i in range(SAMPLES)]
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            blue = white = 0
            for oy in offsets:
                for ox in offsets:
                    shape = shape_at(px * SAMPLES * step + ox, py * SAMPLES * step + oy)
                    blue += shape == 1
                    white += shape == 2
            covered = blue + white
            if covered == 0:
                row.append((0, 0, 0, 0))
                continue
            # Blue and white, mixed by their share of the covered samples.
            mix = [(b * blue + w * white) // covered for b, w in zip(BLUE, WHITE)]
            row.append((*mix, covered * 255 // (SAMPLES * SAMPLES)))
        rows.append(row)
    return rows


def bitmap(size):
    """A device-independent bitmap as an icon holds it: the header (height counts colour and mask
    together), the colour with alpha bottom-up, then the 1-bit mask, set where transparent, each
    mask row padded to 32 bits."""
    rows = pixels(size)[::-1]
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    colour = b"".join(bytes((b, g, r, a)) for row in rows for r, g, b, a in row)
    mask_row_bytes = (size + 31) // 32 * 4
    mask = b""
    for row in rows:
        bits = 0
        for _, _, _, alpha in row:
            bits = bits * 2 + (alpha == 0)
        bits <<= mask_row_bytes * 8 - size
        mask += bits.to_bytes(mask_row_bytes, "big")
    return header + colour + mask


def png(size):
    """An 8-bit RGBA PNG, each row unfiltered."""
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in pixels(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) +
            chunk(b"IEND", b""))


def icon():
    """The directory: a header, one entry per image (a size of 256 is written as 0), then the
    images."""
    images = [(size, bitmap(size)) for size in BMP_SIZES] + [(PNG_SIZE, png(PNG_SIZE))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = len(out) + 16 * len(images)
    for size, data in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: draw-icon.py <file.ico>")
    with open(sys.argv[1], "wb") as out:
        out.write(icon())


if __name__ == "__main__":
    main()
