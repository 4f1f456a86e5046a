#!/usr/bin/python3
"""Writes GGUF header fixtures, each beside a description of what it holds, for the frontend's reader.

    /usr/bin/python3 make_gguf_fixtures.py OUTDIR

For every fixture NAME it writes OUTDIR/NAME.gguf and OUTDIR/NAME.json. The JSON is this writer's own
account of the bytes, laid out the way the reader reports them: {"version", "tensorCount", "partial",
"metadata": {key: value}, "parameterCount", "sizeEstimate", "error"}. A value is {"type": n, "value": v}
for a scalar (64-bit integers as decimal strings, floats as the float32 or float64 the bytes hold) and
{"type": 9, "elementType": n, "count": "n", "elements": [...]} for an array, whose elements stop at the
first 1,024. A fixture cut short lists only the keys that were whole before the cut, plus the array the
cut fell into with its count and the elements that arrived whole ("complete": false). Values are laid
out little-endian, as the published format describes; nothing here reads a GGUF file.
"""

import json
import os
import struct
import sys

UINT8, INT8, UINT16, INT16, UINT32, INT32, FLOAT32, BOOL, STRING, ARRAY, UINT64, INT64, FLOAT64 = range(13)
SCALAR = {
    UINT8: "<B", INT8: "<b", UINT16: "<H", INT16: "<h", UINT32: "<I", INT32: "<i",
    FLOAT32: "<f", BOOL: "<?", UINT64: "<Q", INT64: "<q", FLOAT64: "<d",
}
ELEMENT_LIMIT = 1024
CUT = 2 * 1024 * 1024

# ggml tensor types this writer uses: (elements per block, bytes per block).
TYPE_SIZES = {0: (1, 4), 1: (1, 2), 2: (32, 18), 8: (32, 34), 12: (256, 144), 14: (256, 210), 30: (1, 2)}


def gstr(text):
    b = text.encode("utf-8")
    return struct.pack("<Q", len(b)) + b


class Value:
    def __init__(self, type_, value, element_type=None):
        self.type, self.value, self.element_type = type_, value, element_type

    def encode(self):
        return struct.pack("<I", self.type) + self.payload()

    def payload(self):
        if self.type == STRING:
            return gstr(self.value)
        if self.type == ARRAY:
            out = struct.pack("<IQ", self.element_type, len(self.value))
            return out + b"".join(e.payload() for e in self.value)
        return struct.pack(SCALAR[self.type], self.value)

    def describe(self, limit=None):
        if self.type == ARRAY:
            elements = self.value if limit is None else self.value[:limit]
            return {
                "type": ARRAY,
                "elementType": self.element_type,
                "count": str(len(self.value)),
                "elements": [e.describe() for e in elements[:ELEMENT_LIMIT]],
            }
        v = self.value
        if self.type in (UINT64, INT64):
            v = str(v)
        elif self.type == FLOAT32:
            v = struct.unpack("<f", struct.pack("<f", v))[0]
        return {"type": self.type, "value": v}


def arr(element_type, values):
    return Value(ARRAY, [v if isinstance(v, Value) else Value(element_type, v) for v in values], element_type)


def header(version, kvs, tensors=(), alignment=32):
    """The header bytes and the description's parts: kvs are (key, Value), tensors (name, dims, type)."""
    out = b"GGUF" + struct.pack("<I", version)
    out += struct.pack("<QQ", len(tensors), len(kvs))
    spans = []
    for key, value in kvs:
        start = len(out)
        out += gstr(key) + value.encode()
        spans.append((key, value, start, len(out)))
    offset = 0
    infos = b""
    sizes = []
    for name, dims, ttype in tensors:
        infos += gstr(name) + struct.pack("<I", len(dims)) + b"".join(struct.pack("<Q", d) for d in dims)
        infos += struct.pack("<IQ", ttype, offset)
        count = 1
        for d in dims:
            count *= d
        block, size = TYPE_SIZES[ttype]
        nbytes = count // block * size
        sizes.append((count, nbytes, offset))
        offset += (nbytes + alignment - 1) // alignment * alignment
    tensors_start = len(out)
    out += infos
    data_start = (len(out) + alignment - 1) // alignment * alignment
    estimate = data_start + max((o + n for _, n, o in sizes), default=0)
    params = sum(c for c, _, _ in sizes)
    return out, spans, tensors_start, len(out), params, estimate


def element_ends(value, start):
    """Where each element of an array value ends, from the value's first byte (after its type)."""
    pos = start + 4 + 4 + 8
    ends = []
    for e in value.value:
        pos += len(e.payload())
        ends.append(pos)
    return ends


