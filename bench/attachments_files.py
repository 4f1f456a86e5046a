#!/usr/bin/python3
"""Writes the ten files bench_attachments picks: a 20-page PDF, a 1 MB docx, a 1,000-row xlsx, a csv, a
20 MiB PNG and five text files.

Usage: attachments_files.py OUT_DIR
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
from make_pdf_fixtures import pdf_bytes, words  # noqa: E402
from make_sheet_fixtures import MAIN, PKG, REL, zip_of  # noqa: E402

WORDS = [b"report", b"quarter", b"revenue", b"growth", b"market", b"customer", b"forecast", b"margin"]


def pdf(rng):
    pages = []
    for p in range(20):
        lines = []
        for line in range(45):
            text = b" ".join(rng.choice(WORDS) for _ in range(10))
            lines.append((72, 740 - 15 * line, text))
        pages.append(dict(content=words(*lines)))
    return pdf_bytes(pages)


def docx(rng):
    w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    root = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
            'Target="word/document.xml"/></Relationships>')
    # Made-up words of random letters, so that the file itself, compressed, comes to about 1 MB.
    paragraphs = []
    while True:
        for _ in range(2000):
            text = " ".join("".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                            for _ in range(14))
            paragraphs.append(f"<w:p><w:r><w:t>{text}</w:t></w:r></w:p>")
        body = f'<w:document xmlns:w="{w}"><w:body>{"".join(paragraphs)}</w:body></w:document>'
        data = zip_of([("[Content_Types].xml", "<Types/>"), ("_rels/.rels", root), ("word/document.xml", body)])
        if len(data) >= 1_000_000:
            return data


def xlsx(rng):
    rows = []
    for r in range(1, 1001):
        cells = (f'<c r="A{r}" t="inlineStr"><is><t>item {r}</t></is></c><c r="B{r}"><v>{r * 3}</v></c>'
                 f'<c r="C{r}"><v>{rng.random():.6f}</v></c>'
                 f'<c r="D{r}" t="inlineStr"><is><t>{rng.choice(WORDS).decode()}</t></is></c>')
        rows.append(f'<row r="{r}">{cells}</row>')
    sheet = f'<worksheet xmlns="{MAIN}"><sheetData>{"".join(rows)}</sheetData></worksheet>'
    workbook = (f'<workbook xmlns="{MAIN}" xmlns:r="{REL}"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/>'
                '</sheets></workbook>')
    rels = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/worksheet" '
            'Target="worksheets/sheet1.xml"/></Relationships>')
    root = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/officeDocument" '
            'Target="xl/workbook.xml"/></Relationships>')
    return zip_of([("[Content_Types].xml", "<Types/>"), ("_rels/.rels", root), ("xl/workbook.xml", workbook),
                   ("xl/_rels/workbook.xml.rels", rels), ("xl/worksheets/sheet1.xml", sheet)])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    files = {
        "report.pdf": pdf(rng),
        "memo.docx": docx(rng),
        "sales.xlsx": xlsx(rng),
        "table.csv": "".join(f"{i},{rng.random():.6f},{rng.choice(WORDS).decode()}\n" for i in range(20000)).encode(),
        "photo.png": b"\x89PNG\r\n\x1a\n" + rng.randbytes(20 * 1024 * 1024 - 8),
    }
    for i in range(5):
        files[f"notes{i}.md"] = ("\n".join(" ".join(rng.choice(WORDS).decode() for _ in range(12))
                                           for _ in range(2000))).encode()
    for name, data in files.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
