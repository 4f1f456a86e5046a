#!/usr/bin/python3
"""Builds the spreadsheet reader's hand-made fixtures: one small table written as xlsx, xlsb, xls and ods
the way each format stores it, its 1904 twins, and the files no office suite writes on purpose (a ZIP
bomb, an encrypted xls, misleading dimensions, styled empty cells, a million repeated empty rows).

Usage: make_sheet_fixtures.py OUT_DIR

Everything is written with the standard library from the formats' own descriptions; nothing here shares
code with the reader.
"""
import io
import os
import re
import struct
import sys
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_doc_fixtures import Cfb  # noqa: E402

# The one table every format holds. Serial 45292 is 2024-01-01; 0.5 is noon; 1.5 days is 36 hours.
# (kind, value): s string, n number, d date serial, t time-of-day serial, u duration serial, b bool, e error
ROWS = [
    [("s", "Name"), ("s", "Amount"), ("s", "When"), ("s", "Flag"), ("s", "Check"), ("s", "Span")],
    [("s", "Ada"), ("n", 12), ("d", 45292), ("b", True), ("e", "#DIV/0!"), ("u", 1.5)],
    [("s", "Caf\u00e9 \u00fcber"), ("n", 2.5), ("d", 45292.5), ("b", False), ("n", -7), ("u", 0.25)],
]
OFFSET_1904 = 1462


