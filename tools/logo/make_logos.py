#!/usr/bin/env python3
"""Draws Kelvane's logo and writes ui/logo-light.png, ui/logo-dark.png and ui/logo-small.png,
and the Windows program icon src/window/resources/kelvane.ico.

The mark: a rounded square holding a phone outline with an arrow coming down into it,
"apps going back onto the phone". Drawn as signed-distance shapes with 4x4 supersampling,
so it needs nothing beyond Python's standard library.

    python3 tools/logo/make_logos.py [output folder] [icon file]
"""
import math
import struct
import sys
import zlib
from pathlib import Path


def png(width, height, rgba_rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def rounded_box(px, py, cx, cy, hw, hh, r):
    """Signed distance to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - r


def segment(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def coverage(d):
    return 1.0 if d < 0 else 0.0


def shade(u, v, dark):
    """Colour and alpha of the point (u, v) in a unit square."""
    tile = rounded_box(u, v, 0.5, 0.5, 0.47, 0.47, 0.2)
    if tile > 0:
        return (0, 0, 0, 0.0)
    # Background gradient: deep teal to violet, darker for dark surroundings.
    t = (u + v) / 2
    if dark:
        top, bottom = (22, 78, 99), (76, 29, 149)
    else:
        top, bottom = (14, 165, 233), (124, 58, 237)
    bg = tuple(a + (b - a) * t for a, b in zip(top, bottom))
    # Phone outline.
    body = rounded_box(u, v, 0.5, 0.56, 0.17, 0.28, 0.06)
    stroke = 0.035
    outline = abs(body) - stroke / 2
    # Arrow: a shaft from above the phone into it, and its head.
    shaft = segment(u, v, 0.5, 0.13, 0.5, 0.58) - 0.032
    head = min(segment(u, v, 0.5, 0.62, 0.38, 0.49), segment(u, v, 0.5, 0.62, 0.62, 0.49)) - 0.032
    # Home indicator of the phone.
    bar = segment(u, v, 0.45, 0.775, 0.55, 0.775) - 0.012
    # Leave a gap in the outline around the shaft so the arrow reads as entering.
    gap = abs(u - 0.5) < 0.075 and v < 0.34
    glyph = min(head, shaft, bar, outline if not gap else 1.0)
    if glyph < 0:
        return (255, 255, 255, 1.0)
    return (*bg, 1.0)


def render(size, dark, samples=4):
    return png(size, size, render_rows(size, dark, samples))


def render_rows(size, dark, samples=4):
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(samples):
                for sx in range(samples):
                    u = (x + (sx + 0.5) / samples) / size
                    v = (y + (sy + 0.5) / samples) / size
                    r, g, b, a = shade(u, v, dark)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = samples * samples
            alpha = acc[3] / n
            if alpha > 0:
                row += [round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha * 255)]
            else:
                row += [0, 0, 0, 0]
        rows.append(row)
    return rows


ICON_SIZES = (16, 20, 24, 32, 40, 48, 64, 128, 256)


def ico(sizes=ICON_SIZES):
    """A Windows icon with one 32-bit image per size: uncompressed DIBs for the small sizes,
    which every part of Windows reads, and PNG for 256 px, as Windows itself stores it."""
    images = []
    for size in sizes:
        rows = render_rows(size, dark=False)
        if size >= 256:
            images.append(png(size, size, rows))
            continue
        header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
        pixels = b"".join(
            bytes(b for i in range(0, len(row), 4) for b in (row[i + 2], row[i + 1], row[i], row[i + 3]))
            for row in reversed(rows))
        mask_stride = ((size + 31) // 32) * 4
        images.append(header + pixels + bytes(mask_stride * size))  # alpha carries the shape
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    root = Path(__file__).resolve().parents[2]
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else root / "ui"
    icon = Path(sys.argv[2]) if len(sys.argv) > 2 else root / "src" / "window" / "resources" / "kelvane.ico"
    icon.parent.mkdir(parents=True, exist_ok=True)
    icon.write_bytes(ico())
    (out / "logo-light.png").write_bytes(render(256, dark=False))
    (out / "logo-dark.png").write_bytes(render(256, dark=True))
    (out / "logo-small.png").write_bytes(render(48, dark=False))


if __name__ == "__main__":
    main()
