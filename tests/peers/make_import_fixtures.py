#!/usr/bin/python3
"""Builds the files the data import tests add to datasets: a workbook of two sheets named as an office
suite names them, and a Word document with a paragraph and a table.

    make_import_fixtures.py OUT_DIR

Written with the standard library from the formats' own descriptions; nothing here shares code with the
readers.
"""
import io
import os
import sys
import zipfile

REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"


def x(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def zip_of(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data, zipfile.ZIP_DEFLATED)
    return buf.getvalue()


def col_name(i):
    s = ""
    i += 1
    while i:
        i, r = divmod(i - 1, 26)
        s = chr(65 + r) + s
    return s


def sheet_xml(rows):
    out = []
    for r, row in enumerate(rows, start=1):
        cells = []
        for c, value in enumerate(row):
            ref = f"{col_name(c)}{r}"
            if value is None:
                continue
            if isinstance(value, str):
                cells.append(f'<c r="{ref}" t="inlineStr"><is><t>{x(value)}</t></is></c>')
            else:
                cells.append(f'<c r="{ref}"><v>{value}</v></c>')
        out.append(f'<row r="{r}">{"".join(cells)}</row>')
    return f'<worksheet xmlns="{MAIN}"><sheetData>{"".join(out)}</sheetData></worksheet>'


def xlsx(sheets):
    names = "".join(f'<sheet name="{x(name)}" sheetId="{i + 1}" r:id="rId{i + 1}"/>'
                    for i, (name, _) in enumerate(sheets))
    workbook = f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><workbookPr/><sheets>{names}</sheets></workbook>'
    rels = (f'<Relationships xmlns="{PKG}">'
            + "".join(f'<Relationship Id="rId{i + 1}" Type="{REL}/worksheet" Target="worksheets/sheet{i + 1}.xml"/>'
                      for i in range(len(sheets)))
            + "</Relationships>")
    root = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>')
    entries = [("[Content_Types].xml", "<Types/>"), ("_rels/.rels", root), ("xl/workbook.xml", workbook),
               ("xl/_rels/workbook.xml.rels", rels)]
    entries += [(f"xl/worksheets/sheet{i + 1}.xml", sheet_xml(rows)) for i, (_, rows) in enumerate(sheets)]
    return zip_of(entries)


def docx(body):
    document = f'<?xml version="1.0"?><w:document><w:body>{body}</w:body></w:document>'
    return zip_of([("[Content_Types].xml", "<Types/>"), ("word/document.xml", document)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)

    def put(name, data):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    # Two sheets named the default way: each is labelled by the file's stem and its own name. The
    # second one's customer_id values all occur among the first one's ids.
    customers = [["id", "name", "joined"]] + [[i, f"Customer {i}", f"2024-01-{i:02d}"] for i in range(1, 11)]
    orders = [["order", "customer_id", "amount"]] + [[100 + i, (i % 10) + 1, i * 1.5] for i in range(1, 21)]
    put("sales.xlsx", xlsx([("Sheet1", customers), ("Sheet2", orders)]))

    # 25,000 rows and 12,000 rows: progress counts across the two tables of one import.
    first = [["n", "word"]] + [[i, "w"] for i in range(25000)]
    second = [["n", "word"]] + [[i, "v"] for i in range(12000)]
    put("progress.xlsx", xlsx([("Big", first), ("Small", second)]))

    def cell(text):
        return f"<w:tc><w:p><w:r><w:t>{x(text)}</w:t></w:r></w:p></w:tc>"

    def row(*cells):
        return "<w:tr>" + "".join(cell(c) for c in cells) + "</w:tr>"

    table = "<w:tbl>" + row("Item", "Price") + row("Tea", "3") + row("Cake", "4.5") + "</w:tbl>"
    put("report.docx", docx("<w:p><w:r><w:t>The quarterly report says prices went up.</w:t></w:r></w:p>" + table))


if __name__ == "__main__":
    main()
