#!/usr/bin/python3
"""Writes a whisper model with random weights in whisper.cpp's ggml file layout.

Usage: make_tiny_whisper.py OUT [--eot] [--seed N] [--no-space]

The model is as small as the loader accepts and runs: the multilingual vocabulary size (so that the
language can be detected), 80 mel bins, the full audio and text context, width 64, one head and one
layer on each side, f16 weights (about 8 MB). Its words are noise: it exists to test loading, caching
and running, never what it writes down. --eot ties the decoder's output to the end-of-text token (and marks every window as
silence), so every run stops at its first chance instead of decoding to the token limit. --no-space leaves the
one-space token out of the vocabulary.
"""
import argparse
import random
import struct
import sys

MAGIC = 0x67676D6C
N_VOCAB = 51865
N_AUDIO_CTX = 1500
N_TEXT_CTX = 448
WIDTH = 64
HEADS = 1
LAYERS = 1
N_MELS = 80
N_FFT = 201
FTYPE_F16 = 1
# The multilingual vocabulary's end-of-text and no-speech tokens.
TOKEN_EOT = 50257
TOKEN_NO_SPEECH = 50362
TEXT_TOKENS = 256

F32, F16 = 0, 1


class Writer:
    def __init__(self, out, rng):
        self.out = out
        self.rng = rng

    def ints(self, *values):
        self.out.write(struct.pack("<%di" % len(values), *values))

    def tensor(self, name, shape, kind, values=None, scale=0.05):
        count = 1
        for n in shape:
            count *= n
        encoded = name.encode()
        self.ints(len(shape), len(encoded), kind)
        self.ints(*shape)
        self.out.write(encoded)
        if values is None:
            gauss = self.rng.gauss
            values = [gauss(0.0, scale) for _ in range(count)]
        self.out.write(struct.pack("<%d%s" % (count, "e" if kind == F16 else "f"), *values))


def block(w, prefix, cross):
    def attention(name):
        w.tensor(f"{prefix}.{name}_ln.weight", [WIDTH], F32, [1.0] * WIDTH)
        w.tensor(f"{prefix}.{name}_ln.bias", [WIDTH], F32, [0.0] * WIDTH)
        w.tensor(f"{prefix}.{name}.query.weight", [WIDTH, WIDTH], F16)
        w.tensor(f"{prefix}.{name}.query.bias", [WIDTH], F32)
        w.tensor(f"{prefix}.{name}.key.weight", [WIDTH, WIDTH], F16)
        w.tensor(f"{prefix}.{name}.value.weight", [WIDTH, WIDTH], F16)
        w.tensor(f"{prefix}.{name}.value.bias", [WIDTH], F32)
        w.tensor(f"{prefix}.{name}.out.weight", [WIDTH, WIDTH], F16)
        w.tensor(f"{prefix}.{name}.out.bias", [WIDTH], F32)

    w.tensor(f"{prefix}.mlp_ln.weight", [WIDTH], F32, [1.0] * WIDTH)
    w.tensor(f"{prefix}.mlp_ln.bias", [WIDTH], F32, [0.0] * WIDTH)
    w.tensor(f"{prefix}.mlp.0.weight", [WIDTH, 4 * WIDTH], F16)
    w.tensor(f"{prefix}.mlp.0.bias", [4 * WIDTH], F32)
    w.tensor(f"{prefix}.mlp.2.weight", [4 * WIDTH, WIDTH], F16)
    w.tensor(f"{prefix}.mlp.2.bias", [WIDTH], F32)
    attention("attn")
    if cross:
        attention("cross_attn")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--eot", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--no-space", action="store_true")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    with open(args.out, "wb") as out:
        w = Writer(out, rng)
        w.ints(MAGIC)
        w.ints(N_VOCAB, N_AUDIO_CTX, WIDTH, HEADS, LAYERS, N_TEXT_CTX, WIDTH, HEADS, LAYERS, N_MELS, FTYPE_F16)
        # Mel filters: n_mel, n_fft, then n_mel x n_fft floats.
        w.ints(N_MELS, N_FFT)
        out.write(struct.pack("<%df" % (N_MELS * N_FFT), *[rng.random() * 0.01 for _ in range(N_MELS * N_FFT)]))
        # The text tokens: printable ASCII by code, the rest as bracketed names; the loader names the
        # special tokens above them itself.
        words = []
        for code in range(TEXT_TOKENS):
            if code == 32 and args.no_space:
                words.append(b"<space>")
            elif 32 <= code < 127:
                words.append(bytes([code]))
            else:
                words.append(b"<%d>" % code)
        w.ints(len(words))
        for word in words:
            w.ints(len(word))
            out.write(word)

        w.tensor("encoder.positional_embedding", [WIDTH, N_AUDIO_CTX], F32)
        w.tensor("encoder.conv1.weight", [3, N_MELS, WIDTH], F16)
        w.tensor("encoder.conv1.bias", [1, WIDTH], F32)
        w.tensor("encoder.conv2.weight", [3, WIDTH, WIDTH], F16)
        w.tensor("encoder.conv2.bias", [1, WIDTH], F32)
        w.tensor("encoder.ln_post.weight", [WIDTH], F32, [1.0] * WIDTH)
        w.tensor("encoder.ln_post.bias", [WIDTH], F32, [0.0] * WIDTH)
        for layer in range(LAYERS):
            block(w, f"encoder.blocks.{layer}", cross=False)

        w.tensor("decoder.positional_embedding", [WIDTH, N_TEXT_CTX], F32)
        direction = [rng.gauss(0.0, 1.0) for _ in range(WIDTH)]
        gauss = rng.gauss
        embedding = [gauss(0.0, 0.02) for _ in range(WIDTH * N_VOCAB)]
        if args.eot:
            # The final norm gives one fixed vector whatever came before; end-of-text's row points
            # the same way, so its logit wins wherever the rules allow it. The no-speech token's row
            # points there more strongly still: the window then counts as silence, which is not retried
            # at higher temperatures for its low average log-probability.
            embedding[TOKEN_EOT * WIDTH:(TOKEN_EOT + 1) * WIDTH] = [4.0 * d for d in direction]
            embedding[TOKEN_NO_SPEECH * WIDTH:(TOKEN_NO_SPEECH + 1) * WIDTH] = [5.0 * d for d in direction]
        w.tensor("decoder.token_embedding.weight", [WIDTH, N_VOCAB], F16, embedding)
        w.tensor("decoder.ln.weight", [WIDTH], F32, [0.0] * WIDTH if args.eot else [1.0] * WIDTH)
        w.tensor("decoder.ln.bias", [WIDTH], F32, direction if args.eot else [0.0] * WIDTH)
        for layer in range(LAYERS):
            block(w, f"decoder.blocks.{layer}", cross=True)


if __name__ == "__main__":
    sys.exit(main())
