#!/usr/bin/python3
"""Draws the app's icons (a rounded violet square with a light "V") as PNG files, with the standard
library only, so that no image program is needed to rebuild them.

    tools/make_icons.py <icons folder>
"""
import struct
import sys
import zlib
from pathlib import Path


def png(size: int) -> bytes:
    rows = []
    r = size * 0.18
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            cx = min(max(x + 0.5, r), size - r)
            cy = min(max(y + 0.5, r), size - r)
            inside = (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r
            u, v = (x + 0.5) / size, (y + 0.5) / size
            # the two strokes of a V from the top corners to the bottom middle
            stroke = 0.2 < v < 0.8 and (abs(u - (0.25 + (v - 0.2) * 0.4167)) < 0.07
                                        or abs(u - (0.75 - (v - 0.2) * 0.4167)) < 0.07)
            if not inside:
                row += bytes([0, 0, 0, 0])
            elif stroke:
                row += bytes([245, 240, 255, 255])
            else:
                row += bytes([96, 64, 200, 255])
        rows.append(bytes(row))

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9))
            + chunk(b"IEND", b""))


def main() -> None:
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        (out / name).write_bytes(png(size))


if __name__ == "__main__":
    main()
