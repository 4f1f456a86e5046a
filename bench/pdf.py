#!/usr/bin/python3
"""PDF text through velmoran-cli read beside pdftotext, in one run.

    pdf.py VELMORAN_CLI PEAK_RSS PDF_RSS WORK_DIR

On a 300-page and a 20-page PDF that LibreOffice makes once in WORK_DIR (embedded subset fonts):
- wall time of `velmoran-cli read FILE` beside `pdftotext FILE -` (best of five each), as a ratio
  (target on the large file: at most 1.1, the helper's start-up included);
- the helper's start-up alone: velmoran-cli read on a one-page PDF;
- the app process's own peak RSS (bench_pdf_rss: the app's side in one process, the helper apart) beside
  its budget, the file's size plus three times the text's plus 16 MiB.
"""
import os
import random
import shutil
import subprocess
import sys

RUNS = 5
MIB = 1 << 20


def run(peak_rss, argv):
    out = subprocess.run([peak_rss, *argv], capture_output=True, text=True, check=True).stdout.split()
    if out[2] != "0":
        sys.exit(f"{argv} failed: exit {out[2]}")
    return float(out[0])


def best(peak_rss, argv):
    return min(run(peak_rss, argv) for _ in range(RUNS))


def make_pdf(work, name, pages):
    path = os.path.join(work, name + ".pdf")
    if os.path.exists(path):
        return path
    rng = random.Random(pages)
    vocabulary = ["report", "quarter", "café", "revenue", "growth", "the", "of", "and", "margin", "Ærø",
                  "forecast", "team", "product", "market", "customer", "cost", "plan", "risk", "data", "naïve"]
    body = []
    for p in range(pages):
        style = ' text:style-name="Break"' if p else ""
        body.append(f"<text:h{style} text:outline-level=\"1\">Page {p + 1}</text:h>")
        for _ in range(9):
            body.append("<text:p>" + " ".join(rng.choice(vocabulary) for _ in range(45)) + "</text:p>")
    source = os.path.join(work, name + ".fodt")
    with open(source, "w", encoding="utf-8") as f:
        f.write('<?xml version="1.0" encoding="UTF-8"?><office:document '
                'xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
                'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
                'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
                'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" office:version="1.3" '
                'office:mimetype="application/vnd.oasis.opendocument.text"><office:automatic-styles>'
                '<style:style style:name="Break" style:family="paragraph"><style:paragraph-properties '
                'fo:break-before="page"/></style:style></office:automatic-styles><office:body><office:text>'
                + "".join(body) + "</office:text></office:body></office:document>")
    subprocess.run(["soffice", f"-env:UserInstallation=file://{work}/profile", "--headless", "--convert-to", "pdf",
                    "--outdir", work, source], check=True, capture_output=True)
    return path


def main():
    cli, peak_rss, pdf_rss, work = (os.path.abspath(a) for a in sys.argv[1:5])
    os.makedirs(work, exist_ok=True)
    for tool in ("pdftotext", "soffice"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is not installed (scripts/setup installs it)")
    env_home = os.path.join(work, "home")
    os.makedirs(env_home, exist_ok=True)
    os.environ.update(HOME=env_home, XDG_DATA_HOME=os.path.join(env_home, "data"))
    one = make_pdf(work, "one", 1)
    startup = best(peak_rss, [cli, "read", one])
    print(f"helper start-up (velmoran-cli read, one page): {startup * 1000:.1f} ms")
    for name, pages in (("large", 300), ("small", 20)):
        path = make_pdf(work, name, pages)
        ours = best(peak_rss, [cli, "read", path])
        reference = best(peak_rss, ["pdftotext", path, "-"])
        print(f"{pages}-page PDF ({os.path.getsize(path) / MIB:.1f} MiB): velmoran-cli read {ours * 1000:.1f} ms, "
              f"pdftotext {reference * 1000:.1f} ms, ratio {ours / reference:.2f}"
              + (" (target: at most 1.1)" if pages == 300 else ""))
        rss, size, text = (int(v) for v in subprocess.run([pdf_rss, path], capture_output=True, text=True,
                                                          check=True).stdout.split())
        budget = size + 3 * text + 16 * MIB
        print(f"  app peak RSS {rss / MIB:.1f} MiB, budget {budget / MIB:.1f} MiB (file {size / MIB:.1f} MiB, "
              f"text {text / MIB:.1f} MiB): ratio {rss / budget:.2f} (target: at most 1)")


main()
