// A large answer's rows found in its text as they are needed: whatever the text, the reading must give
// what reading it whole gives, and the rows past the first batch arrive in later tasks.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { parseExact } from '../../src/core/exactJson';
import { kFirstBatch, readTable, useSchedule, type RowList } from '../../src/core/tableText';

let queue: (() => void)[] = [];
let restore: () => void;
beforeEach(() => {
  queue = [];
  restore = useSchedule((work) => queue.push(work));
});
afterEach(() => restore());

const runQueue = () => {
  while (queue.length > 0) queue.shift()!();
};

// The members as plain values, the rows read one by one.
function plain(read: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...read };
  const rows = read.rows as RowList<unknown> | undefined;
  if (rows && typeof rows.row === 'function') out.rows = Array.from({ length: rows.count }, (_, i) => rows.row(i));
  return out;
}

describe('readTable', () => {
  it.each([
    ['scalars of every kind', '{"columns":["a","b"],"rows":[[1,"x"],[null,true],[false,-2.5e-3]],"truncated":false,"millis":3}'],
    ['brackets, quotes and escapes inside text', String.raw`{"columns":["a"],"rows":[["a]b","c\"]d","e\\"],["[","]]\\\"]"],["\u005d","x\n]"]],"millis":1}`],
    ['white space between every token', '{ "columns" : [ "a" ] ,\n "rows" : [ [ 1 , "]" ] ,\t[ 2 ] ] , "truncated" : true , "millis" : 1 }\n'],
    ['exact integers', '{"columns":["n"],"rows":[[9007199254740993],[-9223372036854775808],[9223372036854775807],[1.5],[1e400]],"millis":9007199254740993}'],
    ['no rows', '{"columns":["a"],"rows":[],"truncated":false,"millis":0}'],
    ['rows without cells', '{"columns":[],"rows":[[],[]],"millis":0}'],
    ['rows as the last member', '{"columns":["a"],"rows":[[1],[2]]}'],
    ['members of any kind before the rows', '{"columns":["a"],"meta":{"x":[1,{"y":"]"}]},"rows":[[1]],"millis":2}'],
    ['members named as the prototype', '{"__proto__":{"a":1},"columns":["a"],"rows":[[1]],"constructor":2}'],
    // Shapes the search can't follow: read whole.
    ['a row holding an array', '{"columns":["a"],"rows":[[1,[2,3]],[4]],"millis":1}'],
    ['rows that are arrays of arrays', '{"columns":["a"],"rows":[[[1],[2]]],"millis":1}'],
    ['text after the rows', '{"columns":["a"],"rows":[[1]],"note":"a]b","millis":1}'],
    ['an object after the rows', '{"columns":["a"],"rows":[[1]],"more":{"a":1}}'],
    ['rows that are not an array', '{"columns":["a"],"rows":null,"millis":1}'],
    ['no rows member', '{"columns":["a"],"millis":1}'],
  ])('%s', (_name, text) => {
    const read = readTable(text);
    runQueue();
    expect(plain(read)).toEqual(parseExact(text));
  });

  it('reads a text that is not an object whole', () => {
    expect(readTable('[[1]]')).toEqual([[1]]);
  });

  it('refuses a text that is not JSON', () => {
    expect(() => readTable('{"columns":["a"],"rows":[[1],[2}')).toThrow(SyntaxError);
  });
});

describe('rows past the first batch', () => {
  const kRows = 12000;
  const rowOf = (i: number) => [i, `text ]"${i}`, i % 7 === 0 ? null : i * 0.5];
  const text = JSON.stringify({ columns: ['n', 's', 'x'], rows: Array.from({ length: kRows }, (_, i) => rowOf(i)), truncated: true, millis: 7 });

  it('come in later tasks, with a guessed count until then', () => {
    const read = readTable(text);
    const rows = read.rows as RowList<unknown>;
    expect([read.truncated, read.millis]).toEqual([true, 7]);
    expect([rows.found, rows.complete]).toEqual([kFirstBatch, false]);
    // The guess goes by the first rows' length; these grow longer further down.
    expect(Math.abs(rows.count - kRows)).toBeLessThan(kRows / 4);
    let told = 0;
    rows.whenComplete(() => told++);
    // A row asked for before its batch is found at once.
    expect(rows.row(7000)).toEqual(rowOf(7000));
    expect(rows.found).toBe(7001);
    runQueue();
    expect([rows.complete, rows.count, told]).toEqual([true, kRows, 1]);
    expect([rows.row(0), rows.row(kRows - 1), rows.row(kRows)]).toEqual([rowOf(0), rowOf(kRows - 1), []]);
  });

  it('are read whole when a later row shows another shape', () => {
    const odd = Array.from({ length: 3000 }, (_, i): unknown[] => (i === 2500 ? [[1], [2]] : [i]));
    const shaped = JSON.stringify({ columns: ['a'], rows: odd, millis: 1 });
    const rows = readTable(shaped).rows as RowList<unknown>;
    expect(rows.complete).toBe(false);
    runQueue();
    expect([rows.complete, rows.count, rows.row(2500), rows.row(2999)]).toEqual([true, 3000, [[1], [2]], [2999]]);
  });

  it('are read whole when a found row turns out to be half of one', () => {
    // The row at the batch's edge is taken as "[[1]" until the next batch meets what follows it.
    const odd = Array.from({ length: kFirstBatch + 10 }, (_, i): unknown[] => (i === kFirstBatch - 1 ? [[1], [2]] : [i]));
    const rows = readTable(JSON.stringify({ columns: ['a'], rows: odd, millis: 1 })).rows as RowList<unknown>;
    expect(rows.row(kFirstBatch - 1)).toEqual([[1], [2]]);
    expect([rows.complete, rows.count]).toEqual([true, kFirstBatch + 10]);
  });
});
