#!/usr/bin/python3
"""The document readers through velmoran-cli read, beside the tools anyone can install, in one run.

    docs.py VELMORAN_CLI PEAK_RSS WORK_DIR

- a .docx holding 40 MB of document XML, beside `unzip -p FILE word/document.xml` (the inflate floor):
  the time ratio (target: at most 2);
- the .docx bomb (64 MiB of XML in under 100 KB): the peak RSS (target: under 100 MiB);
- a 20 MB .doc (made by LibreOffice once and kept in WORK_DIR), beside `catdoc FILE`: the time ratio
  (target: at most 2) and both peak RSS figures.

Times are the best of five runs; output goes to /dev/null. The inputs are made once in WORK_DIR.
"""
import os
import random
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "peers"))
import make_doc_fixtures as fx  # noqa: E402

RUNS = 5
PEAK_RSS = None


def run(argv):
    """Wall time and peak RSS (bytes) of one run, output discarded, measured by the small peak_rss."""
    out = subprocess.run([PEAK_RSS, *argv], capture_output=True, text=True, check=True).stdout.split()
    if out[2] not in ("0", "1"):
        sys.exit(f"{argv} failed: exit {out[2]}")
    return float(out[0]), int(out[1])


def best(argv):
    results = [run(argv) for _ in range(RUNS)]
    return min(r[0] for r in results), max(r[1] for r in results)


def words(rng, n):
    vocabulary = ["report", "quarter", "café", "revenue", "growth", "the", "of", "and", "中文", "margin",
                  "Ærø", "forecast", "team", "product", "market", "customer", "cost", "plan", "risk", "data"]
    return " ".join(rng.choice(vocabulary) for _ in range(n))


def big_docx(path, xml_bytes):
    rng = random.Random(7)
    parts = ['<?xml version="1.0" encoding="UTF-8"?><w:document><w:body>']
    size = len(parts[0])
    k = 0
    while size < xml_bytes:
        k += 1
        if k % 50 == 0:
            rows = "".join("<w:tr w:rsidR=\"00AB\"><w:trPr/>" + "".join(
                f"<w:tc><w:tcPr/><w:p><w:r><w:t>{words(rng, 3)}</w:t></w:r></w:p></w:tc>" for _ in range(4)) +
                "</w:tr>" for _ in range(5))
            piece = f"<w:tbl><w:tblPr/>{rows}</w:tbl>"
        else:
            piece = (f'<w:p w:rsidR="00C1"><w:pPr><w:pStyle w:val="Body"/></w:pPr><w:r><w:rPr><w:b/></w:rPr>'
                     f'<w:t xml:space="preserve">{words(rng, 12)} &amp; </w:t></w:r><w:r><w:t>{words(rng, 20)}'
                     f'</w:t></w:r><w:r><w:tab/><w:t>{words(rng, 5)}</w:t></w:r></w:p>')
        parts.append(piece)
        size += len(piece.encode())
    parts.append("</w:body></w:document>")
    with open(path, "wb") as f:
        f.write(fx.docx("".join(parts).encode()))


def big_doc(path, work):
    """A 20 MB Word 97 file, written by LibreOffice from a flat ODF text of plain paragraphs."""
    rng = random.Random(11)
    source = os.path.join(work, "big.fodt")
    paras = []
    size = 0
    while size < 10 << 20:  # 10 million characters, most of them 16-bit in the file: about 20 MB
        text = words(rng, 30)
        paras.append(f"<text:p>{text}</text:p>")
        size += len(text)
    with open(source, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?><office:document '
                'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.3" '
                'office:mimetype="application/vnd.oasis.opendocument.text"><office:body><office:text>' +
                "".join(paras) + "</office:text></office:body></office:document>")
    subprocess.run(["soffice", f"-env:UserInstallation=file://{work}/profile", "--headless", "--convert-to", "doc",
                    "--outdir", work, source], check=True, capture_output=True)
    os.replace(os.path.join(work, "big.doc"), path)


def main():
    global PEAK_RSS
    cli, PEAK_RSS, work = (os.path.abspath(a) for a in sys.argv[1:4])
    os.makedirs(work, exist_ok=True)
    for tool in ("unzip", "catdoc", "soffice"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup installs it)")
    docx = os.path.join(work, "big.docx")
    if not os.path.exists(docx):
        big_docx(docx, 40 << 20)
    bomb = os.path.join(work, "bomb.docx")
    if not os.path.exists(bomb):
        with open(bomb, "wb") as f:
            f.write(fx.docx(fx.bomb_xml(65 << 20)))
    doc = os.path.join(work, "big.doc")
    if not os.path.exists(doc):
        big_doc(doc, work)

    ours, ours_rss = best([cli, "read", docx])
    floor, _ = best(["unzip", "-p", docx, "word/document.xml"])
    print(f"docx 40 MB XML ({os.path.getsize(docx) >> 10} KiB file): read {ours:.3f} s, unzip -p {floor:.3f} s, "
          f"ratio {ours / floor:.2f} (target <= 2), peak RSS {ours_rss / (1 << 20):.0f} MiB")
    _, bomb_rss = best([cli, "read", bomb])
    print(f"docx bomb ({os.path.getsize(bomb) >> 10} KiB file): peak RSS {bomb_rss / (1 << 20):.0f} MiB "
          f"(target < 100 MiB)")
    ours, ours_rss = best([cli, "read", doc])
    theirs, theirs_rss = best(["catdoc", doc])
    print(f"doc {os.path.getsize(doc) / 1e6:.1f} MB: read {ours:.3f} s, catdoc {theirs:.3f} s, "
          f"ratio {ours / theirs:.2f} (target <= 2), peak RSS {ours_rss / (1 << 20):.0f} MiB "
          f"beside catdoc's {theirs_rss / (1 << 20):.0f} MiB")


main()
