// The line reader and the server-sent event reader under every streamed route.
import { describe, expect, it } from 'vitest';
import { LineReader } from '../../src/chat/providers/lines';
import { SseReader } from '../../src/chat/providers/sse';

function lines(pieces: string[]): string[] {
  const r = new LineReader();
  return [...pieces.flatMap((p) => r.push(p)), ...r.end()];
}

describe('LineReader', () => {
  const cases: { name: string; pieces: string[]; lines: string[] }[] = [
    { name: 'LF', pieces: ['a\nb\n'], lines: ['a', 'b'] },
    { name: 'CRLF', pieces: ['a\r\nb\r\n'], lines: ['a', 'b'] },
    { name: 'lone CR', pieces: ['a\rb\r'], lines: ['a', 'b'] },
    { name: 'CRLF split after the CR', pieces: ['a\r', '\nb\n'], lines: ['a', 'b'] },
    { name: 'CR at the end of a piece, then a new line', pieces: ['a\r', 'b\n'], lines: ['a', 'b'] },
    { name: 'CR then an empty line', pieces: ['a\r', '\r\n'], lines: ['a', ''] },
    { name: 'empty lines kept', pieces: ['\n\n'], lines: ['', ''] },
    { name: 'a line over many pieces', pieces: ['ab', 'c', 'd\ne'], lines: ['abcd', 'e'] },
    { name: 'nothing', pieces: [''], lines: [] },
  ];
  for (const c of cases) it(c.name, () => expect(lines(c.pieces)).toEqual(c.lines));

  it('holds a CR that ends a piece until the next piece says what it was', () => {
    const r = new LineReader();
    expect(r.push('x\r')).toEqual([]);
    expect(r.push('\n')).toEqual(['x']);
    expect(r.push('y\r')).toEqual([]);
    expect(r.end()).toEqual(['y']);
  });
});

describe('SseReader', () => {
  it('joins the data lines of one event with a line feed and keeps the event name', () => {
    const r = new SseReader();
    const out = [
      ...r.push('event: delta\ndata: one\ndata:two\n: comment\nid: 4\nretry: 10\n\n'),
      ...r.push('data\n\ndata:  spaced\n\n'),
    ];
    expect(out).toEqual([
      { event: 'delta', data: 'one\ntwo' },
      { event: '', data: '' },
      { event: '', data: ' spaced' },
    ]);
  });

  it('reads a last event whose blank line never came', () => {
    const r = new SseReader();
    expect(r.push('data: {"a":1}')).toEqual([]);
    expect(r.end()).toEqual([{ event: '', data: '{"a":1}' }]);
  });
});
