#!/usr/bin/python3
"""Stands in for velmoran-pdftext, misbehaving in one chosen way, to test the app's side of it.

Usage: fake_pdftext.py MODE    (the PDF arrives on standard input, the answer goes to standard output)

Modes: good (a well-formed answer of one page "fake"), crash, hang, hang_unread, early, garbage,
overlong (a length beyond the text), bad_utf8, exit_after (a good answer, then exit code 1), error4
(a well-formed load error: password-protected).
"""
import os
import signal
import struct
import sys
import time

MAGIC = b"VPDFTXT1"


def text_answer(pages, text, length=None):
    return MAGIC + b"T" + struct.pack("<IQ", pages, len(text) if length is None else length) + text


def main():
    mode = sys.argv[1]
    out = sys.stdout.buffer
    if mode == "early":
        return 0
    if mode == "hang_unread":
        time.sleep(3600)
    sys.stdin.buffer.read()
    if mode == "good":
        out.write(text_answer(1, b"fake\f"))
    elif mode == "crash":
        out.write(MAGIC)
        out.flush()
        os.kill(os.getpid(), signal.SIGSEGV)
    elif mode == "hang":
        time.sleep(3600)
    elif mode == "garbage":
        out.write(os.urandom(4096))
    elif mode == "overlong":
        out.write(text_answer(1, b"fake\f", 1 << 20))
    elif mode == "bad_utf8":
        out.write(text_answer(1, b"fa\xffke\f"))
    elif mode == "exit_after":
        out.write(text_answer(1, b"fake\f"))
        out.flush()
        return 1
    elif mode == "error4":
        out.write(MAGIC + b"E" + struct.pack("<i", 4))
    return 0


if __name__ == "__main__":
    sys.exit(main())