def x(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")


def col_name(i):
    s = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s


def zip_of(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
    return buf.getvalue()


# ---- xlsx ---------------------------------------------------------------------------------------

REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def xlsx(date1904=False, shift=0, unordered=False):
    styles = (f'<styleSheet xmlns="{MAIN}"><numFmts count="2">'
              '<numFmt numFmtId="164" formatCode="yyyy\\-mm\\-dd hh:mm"/>'
              '<numFmt numFmtId="165" formatCode="[h]:mm"/>'
              '<numFmt numFmtId="166" formatCode="&quot;day&quot; 0.00"/></numFmts>'
              '<cellStyleXfs count="1"><xf numFmtId="14"/></cellStyleXfs>'
              '<cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="164"/><xf numFmtId="165"/>'
              '<xf numFmtId="166"/></cellXfs></styleSheet>')
    # Shared strings: one rich string of two runs with a phonetic run that is not part of the text.
    shared = [ROWS[0][i][1] for i in range(6)]
    sst = f'<sst xmlns="{MAIN}">' + "".join(f"<si><t>{x(s)}</t></si>" for s in shared)
    sst += '<si><r><rPr><b/></rPr><t>A</t></r><r><t xml:space="preserve">da</t></r><rPh sb="0" eb="1"><t>ei</t></rPh></si></sst>'
    cells1 = "".join(f'<c r="{col_name(i)}1" t="s"><v>{i}</v></c>' for i in range(6))

    def serial(v):
        return v - shift
    row2 = ('<c r="A2" t="s"><v>6</v></c><c r="B2"><v>12</v></c>'
            f'<c r="C2" s="1"><v>{serial(45292)}</v></c><c r="D2" t="b"><v>1</v></c>'
            '<c r="E2" t="e"><f>1/0</f><v>#DIV/0!</v></c><c r="F2" s="3"><v>1.5</v></c>')
    # Row 3 gives its cells no references: they are placed by position.
    row3 = (f'<c t="inlineStr"><is><t>{x(ROWS[2][0][1])}</t></is></c><c><v>2.5</v></c>'
            f'<c s="2"><v>{serial(45292.5)}</v></c><c t="b"><v>0</v></c><c><f>-7</f><v>-7</v></c>'
            '<c s="3"><v>0.25</v></c>')
    # Styled empty cells far out, which must not widen the range, and a lying dimension.
    rows = f'<row r="1">{cells1}</row><row r="2">{row2}</row><row r="3">{row3}</row>'
    if unordered:
        # The same cells last row first, row 2 right to left after a stale B2 that the real one replaces.
        row2_cells = re.findall(r"<c .*?</c>", row2)
        rows = (f'<row r="3">{row3}</row><row r="2"><c r="B2"><v>99</v></c>{"".join(reversed(row2_cells))}</row>'
                f'<row r="1">{cells1}</row>')
    sheet1 = (f'<worksheet xmlns="{MAIN}"><dimension ref="A1:Z99"/><sheetData>{rows}'
              '<row r="40"><c r="T40" s="4"/></row></sheetData></worksheet>')
    sheet2 = (f'<worksheet xmlns="{MAIN}"><sheetData><row r="5"><c r="C5" t="str"><f>"x"</f><v>formula text</v></c>'
              '<c r="E5" s="4"><v>3</v></c></row><row r="7"><c r="D7" t="d"><v>2024-03-05T14:30:00</v></c>'
              '</row><row r="8"><c r="C8" t="s"><v>99</v></c></row></sheetData></worksheet>')
    blank = f'<worksheet xmlns="{MAIN}"><sheetData><row r="1"><c r="A1" s="1"/><c r="B1" t="inlineStr"><is><t>  </t></is></c></row></sheetData></worksheet>'
    flag = ' date1904="1"' if date1904 else ""
    workbook = (f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><workbookPr{flag}/>'
                '<sheets><sheet name="Data" sheetId="1" r:id="rId1"/><sheet name="Chart" sheetId="4" r:id="rId4"/>'
                '<sheet name="Hidden" sheetId="2" state="hidden" r:id="rId2"/>'
                '<sheet name="Blank" sheetId="3" r:id="rId3"/></sheets></workbook>')
    rels = (f'<Relationships xmlns="{PKG}">'
            f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
            f'<Relationship Id="rId2" Type="{REL}/worksheet" Target="/xl/worksheets/sheet2.xml"/>'
            f'<Relationship Id="rId3" Type="{REL}/worksheet" Target="worksheets/../worksheets/blank.xml"/>'
            f'<Relationship Id="rId4" Type="{REL}/chartsheet" Target="chartsheets/sheet1.xml"/>'
            f'<Relationship Id="rId5" Type="{REL}/sharedStrings" Target="strings.xml"/>'
            f'<Relationship Id="rId6" Type="{REL}/styles" Target="styles.xml"/></Relationships>')
    root = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>')
    return zip_of([("[Content_Types].xml", "<Types/>"), ("_rels/.rels", root), ("xl/workbook.xml", workbook),
                   ("xl/_rels/workbook.xml.rels", rels), ("xl/strings.xml", sst), ("xl/styles.xml", styles),
                   ("xl/worksheets/sheet1.xml", sheet1), ("xl/worksheets/sheet2.xml", sheet2),
                   ("xl/worksheets/blank.xml", blank), ("xl/chartsheets/sheet1.xml", "<chartsheet/>")])


def xlsx_with_doctype():
    root = (f'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]>'
            f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>')
    return zip_of([("_rels/.rels", root), ("xl/workbook.xml", f'<workbook xmlns="{MAIN}"/>')])


def overlapping_bomb(entries=33, size=64 * 1024 * 1024):
    """Many central records that all point at one local entry of `size` zero bytes, deflated once."""
    data = b"\0" * size
    comp = zlib.compressobj(9, zlib.DEFLATED, -15)
    deflated = comp.compress(data) + comp.flush()
    crc = zlib.crc32(data)
    name = b"xl/worksheets/sheet1.xml"
    local = struct.pack("<IHHHHHIIIHH", 0x04034b50, 20, 0, 8, 0, 0, crc, len(deflated), size, len(name), 0) + name
    body = local + deflated
    central = b""
    for i in range(entries):
        n = b"xl/part%02d.xml" % i
        central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014b50, 20, 20, 0, 8, 0, 0, crc, len(deflated), size,
                               len(n), 0, 0, 0, 0, 0, 0) + n
    end = struct.pack("<IHHHHIIH", 0x06054b50, 0, 0, entries, entries, len(central), len(body), 0)
    return body + central + end


# ---- xlsb ---------------------------------------------------------------------------------------

def brt(kind, data=b""):
    def varint(v, limit):
        out = b""
        for _ in range(limit):
            b = v & 0x7F
            v >>= 7
            out += bytes([b | (0x80 if v else 0)])
            if not v:
                break
        return out
    return varint(kind, 2) + varint(len(data), 4) + data


def wide(s):
    units = s.encode("utf-16-le")
    return struct.pack("<I", len(units) // 2) + units


def rk_int(v, x100=False):
    return struct.pack("<I", ((v & 0x3FFFFFFF) << 2) | 2 | (1 if x100 else 0))


def formula(tokens):
    """grbitFlags, then a parsed formula: its token bytes (ptgInt, ptgDiv, ptgUminus) and no extra data."""
    return struct.pack("<HI", 0, len(tokens)) + tokens + struct.pack("<I", 0)


def xlsb(date1904=False, shift=0):
    shared = [c[1] for c in ROWS[0]] + ["Ada"]
    sst = brt(0x009F, struct.pack("<II", len(shared), len(shared))) + b"".join(
        brt(0x0013, b"\0" + wide(s)) for s in shared) + brt(0x00A0)
    styles = (brt(0x0267, struct.pack("<I", 2)) + brt(0x002C, struct.pack("<H", 164) + wide("yyyy-mm-dd hh:mm")) +
              brt(0x002C, struct.pack("<H", 165) + wide("[h]:mm")) + brt(0x0268) +
              brt(0x0272, struct.pack("<I", 1)) + brt(0x002F, struct.pack("<HH", 0xFFFF, 14) + b"\0" * 12) + brt(0x0273) +
              brt(0x0269, struct.pack("<I", 4)) + b"".join(
                  brt(0x002F, struct.pack("<HH", 0, f) + b"\0" * 12) for f in (0, 14, 164, 165)) + brt(0x026A))

    def cell(col, style=0):
        return struct.pack("<II", col, style)
    rows = brt(0x0000, struct.pack("<I", 0) + b"\0" * 13)
    rows += b"".join(brt(0x0007, cell(i) + struct.pack("<I", i)) for i in range(6))
    rows += brt(0x0000, struct.pack("<I", 1) + b"\0" * 13)
    rows += (brt(0x0007, cell(0) + struct.pack("<I", 6)) + brt(0x0002, cell(1) + rk_int(1200, x100=True)) +
             brt(0x0005, cell(2, 1) + struct.pack("<d", 45292 - shift)) + brt(0x0004, cell(3) + b"\1") +
             brt(0x000B, cell(4) + b"\x07" + formula(b"\x1e\x01\x00\x1e\x00\x00\x06")) + brt(0x0005, cell(5, 3) + struct.pack("<d", 1.5)))
    rows += brt(0x0000, struct.pack("<I", 2) + b"\0" * 13)
    rows += (brt(0x0006, cell(0) + wide(ROWS[2][0][1])) + brt(0x0005, cell(1) + struct.pack("<d", 2.5)) +
             brt(0x0005, cell(2, 2) + struct.pack("<d", 45292.5 - shift)) + brt(0x0004, cell(3) + b"\0") +
             brt(0x0009, cell(4) + struct.pack("<d", -7) + formula(b"\x1e\x07\x00\x13")) +
             brt(0x0005, cell(5, 3) + struct.pack("<d", 0.25)))
    sheet = brt(0x0081) + brt(0x0094, struct.pack("<IIII", 0, 99, 0, 25)) + brt(0x0091) + rows + brt(0x0092) + brt(0x0082)
    workbook = (brt(0x0083) + brt(0x0099, struct.pack("<II", 1 if date1904 else 0, 0) + wide("")) + brt(0x008F) +
                brt(0x009C, struct.pack("<II", 0, 1) + wide("rId1") + wide("Data")) +
                brt(0x009C, struct.pack("<II", 0, 2) + wide("rId9") + wide("Chart")) + brt(0x0090) + brt(0x0084))
    rels = (f'<Relationships xmlns="{PKG}">'
            f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.bin"/>'
            f'<Relationship Id="rId9" Type="{REL}/chartsheet" Target="chartsheets/sheet1.bin"/>'
            f'<Relationship Id="rId2" Type="{REL}/sharedStrings" Target="sharedStrings.bin"/>'
            f'<Relationship Id="rId3" Type="{REL}/styles" Target="styles.bin"/></Relationships>')
    root = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
            'Target="xl/workbook.bin"/></Relationships>')
    types = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
             '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
             '<Default Extension="xml" ContentType="application/xml"/>'
             '<Override PartName="/xl/workbook.bin" ContentType="application/vnd.ms-excel.sheet.binary.macroEnabled.main"/>'
             '<Override PartName="/xl/worksheets/sheet1.bin" ContentType="application/vnd.ms-excel.worksheet"/>'
             '<Override PartName="/xl/sharedStrings.bin" ContentType="application/vnd.ms-excel.sharedStrings"/>'
             '<Override PartName="/xl/styles.bin" ContentType="application/vnd.ms-excel.styles"/></Types>')
    return zip_of([("[Content_Types].xml", types), ("_rels/.rels", root), ("xl/workbook.bin", workbook),
                   ("xl/_rels/workbook.bin.rels", rels), ("xl/sharedStrings.bin", sst), ("xl/styles.bin", styles),
                   ("xl/worksheets/sheet1.bin", sheet)])


# ---- xls (BIFF8) --------------------------------------------------------------------------------

def rec(kind, data=b""):
    return struct.pack("<HH", kind, len(data)) + data


def short_str(s):
    return struct.pack("<BB", len(s), 0) + s.encode("latin-1")


def xl_str(s, wide_chars=False):
    if wide_chars:
        return struct.pack("<HB", len(s), 1) + s.encode("utf-16-le")
    return struct.pack("<HB", len(s), 0) + s.encode("latin-1")


def biff_rk_float(v):
    bits = struct.unpack("<Q", struct.pack("<d", v))[0] >> 32
    return struct.pack("<I", bits & 0xFFFFFFFC)


def xls(date1904=False, shift=0, encrypted=False):
    bof_globals = rec(0x0809, struct.pack("<HHHHII", 0x0600, 0x0005, 0, 0, 0, 0))
    # SST: the last string starts in 8-bit characters and runs on, in 16-bit ones, into a CONTINUE record.
    strings = [c[1] for c in ROWS[0]] + ["Ada"]
    body = struct.pack("<II", 8, 8) + b"".join(xl_str(s) for s in strings)
    long_text = ROWS[2][0][1]  # "Café über": é and ü fit Latin-1, so the first half is 8-bit
    first, rest = long_text[:4], long_text[4:]
    body += struct.pack("<HB", len(long_text), 0) + first.encode("latin-1")
    sst = rec(0x00FC, body) + rec(0x003C, b"\x01" + rest.encode("utf-16-le"))
    formats = rec(0x041E, struct.pack("<H", 164) + xl_str("yyyy-mm-dd hh:mm")) + rec(0x041E, struct.pack("<H", 165) + xl_str("[h]:mm"))
    xfs = b"".join(rec(0x00E0, struct.pack("<HH", 0, f) + b"\0" * 16) for f in (0, 14, 164, 165))
    globals_ = bof_globals
    if encrypted:
        globals_ += rec(0x002F, b"\x01\x00" + b"\0" * 52)
    globals_ += rec(0x0022, struct.pack("<H", 1 if date1904 else 0)) + formats + xfs
    names = [("Data", 0), ("Chart", 2)]
    sheet_records = []
    # The sheet itself, behind a dimension record that claims far more than is there.
    cells = rec(0x0200, struct.pack("<IIHHH", 0, 100, 0, 30, 0))
    cells += b"".join(rec(0x00FD, struct.pack("<HHHI", 0, i, 0, i)) for i in range(6))
    cells += rec(0x00FD, struct.pack("<HHHI", 1, 0, 0, 6))
    cells += rec(0x027E, struct.pack("<HHH", 1, 1, 0) + rk_int(1200, x100=True))
    cells += rec(0x0203, struct.pack("<HHHd", 1, 2, 1, 45292 - shift))
    cells += rec(0x0205, struct.pack("<HHHBB", 1, 3, 0, 1, 0))
    cells += rec(0x0205, struct.pack("<HHHBB", 1, 4, 0, 0x07, 1))
    cells += rec(0x0203, struct.pack("<HHHd", 1, 5, 3, 1.5))
    cells += rec(0x00FD, struct.pack("<HHHI", 2, 0, 0, 7))
    # MULRK: 2.5 as a float RK, the date serial as a float RK needs full precision so it goes in NUMBER.
    cells += rec(0x00BD, struct.pack("<HH", 2, 1) + struct.pack("<H", 0) + biff_rk_float(2.5) + struct.pack("<H", 1))
    cells += rec(0x0203, struct.pack("<HHHd", 2, 2, 2, 45292.5 - shift))
    cells += rec(0x0006, struct.pack("<HHH", 2, 3, 0) + struct.pack("<BBBBBBH", 1, 0, 0, 0, 0, 0, 0xFFFF) +
                 b"\0" * 6 + b"\0\0")
    cells += rec(0x0006, struct.pack("<HHH", 2, 4, 0) + struct.pack("<d", -7) + b"\0" * 6 + b"\0\0")
    cells += rec(0x0203, struct.pack("<HHHd", 2, 5, 3, 0.25))
    # A formula whose text result follows in a STRING record, and a LABEL in 16-bit characters.
    cells += rec(0x0006, struct.pack("<HHH", 4, 2, 0) + struct.pack("<BBBBBBH", 0, 0, 0, 0, 0, 0, 0xFFFF) +
                 b"\0" * 6 + b"\0\0") + rec(0x0207, xl_str("formula text"))
    cells += rec(0x0204, struct.pack("<HHH", 4, 3, 0) + xl_str("\u20ac wide", wide_chars=True))
    sheet = rec(0x0809, struct.pack("<HHHHII", 0x0600, 0x0010, 0, 0, 0, 0)) + cells + rec(0x000A)
    chart = rec(0x0809, struct.pack("<HHHHII", 0x0600, 0x0020, 0, 0, 0, 0)) + rec(0x000A)
    sheet_records = [sheet, chart]

    def boundsheets(offsets):
        return b"".join(rec(0x0085, struct.pack("<IBB", off, 0, kind) + short_str(name))
                        for (name, kind), off in zip(names, offsets))
    head_len = len(globals_) + len(boundsheets([0, 0])) + len(sst) + len(rec(0x000A))
    offsets, at = [], head_len
    for s in sheet_records:
        offsets.append(at)
        at += len(s)
    stream = globals_ + boundsheets(offsets) + sst + rec(0x000A) + b"".join(sheet_records)
    cfb = Cfb()
    cfb.stream(0, "Workbook", stream)
    return cfb.build()


# ---- ods ----------------------------------------------------------------------------------------

ODS_NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
          'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
          'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
          'xmlns:calcext="urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"')