def write(outdir, name, version, kvs, tensors=(), alignment=32, cut=None, padding=0):
    data, spans, t_start, t_end, params, estimate = header(version, kvs, tensors, alignment)
    data += b"\0" * padding
    partial = False
    if cut is not None and cut < len(data):
        data = data[:cut]
        partial = True
    metadata = {}
    for key, value, start, end in spans:
        if end <= len(data):
            metadata[key] = value.describe()
            continue
        # The cut falls into this key: an array whose count arrived keeps the elements that are whole.
        value_start = start + len(gstr(key))
        if value.type == ARRAY and value_start + 16 <= len(data):
            whole = sum(1 for e in element_ends(value, value_start) if e <= len(data))
            d = value.describe(limit=whole)
            d["complete"] = False
            metadata[key] = d
        break
    reached = t_end <= len(data)
    description = {
        "version": version,
        "tensorCount": str(len(tensors)),
        "partial": partial,
        "metadata": metadata,
        "parameterCount": params if reached else None,
        "sizeEstimate": estimate if reached else None,
        "error": None,
    }
    with open(os.path.join(outdir, name + ".gguf"), "wb") as f:
        f.write(data)
    with open(os.path.join(outdir, name + ".json"), "w") as f:
        json.dump(description, f, indent=1)


def write_error(outdir, name, data, error):
    with open(os.path.join(outdir, name + ".gguf"), "wb") as f:
        f.write(data)
    with open(os.path.join(outdir, name + ".json"), "w") as f:
        json.dump({"error": error}, f)


def model_kvs(arch="llama", tokens=None, extra=()):
    kvs = [
        ("general.architecture", Value(STRING, arch)),
        ("general.name", Value(STRING, "Tiny Llama 1B Instruct")),
        ("general.size_label", Value(STRING, "1.1B")),
        ("general.file_type", Value(UINT32, 15)),
        ("general.alignment", Value(UINT32, 64)),
        (arch + ".context_length", Value(UINT32, 131072)),
        (arch + ".embedding_length", Value(UINT32, 2048)),
        (arch + ".block_count", Value(UINT32, 16)),
        (arch + ".attention.head_count", Value(UINT32, 32)),
        (arch + ".attention.head_count_kv", Value(UINT32, 8)),
    ]
    kvs += list(extra)
    if tokens is not None:
        kvs.append(("tokenizer.ggml.model", Value(STRING, "gpt2")))
        kvs.append(("tokenizer.ggml.tokens", arr(STRING, tokens)))
    kvs.append(("tokenizer.chat_template", Value(STRING, "{% for m in messages %}{{ m.content }}{% endfor %}")))
    return kvs


def every_type():
    return [
        ("t.u8", Value(UINT8, 250)),
        ("t.i8", Value(INT8, -100)),
        ("t.u16", Value(UINT16, 65000)),
        ("t.i16", Value(INT16, -32000)),
        ("t.u32", Value(UINT32, 4000000000)),
        ("t.i32", Value(INT32, -2000000000)),
        ("t.f32", Value(FLOAT32, 0.1)),
        ("t.bool", Value(BOOL, True)),
        ("t.str", Value(STRING, "grüße, 世界")),
        ("t.u64", Value(UINT64, 2 ** 64 - 1)),
        ("t.i64", Value(INT64, -(2 ** 62) - 7)),
        ("t.f64", Value(FLOAT64, 3.141592653589793)),
        ("t.empty", arr(INT32, [])),
        ("t.nested", arr(ARRAY, [arr(UINT16, [1, 2, 3]), arr(STRING, ["a", "bc"]), arr(FLOAT64, [])])),
        ("t.long", arr(INT64, list(range(-1000, 1000)))),
    ]


TENSORS = [
    ("token_embd.weight", [2048, 32000], 12),
    ("blk.0.attn_q.weight", [2048, 2048], 8),
    ("blk.0.attn_norm.weight", [2048], 0),
    ("output.weight", [2048, 32000], 14),
]


def main():
    outdir = sys.argv[1]
    os.makedirs(outdir, exist_ok=True)
    write(outdir, "every-type-v3", 3, every_type())
    write(outdir, "every-type-v2", 2, every_type())
    write(outdir, "model-tensors", 3, model_kvs(tokens=["<s>", "</s>", "hello"]), TENSORS, alignment=64, padding=128)
    write(outdir, "model-default-alignment", 3, [kv for kv in model_kvs(tokens=["a"]) if kv[0] != "general.alignment"], TENSORS[:3])
    # The metadata fits, the tensor descriptions do not.
    full, _, t_start, _, _, _ = header(3, model_kvs(tokens=["a", "b"]), TENSORS)
    write(outdir, "tensors-cut", 3, model_kvs(tokens=["a", "b"]), TENSORS, cut=t_start + 30)
    write(outdir, "clip", 3, [("general.architecture", Value(STRING, "clip")), ("general.name", Value(STRING, "mmproj"))])
    vocab = ["tok%06d" % i for i in range(200000)]
    write(outdir, "big-vocab", 3, model_kvs(tokens=vocab), TENSORS, cut=CUT)
    write(outdir, "cut-in-key", 3, every_type(), cut=60)
    write_error(outdir, "v1", b"GGUF" + struct.pack("<III", 1, 0, 0), "This GGUF version (1) isn't supported.")
    write_error(outdir, "v4", b"GGUF" + struct.pack("<IQQ", 4, 0, 0), "This GGUF version (4) isn't supported.")
    write_error(outdir, "bad-magic", b"GGML" + struct.pack("<IQQ", 3, 0, 0), "This file isn't a GGUF model.")
    write_error(outdir, "html", b"<!DOCTYPE html><html>Not found</html>", "This file isn't a GGUF model.")
    write_error(outdir, "empty", b"", "This file isn't a GGUF model.")


if __name__ == "__main__":
    main()
