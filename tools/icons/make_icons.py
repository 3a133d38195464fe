#!/usr/bin/env python3
"""Draws the fallback icons of ten built-in catalog apps into ui/icons: a rounded tile in a
colour of the app's own with its initial in white. Plain drawings of our own, no artwork of
anyone else. Run again after changing the table; the output is deterministic."""
import pathlib
import struct
import zlib

SIZE = 120
# id, initial, tile colour
ICONS = [
    (417281773, "A", (0x2e, 0x9b, 0x5f)),
    (455652438, "T", (0xe0, 0xb0, 0x1c)),
    (472951966, "B", (0x1d, 0x4f, 0xa8)),
    (511310430, "P", (0x1f, 0x7a, 0xd6)),
    (564177498, "B", (0x3b, 0x6c, 0xc4)),
    (6446776885, "S", (0x1e, 0x8c, 0x45)),
    (6447614666, "V", (0xc8, 0x3a, 0x3a)),
    (6739530834, "M", (0x6a, 0x3f, 0xc7)),
    (6749261529, "F", (0x15, 0x9a, 0x8c)),
    (696551382, "O", (0x2a, 0x8a, 0xe0)),
]
# 7x9 glyphs. "P" stands for the Cyrillic Pe (two posts and a bar), "F" for the Cyrillic Ef.
GLYPHS = {
    "A": ["..###..", ".#...#.", "#.....#", "#.....#", "#######", "#.....#", "#.....#", "#.....#", "#.....#"],
    "T": ["#######", "...#...", "...#...", "...#...", "...#...", "...#...", "...#...", "...#...", "...#..."],
    "B": ["######.", "#.....#", "#.....#", "######.", "#.....#", "#.....#", "#.....#", "#.....#", "######."],
    "P": ["#######", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#"],
    "S": [".#####.", "#.....#", "#......", ".#####.", "......#", "......#", "......#", "#.....#", ".#####."],
    "V": ["#.....#", "#.....#", "#.....#", ".#...#.", ".#...#.", ".#...#.", "..#.#..", "..#.#..", "...#..."],
    "M": ["#.....#", "##...##", "#.#.#.#", "#..#..#", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#"],
    "F": ["...#...", ".#####.", "#..#..#", "#..#..#", "#..#..#", ".#####.", "...#...", "...#...", "...#..."],
    "O": [".#####.", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#", ".#####."],
}


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def draw(initial, colour):
    scale = 8
    glyph = GLYPHS[initial]
    gw, gh = 7 * scale, 9 * scale
    gx, gy = (SIZE - gw) // 2, (SIZE - gh) // 2
    radius = 26
    rows = []
    for y in range(SIZE):
        row = bytearray([0])  # filter: none
        for x in range(SIZE):
            # Outside the rounded corners: transparent.
            cx = min(max(x, radius), SIZE - 1 - radius)
            cy = min(max(y, radius), SIZE - 1 - radius)
            if (x - cx) ** 2 + (y - cy) ** 2 > radius * radius:
                row += bytes(4)
                continue
            inside = gx <= x < gx + gw and gy <= y < gy + gh
            if inside and glyph[(y - gy) // scale][(x - gx) // scale] == "#":
                row += bytes([255, 255, 255, 255])
            else:
                row += bytes(colour) + b"\xff"
        rows.append(bytes(row))
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def main():
    out = pathlib.Path(__file__).resolve().parents[2] / "ui" / "icons"
    out.mkdir(exist_ok=True)
    for app_id, initial, colour in ICONS:
        (out / f"{app_id}.png").write_bytes(draw(initial, colour))


if __name__ == "__main__":
    main()
