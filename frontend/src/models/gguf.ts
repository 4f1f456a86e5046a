// Reads the header of a GGUF model file from its first bytes (the core hands over at most 2 MiB of it):
// the metadata keys with their typed values and, when the bytes reach them, the tensor descriptions,
// which give the parameter count and the file's size. Everything is little-endian. Bytes that end in the
// middle of the header give a partial result that keeps every key read so far; a large array keeps its
// type and count but only its first elements, so a tokenizer's vocabulary never becomes 200,000 strings.

export const kNotGguf = "This file isn't a GGUF model.";
export const unsupportedVersion = (n: number) => `This GGUF version (${n}) isn't supported.`;

export class GgufError extends Error {
  constructor(sentence: string) {
    super(sentence);
    this.name = 'GgufError';
  }
}

export const GgufType = {
  Uint8: 0,
  Int8: 1,
  Uint16: 2,
  Int16: 3,
  Uint32: 4,
  Int32: 5,
  Float32: 6,
  Bool: 7,
  String: 8,
  Array: 9,
  Uint64: 10,
  Int64: 11,
  Float64: 12,
} as const;

// Arrays keep no more elements than this; their count is always the whole one.
export const kElementLimit = 1024;

export interface GgufScalar {
  type: number;
  value: number | bigint | boolean | string;
}

export interface GgufArray {
  type: typeof GgufType.Array;
  elementType: number;
  count: bigint;
  elements: GgufValue[];
  // False when the bytes ended inside the array: only the elements that arrived whole are kept.
  complete: boolean;
}

export type GgufValue = GgufScalar | GgufArray;

export interface GgufHeader {
  version: number;
  tensorCount: bigint;
  metadata: Map<string, GgufValue>;
  // The bytes ended before the header did.
  partial: boolean;
  // Both need every tensor description; the size also needs every tensor's type to be a known one.
  parameterCount: number | null;
  sizeEstimate: number | null;
}

// ggml's tensor types: elements per block and bytes per block. Types that were dropped from the format
// have no entry, and a tensor of a type missing here leaves the size unknown.
const kTypeSizes: Record<number, [number, number]> = {
  0: [1, 4], // F32
  1: [1, 2], // F16
  2: [32, 18], // Q4_0
  3: [32, 20], // Q4_1
  6: [32, 22], // Q5_0
  7: [32, 24], // Q5_1
  8: [32, 34], // Q8_0
  9: [32, 36], // Q8_1
  10: [256, 84], // Q2_K
  11: [256, 110], // Q3_K
  12: [256, 144], // Q4_K
  13: [256, 176], // Q5_K
  14: [256, 210], // Q6_K
  15: [256, 292], // Q8_K
  16: [256, 66], // IQ2_XXS
  17: [256, 74], // IQ2_XS
  18: [256, 98], // IQ3_XXS
  19: [256, 50], // IQ1_S
  20: [32, 18], // IQ4_NL
  21: [256, 110], // IQ3_S
  22: [256, 82], // IQ2_S
  23: [256, 136], // IQ4_XS
  24: [1, 1], // I8
  25: [1, 2], // I16
  26: [1, 4], // I32
  27: [1, 8], // I64
  28: [1, 8], // F64
  29: [256, 56], // IQ1_M
  30: [1, 2], // BF16
  34: [256, 54], // TQ1_0
  35: [256, 66], // TQ2_0
  39: [32, 17], // MXFP4
};

const kDefaultAlignment = 32;

// Thrown inside the reader when the bytes run out; never leaves it.
class Truncated extends Error {}

class Cursor {
  private view: DataView;
  private utf8 = new TextDecoder('utf-8');
  pos = 0;
  constructor(private bytes: Uint8Array) {
    this.view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  }
  private need(n: number): number {
    if (this.pos + n > this.bytes.byteLength) throw new Truncated();
    const at = this.pos;
    this.pos += n;
    return at;
  }
  u8 = () => this.view.getUint8(this.need(1));
  i8 = () => this.view.getInt8(this.need(1));
  u16 = () => this.view.getUint16(this.need(2), true);
  i16 = () => this.view.getInt16(this.need(2), true);
  u32 = () => this.view.getUint32(this.need(4), true);
  i32 = () => this.view.getInt32(this.need(4), true);
  f32 = () => this.view.getFloat32(this.need(4), true);
  f64 = () => this.view.getFloat64(this.need(8), true);
  u64 = () => this.view.getBigUint64(this.need(8), true);
  i64 = () => this.view.getBigInt64(this.need(8), true);
  // A length beyond what is left can only be a cut (or a broken file): either way the bytes end here.
  length(): number {
    const n = this.u64();
    if (n > BigInt(this.bytes.byteLength - this.pos)) throw new Truncated();
    return Number(n);
  }
  string(): string {
    const n = this.length();
    const at = this.need(n);
    return this.utf8.decode(this.bytes.subarray(at, at + n));
  }
  skipString(): void {
    this.need(this.length());
  }
  skip(n: number): void {
    this.need(n);
  }
}

const kFixedWidth: Record<number, number> = { 0: 1, 1: 1, 2: 2, 3: 2, 4: 4, 5: 4, 6: 4, 7: 1, 10: 8, 11: 8, 12: 8 };

