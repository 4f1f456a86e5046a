// The GGUF header reader on files that a separate writer lays out (tests/peers/make_gguf_fixtures.py),
// each with the writer's own account of what it wrote: every value type, nested and long arrays, both
// supported versions, the refused ones, and headers cut short at the 2 MiB the core hands over.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { GgufType, kElementLimit, readGguf, type GgufHeader, type GgufValue } from '../../src/models/gguf';

const dir = mkdtempSync(join(tmpdir(), 'velmoran-gguf-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));
execFileSync('/usr/bin/python3', [join(__dirname, '../../../tests/peers/make_gguf_fixtures.py'), dir]);

const fixtures = readdirSync(dir)
  .filter((n) => n.endsWith('.json'))
  .map((n) => n.slice(0, -'.json'.length))
  .sort();

function plain(v: GgufValue): unknown {
  if (v.type === GgufType.Array) {
    const a = v as Extract<GgufValue, { elementType: number }>;
    const out: Record<string, unknown> = { type: 9, elementType: a.elementType, count: a.count.toString(), elements: a.elements.map(plain) };
    if (!a.complete) out.complete = false;
    return out;
  }
  const s = v as { type: number; value: unknown };
  return { type: s.type, value: typeof s.value === 'bigint' ? s.value.toString() : s.value };
}

function described(h: GgufHeader) {
  return {
    version: h.version,
    tensorCount: h.tensorCount.toString(),
    partial: h.partial,
    metadata: Object.fromEntries([...h.metadata].map(([k, v]) => [k, plain(v)])),
    parameterCount: h.parameterCount,
    sizeEstimate: h.sizeEstimate,
    error: null,
  };
}

const bytesOf = (name: string) => readFileSync(join(dir, `${name}.gguf`));
const expected = (name: string) => JSON.parse(readFileSync(join(dir, `${name}.json`), 'utf8'));

describe('the GGUF header reader', () => {
  it('has every fixture the writer makes', () => {
    expect(fixtures).toEqual(
      expect.arrayContaining(['every-type-v2', 'every-type-v3', 'big-vocab', 'tensors-cut', 'model-tensors', 'v1', 'bad-magic']),
    );
  });

  it.each(fixtures)('reads %s as the writer laid it out', (name) => {
    const want = expected(name);
    // The reader takes the reply's ArrayBuffer itself, not a view on a larger one.
    const bytes = bytesOf(name);
    const buffer = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    if (want.error) {
      expect(() => readGguf(buffer)).toThrow(want.error);
      return;
    }
    expect(described(readGguf(buffer))).toEqual(want);
  });

  it('keeps 64-bit values exact, as BigInt', () => {
    const h = readGguf(bytesOf('every-type-v3'));
    expect(h.metadata.get('t.u64')).toEqual({ type: GgufType.Uint64, value: 2n ** 64n - 1n });
    expect(h.metadata.get('t.i64')).toEqual({ type: GgufType.Int64, value: -(2n ** 62n) - 7n });
  });

  it('keeps the count of a cut vocabulary but only its first elements', () => {
    const bytes = bytesOf('big-vocab');
    expect(bytes.byteLength).toBe(2 * 1024 * 1024);
    const h = readGguf(bytes);
    expect(h.partial).toBe(true);
    const tokens = h.metadata.get('tokenizer.ggml.tokens') as Extract<GgufValue, { elementType: number }>;
    expect(tokens.count).toBe(200_000n);
    expect(tokens.elements).toHaveLength(kElementLimit);
    expect(tokens.complete).toBe(false);
    expect(h.metadata.has('tokenizer.chat_template')).toBe(false);
    expect(h.metadata.get('general.architecture')).toEqual({ type: GgufType.String, value: 'llama' });
    expect(h.parameterCount).toBeNull();
  });

  it('reads a header from any cut of its bytes without throwing, and never more than it was given', () => {
    const whole = bytesOf('model-tensors');
    const full = readGguf(whole);
    expect(full.partial).toBe(false);
    for (let n = 4; n < whole.byteLength; n += 7) {
      const h = readGguf(whole.subarray(0, n));
      // The padding after the tensor descriptions is not part of the header.
      if (h.partial) expect(h.parameterCount).toBeNull();
      for (const [k, v] of h.metadata) if (v.type !== GgufType.Array) expect(v).toEqual(full.metadata.get(k));
      expect(h.metadata.size).toBeLessThanOrEqual(full.metadata.size);
    }
  });
});
