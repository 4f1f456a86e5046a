"""ANSI stripping as the regular expression defines it, as an oracle for the hand scanner.

Each input line is one text as UTF-8 in hex ("-" for empty); each output line is the text with every
match removed, in the same form.
"""
import re
import sys

PATTERN = re.compile("\x1b\\[[0-9;?]*[ -/]*[@-~]")

for line in sys.stdin:
    token = line.strip()
    text = "" if token == "-" else bytes.fromhex(token).decode("utf-8")
    print(PATTERN.sub("", text).encode("utf-8").hex() or "-")