def ods():
    def s(t):
        return f'<table:table-cell office:value-type="string"><text:p>{x(t)}</text:p></table:table-cell>'
    header = "".join(s(c[1]) for c in ROWS[0])
    row2 = (s("Ada") + '<table:table-cell office:value-type="float" office:value="12"><text:p>12</text:p></table:table-cell>'
            '<table:table-cell office:value-type="date" office:date-value="2024-01-01"><text:p>01/01/24</text:p></table:table-cell>'
            '<table:table-cell office:value-type="boolean" office:boolean-value="true"><text:p>TRUE</text:p></table:table-cell>'
            '<table:table-cell table:formula="of:=1/0" office:value-type="float" office:value="0" calcext:value-type="error">'
            '<text:p>#DIV/0!</text:p></table:table-cell>'
            '<table:table-cell office:value-type="time" office:time-value="PT36H00M00S"><text:p>36:00</text:p></table:table-cell>')
    row3 = ('<table:table-cell office:value-type="string"><text:p>Caf\u00e9<text:s/>\u00fcber</text:p>'
            '<office:annotation><text:p>a comment</text:p></office:annotation></table:table-cell>'
            '<table:table-cell office:value-type="currency" office:currency="EUR" office:value="2.5"><text:p>2,50 \u20ac</text:p></table:table-cell>'
            '<table:table-cell office:value-type="date" office:date-value="2024-01-01T12:00:00"><text:p>x</text:p></table:table-cell>'
            '<table:table-cell office:value-type="boolean" office:boolean-value="false"><text:p>FALSE</text:p></table:table-cell>'
            '<table:table-cell office:value-type="float" office:value="-7"><text:p>-7</text:p></table:table-cell>'
            '<table:table-cell office:value-type="time" office:time-value="PT06H00M00S"><text:p>06:00</text:p></table:table-cell>')
    empty_tail = '<table:table-cell table:number-columns-repeated="16378"/>'
    data = (f'<table:table table:name="Data"><table:table-column table:number-columns-repeated="6"/>'
            f'<table:table-header-rows><table:table-row>{header}{empty_tail}</table:table-row></table:table-header-rows>'
            f'<table:table-row-group><table:table-row>{row2}{empty_tail}</table:table-row></table:table-row-group>'
            f'<table:table-row>{row3}{empty_tail}</table:table-row>'
            '<table:table-row table:number-rows-repeated="1048573"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>'
            '</table:table>')
    shapes = ('<table:table table:name="Shapes"><table:table-row table:number-rows-repeated="4"><table:table-cell/></table:table-row>'
              '<table:table-row><table:table-cell table:number-columns-repeated="2"/>'
              '<table:table-cell table:number-columns-spanned="2" office:value-type="string"><text:p>wide</text:p><text:p>two<text:tab/>lines</text:p></table:table-cell>'
              '<table:covered-table-cell/><table:table-cell office:value-type="percentage" office:value="0.25"/></table:table-row>'
              '<table:table-row table:number-rows-repeated="2"><table:table-cell table:number-columns-repeated="3" office:value-type="float" office:value="1"/></table:table-row>'
              '</table:table>')
    blank = '<table:table table:name="Blank"><table:table-row><table:table-cell office:value-type="string"><text:p>   </text:p></table:table-cell></table:table-row></table:table>'
    content = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {ODS_NS}><office:body>'
               f'<office:spreadsheet>{data}{shapes}{blank}</office:spreadsheet></office:body></office:document-content>')
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        z.writestr(zipfile.ZipInfo("mimetype", date_time=(2024, 1, 1, 0, 0, 0)),
                   "application/vnd.oasis.opendocument.spreadsheet", zipfile.ZIP_STORED)
        z.writestr(zipfile.ZipInfo("content.xml", date_time=(2024, 1, 1, 0, 0, 0)), content, zipfile.ZIP_DEFLATED)
    return buf.getvalue()


