#!/usr/bin/python3
"""Writes the PDF text reader's hand-made fixtures, and a corpus of broken PDFs.

Usage: make_pdf_fixtures.py OUT_DIR [LIBREOFFICE_PDF ...]

Every string is placed with an explicit text matrix in Helvetica whose /Widths are all 500, so each glyph
advances exactly half the font size and the tests know where every character ends. Written with the
standard library from the PDF format's own description.

The broken corpus (OUT_DIR/broken/) is derived from the given LibreOffice PDFs and from the hand-made
ones: truncations at many offsets, flipped bytes, an object graph that loops and deep nesting.
"""
import os
import random
import sys

SIZE = 10  # the font size of every case: one glyph is 5 units wide


def pdf_bytes(pages, page_count=None):
    """pages: dicts with 'content' (bytes), optional 'mediabox' (4 numbers) and 'rotate'."""
    objects = []  # bodies, numbered from 1

    def add(body):
        objects.append(body)
        return len(objects)

    font = add(b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding "
               b"/FirstChar 32 /LastChar 126 /Widths [" + b" ".join([b"500"] * 95) + b"] >>")
    pages_id = len(objects) + 1 + 2 * len(pages)
    kids = []
    for page in pages:
        content = page["content"]
        stream = add(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
        box = page.get("mediabox", (0, 0, 612, 792))
        extra = b" /Rotate %d" % page["rotate"] if "rotate" in page else b""
        kids.append(add(b"<< /Type /Page /Parent %d 0 R /MediaBox [%s] /Contents %d 0 R "
                        b"/Resources << /Font << /F1 %d 0 R >> >>%s >>"
                        % (pages_id, " ".join(str(v) for v in box).encode(), stream, font, extra)))
    count = len(kids) if page_count is None else page_count
    assert add(b"<< /Type /Pages /Kids [%s] /Count %d >>"
               % (b" ".join(b"%d 0 R" % k for k in kids), count)) == pages_id
    catalog = add(b"<< /Type /Catalog /Pages %d 0 R >>" % pages_id)

    out = bytearray(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
    offsets = []
    for number, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for offset in offsets:
        out += b"%010d 00000 n \n" % offset
    out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, catalog, xref)
    return bytes(out)


def words(*placed, size=SIZE, before=b""):
    """One BT block per (x, y, text): each string drawn as its own word at an exact position."""
    body = bytearray(before)
    for x, y, text in placed:
        body += b"BT /F1 %g Tf 1 0 0 1 %g %g Tm (%s) Tj ET\n" % (size, x, y, text)
    return bytes(body)


def page(content, **kw):
    return dict(content=content, **kw)


def cases():
    """name -> PDF bytes. A is drawn at (100, 700) and ends at 105; B is placed relative to that."""
    a = (100, 700, b"A")
    end = 100 + SIZE / 2
    c = {}
    # Same baseline: joined within 0.2 x size, a space beyond.
    c["join"] = [page(words(a, (end + 0.1 * SIZE, 700, b"B")))]
    c["space"] = [page(words(a, (end + 0.3 * SIZE, 700, b"B")))]
    # 2 x size lower: two line feeds back on the left, one and a space on the right.
    c["far_left"] = [page(words(a, (50, 700 - 2 * SIZE, b"B")))]
    c["far_right"] = [page(words(a, (end + 0.3 * SIZE, 700 - 2 * SIZE, b"B")))]
    # 0.8 x size lower: one line feed on the left; only a space, or nothing, on the right.
    c["near_left"] = [page(words(a, (50, 700 - 0.8 * SIZE, b"B")))]
    c["near_right"] = [page(words(a, (end + 0.3 * SIZE, 700 - 0.8 * SIZE, b"B")))]
    c["near_touching"] = [page(words(a, (end + 0.1 * SIZE, 700 - 0.8 * SIZE, b"B")))]
    # Each string of a TJ array is a word of its own: -100 moves 1 unit (joined), -300 moves 3 (a space).
    c["tj"] = [page(b"BT /F1 10 Tf 1 0 0 1 100 700 Tm [(Hel) -100 (lo) -300 (World)] TJ ET\n")]
    # Inside one string no check is made, however wide the character spacing.
    c["spaced_string"] = [page(b"BT /F1 10 Tf 20 Tc 1 0 0 1 100 700 Tm (AB) Tj ET\n")]
    # Character spacing moves the next string: 4 units of Tc after A put B 4 units on (a space).
    c["char_spacing"] = [page(b"BT /F1 10 Tf 4 Tc 1 0 0 1 100 700 Tm [(A) (B)] TJ ET\n")]
    # A rise of 0.6 x size on a word that starts where the last one ended is neither a line nor a space;
    # counted twice it would pass the 1.5 x size line.
    c["rise"] = [page(b"BT /F1 10 Tf 1 0 0 1 100 700 Tm (A) Tj 8 Ts (B) Tj ET\n")]
    # A control byte, which the encoding maps to no character: nothing is written for it.
    c["no_unicode"] = [page(b"BT /F1 10 Tf 1 0 0 1 100 700 Tm (A\\001B) Tj ET\n")]
    # Twins of "space" + "near_left" on a rotated page and on a media box away from the origin.
    twin = lambda dx=0, dy=0: words((100 + dx, 700 + dy, b"A"), (end + 0.3 * SIZE + dx, 700 + dy, b"B"),
                                    (50 + dx, 700 - 0.8 * SIZE + dy, b"C"))
    c["plain_twin"] = [page(twin())]
    c["rotated_twin"] = [page(twin(), rotate=90)]
    c["offset_twin"] = [page(twin(300, 400), mediabox=(300, 400, 912, 1192))]
    # Scaled by 2 with cm: the size is 20, so a gap of 3 default units (0.3 x 10) joins and one of 5 spaces.
    scaled = b"2 0 0 2 0 0 cm\n"
    c["scaled_join"] = [page(words((50, 350, b"A"), (55 + 1.5, 350, b"B"), before=scaled))]
    c["scaled_space"] = [page(words((50, 350, b"A"), (55 + 2.5, 350, b"B"), before=scaled))]
    # Horizontal scaling 200 widens the matrix's first row: size = 10 x sqrt(2), so A ends at 107.07 and a
    # word at 109.1 is within 0.2 x size of it (with the scaling left out it would be a space away).
    c["hscaled"] = [page(b"200 Tz\n" + words((100, 700, b"A"), (109.1, 700, b"B")))]
    # Pages: an empty middle page keeps its place; blank files have no text.
    c["three_pages"] = [page(words((72, 700, b"One"))), page(b""), page(words((72, 700, b"Three")))]
    c["middle_page"] = [page(b""), page(words((72, 700, b"Two"))), page(b"")]
    c["blank"] = [page(b"")]
    c["spaces"] = [page(words((72, 700, b"   "), (72, 600, b" ")))]
    c["no_pages"] = []
    return {name: pdf_bytes(p) for name, p in c.items()}


def broken(sources):
    """name -> bytes: damaged forms of each source."""
    out = {}
    rng = random.Random(35)
    for label, data in sources.items():
        n = len(data)
        for i, cut in enumerate(sorted({9, n // 5, n // 2, (3 * n) // 4, n - 40, n - 1})):
            if 0 < cut < n:
                out["%s_cut%02d" % (label, i)] = data[:cut]
        for i in range(3):
            flipped = bytearray(data)
            for _ in range(1 + i * 12):
                at = rng.randrange(len(flipped))
                flipped[at] ^= 1 << rng.randrange(8)
            out["%s_flip%02d" % (label, i)] = bytes(flipped)
    # Pages whose kids point back at themselves.
    loop = (b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
            b"2 0 obj << /Type /Pages /Kids [2 0 R 3 0 R] /Count 2 >> endobj\n"
            b"3 0 obj << /Type /Pages /Parent 2 0 R /Kids [2 0 R] /Count 1 >> endobj\n"
            b"trailer << /Root 1 0 R >>\n%%EOF\n")
    out["loop"] = loop
    # Arrays and dictionaries nested far deeper than any document.
    deep = b"[" * 50000 + b"]" * 50000
    out["deep_array"] = (b"%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R /X " + deep + b" >> endobj\n"
                         b"2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n")
    out["deep_dict"] = b"%PDF-1.4\n1 0 obj " + b"<< /A " * 50000 + b">> " * 50000 + b"endobj\n%%EOF\n"
    content = b"q " * 20000 + b"BT /F1 10 Tf (x) Tj ET " + b"Q " * 20000
    out["deep_graphics"] = pdf_bytes([page(content)])
    return out


def main():
    out_dir = sys.argv[1]
    os.makedirs(os.path.join(out_dir, "broken"), exist_ok=True)
    made = cases()
    for name, data in made.items():
        with open(os.path.join(out_dir, name + ".pdf"), "wb") as f:
            f.write(data)
    sources = {"tj": made["tj"], "three": made["three_pages"]}
    for path in sys.argv[2:]:
        if os.path.exists(path):
            with open(path, "rb") as f:
                sources[os.path.splitext(os.path.basename(path))[0]] = f.read()
    for name, data in broken(sources).items():
        with open(os.path.join(out_dir, "broken", name + ".pdf"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
