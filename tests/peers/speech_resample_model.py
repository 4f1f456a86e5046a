#!/usr/bin/python3
"""A model of the recorder's mono mix and 16 kHz conversion, written from the arithmetic alone.

Usage: speech_resample_model.py IN OUT
IN holds lines "RATE CHANNELS" followed by one line of interleaved 32-bit floats as 8 hex digits each
(the bytes of the little-endian float, space-separated). OUT gets, for each case, one line of the
16 kHz mono result in the same form. Every 32-bit float step is rounded through struct.
"""
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def decode(word):
    return struct.unpack("<f", bytes.fromhex(word))[0]


def encode(x):
    return struct.pack("<f", x).hex()


def mix(samples, channels):
    out = []
    for at in range(0, len(samples), channels):
        chunk = samples[at:at + channels]
        total = f32(0.0)
        for s in chunk:
            total = f32(total + s)
        out.append(f32(total / len(chunk)))
    return out


def to_16k(x, rate):
    if rate == 16000 or not x:
        return x
    ratio = rate / 16000.0
    width = max(int(ratio // 1), 1)
    n = len(x)
    if width >= 2:
        y = []
        total = f32(0.0)
        for i in range(n):
            total = f32(total + x[i])
            if i >= width:
                total = f32(total - x[i - width])
            y.append(f32(total / min(width, i + 1)))
    else:
        y = x
    m = int(n / ratio)
    out = []
    for k in range(m):
        p = k * ratio
        i = int(p)
        a = y[i]
        b = y[i + 1] if i + 1 < n else a
        f = f32(p - i)
        out.append(f32(f32(f32(b - a) * f) + a))
    return out


def main():
    lines = open(sys.argv[1]).read().split("\n")
    results = []
    for at in range(0, len(lines) - 1, 2):
        rate, channels = (int(v) for v in lines[at].split())
        samples = [decode(w) for w in lines[at + 1].split()]
        mono = mix(samples, max(channels, 1))
        results.append(" ".join(encode(v) for v in to_16k(mono, rate)))
    with open(sys.argv[2], "w") as out:
        out.write("\n".join(results) + "\n")


if __name__ == "__main__":
    main()
