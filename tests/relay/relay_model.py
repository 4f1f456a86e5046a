"""The relay's push rule, written from its definition, as an oracle for the C++ buffer.

Each input line is one stream: its chunks in hex, separated by spaces ("-" for an empty chunk).
Each output line gives the text of every push, then the text of the final flush, as UTF-8 in hex
("-" for empty text).

The rule: strict-decode the held bytes plus the chunk; if the first error is an unexpected end of
data at the very end, give the text before it and hold the rest; otherwise give everything, each
invalid sequence replaced by U+FFFD (Python's decoder replaces maximal subparts).
"""
import sys


def push(held):
    try:
        return held.decode("utf-8"), b""
    except UnicodeDecodeError as e:
        if e.reason == "unexpected end of data" and e.end == len(held):
            return held[: e.start].decode("utf-8"), held[e.start :]
        return held.decode("utf-8", "replace"), b""


def show(text):
    return text.encode("utf-8").hex() or "-"


for line in sys.stdin:
    held = b""
    out = []
    for token in line.split():
        chunk = b"" if token == "-" else bytes.fromhex(token)
        text, held = push(held + chunk)
        assert len(held) <= 3
        out.append(show(text))
    out.append(show(held.decode("utf-8", "replace")))
    print(" ".join(out))
