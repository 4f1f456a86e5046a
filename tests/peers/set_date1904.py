#!/usr/bin/python3
"""Copies an xlsx file with date1904 set in its workbook part (the writer has no switch for it).

Usage: set_date1904.py IN.xlsx OUT.xlsx
"""
import re
import sys
import zipfile

with zipfile.ZipFile(sys.argv[1]) as src, zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as out:
    for info in src.infolist():
        data = src.read(info.filename)
        if info.filename == "xl/workbook.xml":
            text = data.decode()
            if "<workbookPr" in text:
                text, n = re.subn(r"<workbookPr", '<workbookPr date1904="1"', text, count=1)
            else:
                text = re.sub(r"(<workbook[^>]*>)", r'\1<workbookPr date1904="1"/>', text, count=1)
            data = text.encode()
        out.writestr(info, data)