// How each scalar type is read, by its number.
const kScalars: Record<number, (c: Cursor) => GgufScalar['value']> = {
  [GgufType.Uint8]: (c) => c.u8(),
  [GgufType.Int8]: (c) => c.i8(),
  [GgufType.Uint16]: (c) => c.u16(),
  [GgufType.Int16]: (c) => c.i16(),
  [GgufType.Uint32]: (c) => c.u32(),
  [GgufType.Int32]: (c) => c.i32(),
  [GgufType.Float32]: (c) => c.f32(),
  [GgufType.Bool]: (c) => c.u8() !== 0,
  [GgufType.String]: (c) => c.string(),
  [GgufType.Uint64]: (c) => c.u64(),
  [GgufType.Int64]: (c) => c.i64(),
  [GgufType.Float64]: (c) => c.f64(),
};

function scalar(c: Cursor, type: number): GgufScalar {
  const read = kScalars[type];
  // A type number the format does not have: these bytes are something else.
  if (!read) throw new GgufError(kNotGguf);
  return { type, value: read(c) };
}

// Reads an array; `into` holds it as far as it got, so a cut inside keeps what arrived whole.
function array(c: Cursor, into: { value?: GgufArray }): GgufArray {
  const elementType = c.u32();
  if (elementType > GgufType.Float64) throw new GgufError(kNotGguf);
  const count = c.u64();
  const a: GgufArray = { type: GgufType.Array, elementType, count, elements: [], complete: false };
  into.value = a;
  const width = kFixedWidth[elementType];
  for (let i = 0n; i < count; i++) {
    if (i < kElementLimit) {
      a.elements.push(elementType === GgufType.Array ? array(c, {}) : scalar(c, elementType));
    } else if (width !== undefined) {
      // The rest of a fixed-width array is skipped in one step.
      const left = count - i;
      if (left * BigInt(width) > BigInt(Number.MAX_SAFE_INTEGER)) throw new Truncated();
      c.skip(Number(left) * width);
      break;
    } else if (elementType === GgufType.String) {
      c.skipString();
    } else {
      array(c, {});
    }
  }
  a.complete = true;
  return a;
}

function value(c: Cursor, type: number, into: { value?: GgufArray }): GgufValue {
  return type === GgufType.Array ? array(c, into) : scalar(c, type);
}

function asNumber(v: GgufValue | undefined): number | null {
  if (!v || v.type === GgufType.Array) return null;
  const x = (v as GgufScalar).value;
  if (typeof x === 'number') return Number.isFinite(x) ? x : null;
  if (typeof x === 'bigint') return Number(x);
  return null;
}

export function readGguf(data: ArrayBuffer | Uint8Array): GgufHeader {
  const bytes = data instanceof Uint8Array ? data : new Uint8Array(data);
  const magic = [0x47, 0x47, 0x55, 0x46];
  if (bytes.byteLength < 4 || magic.some((b, i) => bytes[i] !== b)) throw new GgufError(kNotGguf);
  const c = new Cursor(bytes);
  c.skip(4);
  const header: GgufHeader = { version: 0, tensorCount: 0n, metadata: new Map(), partial: false, parameterCount: null, sizeEstimate: null };
  try {
    header.version = c.u32();
    if (header.version !== 2 && header.version !== 3) throw new GgufError(unsupportedVersion(header.version));
    header.tensorCount = c.u64();
    const kvCount = c.u64();
    for (let i = 0n; i < kvCount; i++) {
      const key = c.string();
      const type = c.u32();
      const into: { value?: GgufArray } = {};
      try {
        header.metadata.set(key, value(c, type, into));
      } catch (e) {
        if (e instanceof Truncated && into.value) header.metadata.set(key, into.value);
        throw e;
      }
    }
    readTensors(c, header);
  } catch (e) {
    if (!(e instanceof Truncated)) throw e;
    header.partial = true;
  }
  return header;
}

function readTensors(c: Cursor, header: GgufHeader): void {
  const tensors: { elements: bigint; type: number; offset: bigint }[] = [];
  for (let i = 0n; i < header.tensorCount; i++) {
    c.skipString();
    const dims = c.u32();
    let elements = 1n;
    for (let d = 0; d < dims; d++) elements *= c.u64();
    const type = c.u32();
    const offset = c.u64();
    tensors.push({ elements, type, offset });
  }
  header.parameterCount = Number(tensors.reduce((s, t) => s + t.elements, 0n));
  const alignment = BigInt(asNumber(header.metadata.get('general.alignment')) || kDefaultAlignment);
  const dataStart = ((BigInt(c.pos) + alignment - 1n) / alignment) * alignment;
  let end = 0n;
  for (const t of tensors) {
    const size = kTypeSizes[t.type];
    if (!size) return;
    const bytes = (t.elements / BigInt(size[0])) * BigInt(size[1]);
    if (t.offset + bytes > end) end = t.offset + bytes;
  }
  header.sizeEstimate = Number(dataStart + end);
}

// The metadata's number under a key (any integer or float type), or null.
export function numberOf(h: GgufHeader, key: string): number | null {
  return asNumber(h.metadata.get(key));
}

export function textOf(h: GgufHeader, key: string): string | null {
  const v = h.metadata.get(key);
  return v && v.type === GgufType.String ? ((v as GgufScalar).value as string) : null;
}

export function arrayOf(h: GgufHeader, key: string): GgufArray | null {
  const v = h.metadata.get(key);
  return v && v.type === GgufType.Array ? (v as GgufArray) : null;
}
