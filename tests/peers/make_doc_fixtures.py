#!/usr/bin/python3
"""Builds the document readers' hand-made fixtures: what no office suite writes on purpose.

Usage: make_doc_fixtures.py OUT_DIR

ZIP archives with chosen methods, flags and damage; a ZIP64 archive; decompression bombs; OLE compound
files (512- and 4,096-byte sectors, mini stream, a FAT loop, a directory loop) and Word 97 documents
inside them (table stream 0Table or 1Table, the encryption flag, an embedded document, fields, a table,
cp1252 and UTF-16 pieces). Everything is written with the standard library, from the formats' own
descriptions, and nothing here shares code with the readers.
"""
import io
import os
import struct
import sys
import zipfile
import zlib

ENDOFCHAIN = 0xFFFFFFFE
FREESECT = 0xFFFFFFFF
FATSECT = 0xFFFFFFFD
DIFSECT = 0xFFFFFFFC
NOSTREAM = 0xFFFFFFFF


# ---- ZIP ----------------------------------------------------------------------------------------

def zip_bytes(entries, zip64=False):
    """entries: (name, data, method) in order."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", allowZip64=True, compresslevel=9) as z:
        for name, data, method in entries:
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = method
            with z.open(info, "w", force_zip64=zip64) as f:
                f.write(data)
    return buf.getvalue()


def zip64_bytes(name, data):
    """One stored entry whose central record and end records use the ZIP64 forms throughout."""
    crc = zlib.crc32(data)
    raw = name.encode()
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 45, 0, 0, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(raw), 20)
    local += raw + struct.pack("<HHQQ", 1, 16, len(data), len(data)) + data
    extra = struct.pack("<HHQQQ", 1, 24, len(data), len(data), 0)
    central = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 45, 45, 0, 0, 0, 0, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                          len(raw), len(extra), 0, 0, 0, 0, 0xFFFFFFFF) + raw + extra
    cd_offset = len(local)
    end64_offset = cd_offset + len(central)
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064b50, 44, 45, 45, 0, 0, 1, 1, len(central), cd_offset)
    locator = struct.pack("<IIQI", 0x07064b50, 0, end64_offset, 1)
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return local + central + end64 + locator + end


def central_records(data):
    """Offsets of the central directory records' flag fields, by entry name."""
    out = {}
    at = data.find(b"PK\x01\x02")
    while at != -1:
        name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
        out[data[at + 46:at + 46 + name_len].decode()] = at
        at = data.find(b"PK\x01\x02", at + 46 + name_len + extra_len + comment_len)
    return out


def with_flag(data, name, flag):
    data = bytearray(data)
    at = central_records(bytes(data))[name]
    flags, = struct.unpack_from("<H", data, at + 8)
    struct.pack_into("<H", data, at + 8, flags | flag)
    return bytes(data)


def with_central_size(data, name, size):
    data = bytearray(data)
    at = central_records(bytes(data))[name]
    struct.pack_into("<I", data, at + 24, size)
    return bytes(data)


def with_header_offset(data, name, offset):
    data = bytearray(data)
    at = central_records(bytes(data))[name]
    struct.pack_into("<I", data, at + 42, offset)
    return bytes(data)


def bomb_xml(total):
    """A Word document part of about `total` bytes that deflates to almost nothing."""
    # One long run of one letter: deflate's best case, about a thousand to one.
    return (b'<?xml version="1.0"?><w:document><w:body><w:p><w:r><w:t>' + b"a" * total +
            b"</w:t></w:r></w:p></w:body></w:document>")


def docx(document_xml, extra=()):
    return zip_bytes([("[Content_Types].xml", b"<Types/>", zipfile.ZIP_DEFLATED),
                      ("word/document.xml", document_xml, zipfile.ZIP_DEFLATED), *extra])


# ---- compound files -----------------------------------------------------------------------------