def ods_repeats():
    """A few bytes whose repeat counts ask for every cell of the grid, and a sheet of ordinary data."""
    huge = ('<table:table table:name="Huge"><table:table-row table:number-rows-repeated="4294967295">'
            '<table:table-cell table:number-columns-repeated="4294967295" office:value-type="float" office:value="1"/>'
            '</table:table-row></table:table>')
    fine = ('<table:table table:name="Fine"><table:table-row table:number-rows-repeated="3">'
            '<table:table-cell table:number-columns-repeated="2" office:value-type="float" office:value="2"/>'
            '</table:table-row></table:table>')
    content = (f'<?xml version="1.0" encoding="UTF-8"?><office:document-content {ODS_NS}><office:body>'
               f'<office:spreadsheet>{huge}{fine}</office:spreadsheet></office:body></office:document-content>')
    return zip_of([("content.xml", content)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def put(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    put("book.xlsx", xlsx())
    put("book.xlsm", xlsx())
    put("unordered.xlsx", xlsx(unordered=True))
    put("book1904.xlsx", xlsx(date1904=True, shift=OFFSET_1904))
    put("book.xlsb", xlsb())
    put("book1904.xlsb", xlsb(date1904=True, shift=OFFSET_1904))
    put("book.xls", xls())
    put("book1904.xls", xls(date1904=True, shift=OFFSET_1904))
    put("encrypted.xls", xls(encrypted=True))
    put("book.ods", ods())
    put("repeats.ods", ods_repeats())
    put("doctype.xlsx", xlsx_with_doctype())
    put("bomb.xlsx", overlapping_bomb())
    put("xlsx_named.xls", xlsx())
    put("not_a_workbook.xlsx", b"Name,Amount\nAda,12\n")


if __name__ == "__main__":
    main()
