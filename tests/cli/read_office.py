#!/usr/bin/python3
"""velmoran-cli read on files LibreOffice made from the flat ODF sources in tests/fixtures/docs, against
LibreOffice's own UTF-8 text export of the same document.

    read_office.py VELMORAN_CLI FIXTURE_DIR

.doc   the words in the order of the text export; table cells joined by " | "; each field's result
       without its instructions
.docx  the same text plus the table, its cells as text
.pptx  twelve pages numbered 1 to 12, unit "slides"
.pdf   three numbered pages, each its own page's text; a truncated copy gives the unusual-format sentence
and the tool neither needs nor makes a data folder. Prints "N passed, N failed"; exits 1 on a failure.
"""
import json
import os
import subprocess
import sys
import tempfile

from tally import check, summary


def words(text):
    # The page-number field's result depends on page layout, which the text export does not do (it
    # writes 0); every other word must match.
    return [w for w in text.replace("\ufeff", "").split() if w != "|" and not w.isdigit()]


def read(cli, path, env):
    run = subprocess.run([cli, "read", path], capture_output=True, text=True, env=env)
    if run.returncode != 0:
        return None, run.stderr
    return json.loads(run.stdout), run.stderr


def main():
    cli, fixtures = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_STATE_HOME=os.path.join(home, "state"), XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_RUNTIME_DIR=os.path.join(home, "run"))
        with open(os.path.join(fixtures, "sample.txt"), encoding="utf-8") as f:
            oracle = f.read()

        doc, err = read(cli, os.path.join(fixtures, "sample.doc"), env)
        check(doc is not None, f"sample.doc read: {err}")
        if doc:
            text = doc["pages"][0]["text"]
            check(words(text) == words(oracle), f"doc words in the export's order:\n{text!r}\n{oracle!r}")
            check("Item | Price | Note |" in text, "doc table cells joined by ' | '")
            check("PAGE" not in text and "DATE" not in text and "page 1 of the report, dated 2024-03-15." in text,
                  f"doc fields give their results only: {text!r}")
            check(doc["unit"] == "pages" and doc["tables"] == [] and doc["pages"][0]["number"] is None,
                  "doc: one unnumbered page")

        docx, err = read(cli, os.path.join(fixtures, "sample.docx"), env)
        check(docx is not None, f"sample.docx read: {err}")
        if docx:
            text = docx["pages"][0]["text"]
            check(all(w in text for w in words(oracle)), f"docx text holds every word: {text!r}")
            rows = [[c["value"] for c in row] for row in docx["tables"][0]["rows"]] if docx["tables"] else []
            check(rows == [["Item", "Price", "Note"], ["Tea", "3.50", "Green"], ["Coffee", "4.20", "Crème"]],
                  f"docx table: {rows}")
            check(docx["tables"] and docx["tables"][0]["name"] == "sample table 1", "docx table name")
            kinds = {c["kind"] for row in docx["tables"][0]["rows"] for c in row} if docx["tables"] else set()
            check(kinds == {"text"}, f"docx cells are text: {kinds}")

        pptx, err = read(cli, os.path.join(fixtures, "sample.pptx"), env)
        check(pptx is not None, f"sample.pptx read: {err}")
        if pptx:
            check(pptx["unit"] == "slides", "pptx unit")
            check([p["number"] for p in pptx["pages"]] == list(range(1, 13)), "pptx pages 1 to 12")
            check(all(p["text"].startswith(f"Slide {p['number']} title") for p in pptx["pages"]),
                  "pptx each page its own slide's text")
            check("café 中文" in pptx["pages"][11]["text"], "pptx accented and CJK text")

        pdf, err = read(cli, os.path.join(fixtures, "pages.pdf"), env)
        check(pdf is not None, f"pages.pdf read: {err}")
        if pdf:
            check([p["number"] for p in pdf["pages"]] == [1, 2, 3] and pdf["unit"] == "pages", "pdf pages 1 to 3")
            starts = ["Field notes", "The second page starts here", "The third page is short."]
            check(all(p["text"].startswith(s) for p, s in zip(pdf["pages"], starts)),
                  f"pdf each page its own text: {[p['text'][:30] for p in pdf['pages']]}")
            check("Crème brûlée" in pdf["pages"][0]["text"], "pdf accented text")
        with tempfile.TemporaryDirectory() as scratch:
            with open(os.path.join(fixtures, "pages.pdf"), "rb") as f:
                whole = f.read()
            cut = os.path.join(scratch, "cut.pdf")
            with open(cut, "wb") as f:
                f.write(whole[: len(whole) // 2])
            run = subprocess.run([cli, "read", cut], capture_output=True, text=True, env=env)
            check(run.returncode == 1 and run.stdout == "" and run.stderr.startswith("Couldn't read this PDF") and
                  run.stderr.endswith("\n") and run.stderr.count("\n") == 1,
                  f"a truncated PDF: one sentence and exit 1: {run.returncode} {run.stderr!r}")

        run = subprocess.run([cli, "read", os.path.join(fixtures, "missing.doc")], capture_output=True, text=True,
                             env=env)
        check(run.returncode == 1 and run.stdout == "" and
              run.stderr == "Couldn't open this file: No such file or directory (os error 2)\n",
              f"a refusal on stderr with exit 1: {run.returncode} {run.stderr!r}")
        check(sorted(os.listdir(home)) == [], f"no data folder made: {os.listdir(home)}")
    sys.exit(summary())


main()