class Cfb:
    """A compound file writer: storages and streams, small streams in the mini stream."""

    def __init__(self, version=3):
        self.version = version
        self.sector = 512 if version == 3 else 4096
        self.entries = [{"name": "Root Entry", "type": 5, "children": [], "data": b""}]

    def storage(self, parent, name):
        self.entries.append({"name": name, "type": 1, "children": [], "data": b""})
        self.entries[parent]["children"].append(len(self.entries) - 1)
        return len(self.entries) - 1

    def stream(self, parent, name, data):
        self.entries.append({"name": name, "type": 2, "children": [], "data": data})
        self.entries[parent]["children"].append(len(self.entries) - 1)
        return len(self.entries) - 1

    def build(self, fat_loop=False, directory_loop=False, huge_stream=None):
        ss = self.sector
        sectors = []  # bytes of each sector
        fat = []

        def add_chain(data):
            if not data:
                return ENDOFCHAIN
            first = len(sectors)
            pieces = [data[i:i + ss].ljust(ss, b"\0") for i in range(0, len(data), ss)]
            for i, piece in enumerate(pieces):
                sectors.append(piece)
                fat.append(first + i + 1 if i + 1 < len(pieces) else ENDOFCHAIN)
            return first

        # Small streams go into the mini stream.
        mini = bytearray()
        minifat = []
        for e in self.entries[1:]:
            if e["type"] == 2 and len(e["data"]) < 4096:
                if not e["data"]:
                    e["start"] = ENDOFCHAIN
                    continue
                first = len(mini) // 64
                count = (len(e["data"]) + 63) // 64
                mini += e["data"].ljust(count * 64, b"\0")
                minifat += [first + i + 1 if i + 1 < count else ENDOFCHAIN for i in range(count)]
                e["start"] = first
        for e in self.entries[1:]:
            if e["type"] == 2 and len(e["data"]) >= 4096:
                e["start"] = add_chain(e["data"])
        root = self.entries[0]
        root["start"] = add_chain(bytes(mini)) if mini else ENDOFCHAIN
        root["size"] = len(mini)
        minifat_bytes = b"".join(struct.pack("<I", v) for v in minifat)
        minifat_start = add_chain(minifat_bytes) if minifat else ENDOFCHAIN
        minifat_count = (len(minifat_bytes) + ss - 1) // ss

        # Each storage's children as a right-leaning chain of siblings (a valid, if unbalanced, tree).
        for e in self.entries:
            e.setdefault("left", NOSTREAM)
            e.setdefault("right", NOSTREAM)
            kids = e["children"]
            e["child"] = kids[0] if kids else NOSTREAM
            for a, b in zip(kids, kids[1:]):
                self.entries[a]["right"] = b
        if directory_loop:
            last = self.entries[0]["children"][-1]
            self.entries[last]["right"] = self.entries[0]["children"][0]
        dir_bytes = bytearray()
        for e in self.entries:
            name = e["name"].encode("utf-16-le") + b"\0\0"
            size = e.get("size", len(e["data"])) if huge_stream is None or e["name"] != huge_stream else 0x7FFFFFFF
            dir_bytes += (name.ljust(64, b"\0") + struct.pack("<HBB", len(name), e["type"], 1) +
                          struct.pack("<III", e["left"], e["right"], e["child"]) + b"\0" * 16 + b"\0" * 4 +
                          b"\0" * 16 + struct.pack("<I", e.get("start", ENDOFCHAIN)) +
                          struct.pack("<Q", size))
        while len(dir_bytes) % ss:
            dir_bytes += (b"\0" * 64 + struct.pack("<HBB", 0, 0, 0) +
                          struct.pack("<III", NOSTREAM, NOSTREAM, NOSTREAM) + b"\0" * 52)
        dir_start = add_chain(bytes(dir_bytes))

        # The FAT covers every sector, its own and the DIFAT's included.
        per = ss // 4
        fat_count = difat_count = 0
        while True:
            total = len(sectors) + fat_count + difat_count
            need_fat = (total + per - 1) // per
            need_difat = max(0, (need_fat - 109 + per - 2) // (per - 1)) if need_fat > 109 else 0
            if need_fat == fat_count and need_difat == difat_count:
                break
            fat_count, difat_count = need_fat, need_difat
        fat_first = len(sectors)
        difat_first = fat_first + fat_count
        fat += [FATSECT] * fat_count + [DIFSECT] * difat_count
        fat += [FREESECT] * (fat_count * per - len(fat))
        if fat_loop:
            fat[dir_start] = dir_start  # the directory's chain comes back to itself
        for i in range(fat_count):
            sectors.append(b"".join(struct.pack("<I", v) for v in fat[i * per:(i + 1) * per]))
        fat_sectors = list(range(fat_first, fat_first + fat_count))
        rest = fat_sectors[109:]
        for i in range(difat_count):
            chunk = rest[i * (per - 1):(i + 1) * (per - 1)]
            chunk += [FREESECT] * (per - 1 - len(chunk))
            nxt = difat_first + i + 1 if i + 1 < difat_count else ENDOFCHAIN
            sectors.append(b"".join(struct.pack("<I", v) for v in chunk + [nxt]))
        head_difat = fat_sectors[:109] + [FREESECT] * (109 - len(fat_sectors[:109]))
        header = (bytes([0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1]) + b"\0" * 16 +
                  struct.pack("<HHHHH", 0x3E, self.version, 0xFFFE, 9 if self.version == 3 else 12, 6) +
                  b"\0" * 6 +
                  struct.pack("<IIIIIIIII", len(dir_bytes) // ss if self.version == 4 else 0, fat_count,
                              dir_start, 0, 4096, minifat_start, minifat_count,
                              difat_first if difat_count else ENDOFCHAIN, difat_count) +
                  b"".join(struct.pack("<I", v) for v in head_difat))
        header = header.ljust(ss, b"\0")
        return header + b"".join(sectors)


# ---- Word 97 ------------------------------------------------------------------------------------

def word_streams(pieces, flags=0, prc=False):
    """The WordDocument and table streams of a document made of `pieces`: (text, 8-bit?)."""
    text_at = 0x600
    body = bytearray()
    descriptors = []
    cps = [0]
    for text, compressed in pieces:
        offset = text_at + len(body)
        if compressed:
            raw = text.encode("latin-1")  # the test names the bytes themselves
            descriptors.append(((offset * 2) | 0x40000000))
            cps.append(cps[-1] + len(raw))
        else:
            if offset % 2:
                body += b"\0"
                offset += 1
            raw = text if isinstance(text, bytes) else text.encode("utf-16-le")
            descriptors.append(offset)
            cps.append(cps[-1] + len(raw) // 2)
        body += raw
    fib = bytearray(text_at)
    struct.pack_into("<HH", fib, 0, 0xA5EC, 0xC1)
    struct.pack_into("<H", fib, 10, flags)
    struct.pack_into("<H", fib, 32, 14)          # csw
    struct.pack_into("<H", fib, 62, 22)          # cslw
    struct.pack_into("<H", fib, 152, 93)         # cbRgFcLcb
    plc = b"".join(struct.pack("<I", cp) for cp in cps)
    plc += b"".join(struct.pack("<HIH", 0, fc, 0) for fc in descriptors)
    clx = b""
    if prc:
        clx += b"\x01" + struct.pack("<H", 4) + b"\x00\x00\x00\x00"
    clx += b"\x02" + struct.pack("<I", len(plc)) + plc
    table = b"\0" * 16 + clx
    struct.pack_into("<II", fib, 418, 16, len(clx))  # fcClx, lcbClx
    return bytes(fib) + bytes(body), table


def word_doc(pieces, flags=0, table_name=None, prc=False, embedded=(), version=3):
    word, table = word_streams(pieces, flags, prc)
    if table_name is None:
        table_name = "1Table" if flags & 0x0200 else "0Table"
    cfb = Cfb(version)
    cfb.stream(0, "WordDocument", word)
    cfb.stream(0, table_name, table)
    if embedded:
        pool = cfb.storage(0, "ObjectPool")
        for i, inner in enumerate(embedded):
            storage = cfb.storage(pool, f"_{1000 + i}")
            if inner is None:
                cfb.stream(storage, "Contents", b"not a word document")
                continue
            w, t = word_streams(inner)
            cfb.stream(storage, "WordDocument", w)
            cfb.stream(storage, "0Table", t)
    return cfb.build()


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def put(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)

    # ZIP archives
    plain = [("a.txt", b"stored text", zipfile.ZIP_STORED), ("dir/b.txt", b"deflated " * 1000, zipfile.ZIP_DEFLATED),
             ("empty.txt", b"", zipfile.ZIP_DEFLATED)]
    put("methods.zip", zip_bytes(plain))
    put("zip64.zip", zip64_bytes("big/name.txt", b"zip64 content"))
    put("bzip2.zip", zip_bytes([("x.txt", b"hello", zipfile.ZIP_BZIP2)]))
    put("encrypted.zip", with_flag(zip_bytes([("secret.txt", b"hello", zipfile.ZIP_STORED)]), "secret.txt", 1))
    good = zip_bytes([("c.txt", b"checksum me", zipfile.ZIP_STORED)])
    put("bad_crc.zip", good.replace(b"checksum me", b"checksum mE"))
    put("longer_than_said.zip", with_central_size(zip_bytes([("d.txt", b"x" * 5000, zipfile.ZIP_DEFLATED)]),
                                                  "d.txt", 100))
    put("offset_outside.zip", with_header_offset(good, "c.txt", 0xFFFFFF00))
    put("commented.zip", good[:-2] + struct.pack("<H", 5) + b"hello")
    put("bomb.zip", zip_bytes([("zeros.bin", b"\0" * (200 << 20), zipfile.ZIP_DEFLATED)]))
    put("bomb.docx", docx(bomb_xml(65 << 20)))

    # Office Open XML
    def slide(text):
        return (f'<p:sld><p:cSld><p:spTree><p:sp><p:txBody><a:p><a:r><a:t>{text}</a:t></a:r></a:p>'
                f'</p:txBody></p:sp></p:spTree></p:cSld></p:sld>').encode()
    slides = [(f"ppt/slides/slide{i}.xml", slide(f"Text of slide {i}"), zipfile.ZIP_DEFLATED)
              for i in (3, 1, 12, 2, 10, 4, 5, 6, 7, 8, 9, 11)]
    extra = [("ppt/slides/_rels/slide1.xml.rels", b"<Relationships/>", zipfile.ZIP_DEFLATED),
             ("ppt/slideLayouts/slideLayout1.xml", slide("layout text"), zipfile.ZIP_DEFLATED),
             ("ppt/notesSlides/notesSlide1.xml", slide("speaker notes"), zipfile.ZIP_DEFLATED)]
    put("twelve.pptx", zip_bytes(slides + extra))
    put("one.pptx", zip_bytes([("ppt/slides/slide1.xml", slide("Only &amp; one<a:br/>line two"),
                                zipfile.ZIP_DEFLATED)]))

    def cell(text):
        return f"<w:tc><w:tcPr/><w:p><w:r><w:t>{text}</w:t></w:r></w:p></w:tc>"

    def row(*cells, attrs=""):
        return f"<w:tr{attrs}><w:trPr><w:trHeight/></w:trPr>" + "".join(cell(c) for c in cells) + "</w:tr>"

    def table(*rows):
        return "<w:tbl><w:tblPr/>" + "".join(rows) + "</w:tbl>"

    body = ("<w:p><w:r><w:t>Intro &amp;lt; text</w:t><w:tab/><w:t>after tab</w:t><w:br/><w:t>broken</w:t></w:r></w:p>"
            + table(row("only", "row")) +
            table(row("one"), row("cell")) +
            table(row("Name", "  Amount\t due ", attrs=' w:rsidR="00A1"'), row("Tea", "3")) +
            table(row("x", "y"), row("", "")) +
            '<w:p><w:del><w:r><w:delText>deleted</w:delText></w:r></w:del><w:r><w:t>Last</w:t></w:r></w:p>')
    document = f'<?xml version="1.0"?><w:document><w:body>{body}</w:body></w:document>'.encode()
    put("tables.docx", docx(document, [("word/footer1.xml", b"<w:p><w:t>footer</w:t></w:p>", zipfile.ZIP_DEFLATED)]))
    put("nodoc.docx", zip_bytes([("[Content_Types].xml", b"<Types/>", zipfile.ZIP_DEFLATED)]))
    put("bad_utf8.docx", docx(b"<w:p>caf\xe9</w:p>"))
    # 64 MiB of letters, then a two-byte character that the budget's one extra byte cuts in half.
    put("cut_char.docx", docx(b"a" * (64 << 20) + "\u00e9".encode()))

    # Compound files
    small = Cfb(3)
    small.stream(0, "tiny", b"mini stream data")
    st = small.storage(0, "Folder")
    small.stream(st, "big", bytes(range(256)) * 40)
    inner = small.storage(st, "Inner")
    small.stream(inner, "deep", b"deep data")
    small.stream(0, "last", b"after the folder")
    put("plain.cfb", small.build())
    put("fat_loop.cfb", small.build(fat_loop=True))
    looped = Cfb(3)
    looped.stream(0, "one", b"1")
    looped.stream(0, "two", b"2")
    put("directory_loop.cfb", looped.build(directory_loop=True))
    huge = Cfb(3)
    huge.stream(0, "huge", b"x" * 5000)
    put("huge_stream.cfb", huge.build(huge_stream="huge"))
    v4 = Cfb(4)
    v4.stream(0, "tiny", b"mini stream data")
    v4.stream(0, "big", bytes(range(256)) * 40)
    put("v4.cfb", v4.build())
    many = Cfb(3)
    many.stream(0, "large", b"L" * (8 << 20))  # needs more FAT sectors than the header lists
    put("difat.cfb", many.build())

    # Word 97 documents
    put("table0.doc", word_doc([("Read from 0Table\r", True)]))
    put("table1.doc", word_doc([("Read from 1Table\r", True)], flags=0x0200))
    put("table1_missing.doc", word_doc([("x\r", True)], flags=0x0200, table_name="0Table"))
    put("encrypted.doc", word_doc([("secret\r", True)], flags=0x0100))
    put("features.doc", word_doc([
        ("Quote \x93hi\x94 and \x81\r", True),
        ("Caf\u00e9 \u4e2d\u6587 \U0001F600\r", False),
        ("Page \x13 PAGE \x143\x15 end\r", True),
        ("a\x07b\x07\x07\r", True),
        ("line\x0bbreak\x0cpage\r\r\r\rafter", True),
    ], prc=True))
    put("embedded.doc", word_doc([("Main text\r", True)],
                                 embedded=[[("Hello\r", True)], [("   \r", True)], None, [("Third\r", True)]]))
    put("v4.doc", word_doc([("Large sectors\r", True)], version=4))
    put("lone_surrogate.doc", word_doc([(b"a\0\x00\xdcb\0\x3d\xd8\r\0", False)]))


if __name__ == "__main__":
    main()
