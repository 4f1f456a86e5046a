#!/usr/bin/python3
"""PNG pictures for the image engine's tests, and the independent check of a cut.

  png_peer.py make KIND WIDTH HEIGHT OUT    writes a picture with varied pixels; KIND is one of
      grey grey_alpha rgb rgba palette grey16 rgb16 rgba16 interlaced grey1 grey2 palette4
  png_peer.py check IN OUT X0 Y0 WIDTH HEIGHT
      checks that OUT is IN cut to WIDTH x HEIGHT at X0, Y0: the same colour type and bit depth, the
      same palette and transparency, and every pixel equal to Pillow's crop (16-bit RGB and RGBA, which
      Pillow reads as 8 bits, through the small reader below). Prints "ok" or what differs; exit 1.
"""
import struct
import subprocess
import sys
import zlib

KINDS = {
    # kind: (colour type, bit depth)
    "grey": (0, 8), "grey_alpha": (4, 8), "rgb": (2, 8), "rgba": (6, 8), "palette": (3, 8),
    "grey16": (0, 16), "rgb16": (2, 16), "rgba16": (6, 16), "interlaced": (2, 8),
    "grey1": (0, 1), "grey2": (0, 2), "palette4": (3, 4),
}
CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def sample(x, y, c, depth):
    return ((x * 7 + y * 13 + c * 29 + (x * y) % 17) * 2654435761 >> 7) % (1 << depth)


def packed_row(values, depth):
    if depth == 8:
        return bytes(values)
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    out, acc, bits = bytearray(), 0, 0
    for v in values:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


def make(kind, width, height, out):
    colour, depth = KINDS[kind]
    channels = CHANNELS[colour]
    raw = bytearray()
    for y in range(height):
        values = [sample(x, y, c, depth) for x in range(width) for c in range(channels)]
        raw += b"\0" + packed_row(values, depth)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, colour, 0, 0, 0))
    if colour == 3:
        entries = 1 << depth
        png += chunk(b"PLTE", bytes((i * 37) % 256 for i in range(entries * 3)))
        png += chunk(b"tRNS", bytes((i * 53) % 256 for i in range(entries // 2)))
    png += chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b"")
    if kind == "interlaced":
        plain = out + ".plain.png"
        with open(plain, "wb") as f:
            f.write(png)
        subprocess.run(["convert", plain, "-interlace", "PNG", "PNG24:" + out], check=True)
        return
    with open(out, "wb") as f:
        f.write(png)


def chunks(data):
    at = 8
    while at < len(data):
        length, = struct.unpack(">I", data[at:at + 4])
        yield data[at + 4:at + 8], data[at + 8:at + 8 + length]
        at += 12 + length


def header(data):
    for kind, body in chunks(data):
        if kind == b"IHDR":
            return struct.unpack(">IIBBBBB", body)
    raise ValueError("no IHDR")


def raw_rows(data):
    """The unfiltered rows of a non-interlaced PNG."""
    width, height, depth, colour, _, _, interlace = header(data)
    if interlace:
        raise ValueError("interlaced")
    bpp = max(1, CHANNELS[colour] * depth // 8)
    stride = (width * CHANNELS[colour] * depth + 7) // 8
    stream = zlib.decompress(b"".join(body for kind, body in chunks(data) if kind == b"IDAT"))
    rows, prior, at = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = stream[at], bytearray(stream[at + 1:at + 1 + stride])
        at += 1 + stride
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prior[i]
            c = prior[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prior = line
    return rows


def check(source, result, x0, y0, width, height):
    with open(source, "rb") as f:
        a = f.read()
    with open(result, "rb") as f:
        b = f.read()
    ha, hb = header(a), header(b)
    if hb[:2] != (width, height):
        return "size %dx%d" % hb[:2]
    if ha[2:4] != hb[2:4]:
        return "bit depth and colour type %s, not %s" % (hb[2:4], ha[2:4])
    for kind in (b"PLTE", b"tRNS"):
        ca = [body for k, body in chunks(a) if k == kind]
        cb = [body for k, body in chunks(b) if k == kind]
        if ca != cb:
            return "%s differs" % kind.decode()
    colour, depth = ha[3], ha[2]
    if depth == 16 and colour in (2, 6):
        bpp = CHANNELS[colour] * 2
        wanted = [row[x0 * bpp:(x0 + width) * bpp] for row in raw_rows(a)[y0:y0 + height]]
        got = raw_rows(b)
        return None if got == wanted else "pixels differ"
    from PIL import Image
    pa, pb = Image.open(source), Image.open(result)
    if pa.mode != pb.mode:
        return "mode %s, not %s" % (pb.mode, pa.mode)
    cut = pa.crop((x0, y0, x0 + width, y0 + height))
    return None if cut.tobytes() == pb.tobytes() else "pixels differ"


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
        return 0
    problem = check(sys.argv[2], sys.argv[3], *map(int, sys.argv[4:8]))
    print(problem or "ok")
    return 1 if problem else 0


if __name__ == "__main__":
    sys.exit(main())
