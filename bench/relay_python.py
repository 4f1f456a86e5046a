"""Python's incremental UTF-8 decoder on the relay's corpora, for comparison with the relay.

Usage: relay_python.py PIECE_BYTES FILE...
Prints one line per file: its name and the decode rate in MB/s (10^6 bytes per second), best of
several rounds, the file fed in pieces of PIECE_BYTES as a stream would arrive.
"""
import codecs
import os
import sys
import time

ROUNDS = 7


def rate(data, piece):
    pieces = [data[i : i + piece] for i in range(0, len(data), piece)]
    best = float("inf")
    for _ in range(ROUNDS):
        decoder = codecs.getincrementaldecoder("utf-8")("replace")
        start = time.perf_counter()
        for p in pieces:
            decoder.decode(p)
        decoder.decode(b"", final=True)
        best = min(best, time.perf_counter() - start)
    return len(data) / best / 1e6


piece = int(sys.argv[1])
for path in sys.argv[2:]:
    with open(path, "rb") as f:
        data = f.read()
    print(os.path.basename(path), f"{rate(data, piece):.1f}")
