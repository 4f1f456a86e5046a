// A large JSON answer of the shape {..., "rows": [[cell, ...], ...], ...} read without building it whole:
// the members other than "rows" are read at once, each row is found by its brackets and read only when
// asked for, with the exact-integer reader. Finding the rows is one pass of native string searches, done
// up to a first batch at once and the rest in batches handed to the event loop, so a screen can draw its
// first rows before the whole answer has been looked through. A text of any other shape (or one this
// reader can't follow) is read whole, the same way parseExact reads it.
import { parseExact } from './exactJson';

// Rows found at once (more than a screen shows), and in each later batch.
export const kFirstBatch = 256;
export const kBatch = 5000;

type Schedule = (work: () => void) => void;

const soon: Schedule = (work) => {
  if (typeof MessageChannel === 'undefined') {
    setTimeout(work, 0);
    return;
  }
  // A message runs as soon as the loop is free; setTimeout waits at least 4 ms once nested.
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    work();
  };
  channel.port2.postMessage(0);
};

// The later batches start once the next frame is drawn, which shows the first rows; each batch runs as
// a task of its own, so frames are drawn between them.
let scheduled: Schedule = soon;
let afterFrame: Schedule = (work) => {
  if (typeof requestAnimationFrame === 'undefined') soon(work);
  else requestAnimationFrame(() => soon(work));
};

// Tests run the batches themselves.
export function useSchedule(schedule: Schedule): () => void {
  const before = [scheduled, afterFrame];
  scheduled = afterFrame = schedule;
  return () => {
    [scheduled, afterFrame] = before;
  };
}

export interface RowList<T> {
  // Rows known so far; `complete` once every row has been found.
  readonly found: number;
  readonly complete: boolean;
  // The number of rows once complete, and a guess from the rows' text before.
  readonly count: number;
  row(index: number): T[];
  // Called once, when the list becomes complete; returns a function that forgets the callback.
  whenComplete(callback: () => void): () => void;
}

class ArrayRows<T> implements RowList<T> {
  constructor(private readonly rows: T[][]) {}
  get found() {
    return this.rows.length;
  }
  readonly complete = true;
  get count() {
    return this.rows.length;
  }
  row(index: number): T[] {
    return this.rows[index];
  }
  whenComplete(): () => void {
    return () => {};
  }
}

export const rowsOf = <T>(rows: T[][]): RowList<T> => new ArrayRows(rows);

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

class Unreadable extends Error {}

function unreadable(): never {
  throw new Unreadable();
}

// The index just past the string literal whose opening quote is at `quote`.
function stringEnd(text: string, quote: number): number {
  let q = quote + 1;
  for (;;) {
    q = text.indexOf('"', q);
    if (q < 0) unreadable();
    let b = q - 1;
    while (text.charCodeAt(b) === 0x5c) b--;
    if ((q - 1 - b) % 2 === 0) return q + 1;
    q++;
  }
}

// The index just past the value starting at `at` (a scalar, or any nesting of arrays and objects).
function valueEnd(text: string, at: number): number {
  let depth = 0;
  let i = at;
  for (; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 0x22) {
      i = stringEnd(text, i) - 1;
      if (depth === 0) return i + 1;
    } else if (c === 0x5b || c === 0x7b) depth++;
    else if (c === 0x5d || c === 0x7d) {
      if (depth === 0) return i;
      if (--depth === 0) return i + 1;
    } else if (depth === 0 && (c === 0x2c || isSpace(c))) return i;
  }
  if (depth !== 0) unreadable();
  return i;
}

function skipSpace(text: string, at: number): number {
  while (at < text.length && isSpace(text.charCodeAt(at))) at++;
  return at;
}

function skipSpaceBack(text: string, at: number): number {
  while (at >= 0 && isSpace(text.charCodeAt(at))) at--;
  return at;
}

// The members after the rows array, read from the end of the text: with only scalar members there (as
// an answer's counts and flags are), the first character that is not part of `,"key":scalar` from the
// end is the array's closing bracket. Null when the tail has another shape.
function tailMembers(text: string): { members: [string, unknown][]; close: number } | null {
  let at = skipSpaceBack(text, text.length - 1);
  if (text[at] !== '}') return null;
  at = skipSpaceBack(text, at - 1);
  const members: [string, unknown][] = [];
  while (text[at] !== ']') {
    const valueLast = at;
    while (at >= 0 && /[-+.0-9A-Za-z]/.test(text[at])) at--;
    if (at === valueLast) return null;
    const value = parseExact(text.slice(at + 1, valueLast + 1));
    at = skipSpaceBack(text, at);
    if (text[at] !== ':') return null;
    at = skipSpaceBack(text, at - 1);
    if (text[at] !== '"') return null;
    const open = text.lastIndexOf('"', at - 1);
    if (open < 0 || text.slice(open + 1, at).includes('\\')) return null;
    members.unshift([text.slice(open + 1, at), value]);
    at = skipSpaceBack(text, open - 1);
    if (text[at] !== ',') return null;
    at = skipSpaceBack(text, at - 1);
  }
  return { members, close: at };
}

class TextRows<T> implements RowList<T> {
  private starts: Int32Array;
  private ends: Int32Array;
  private at: number;
  private nextQuote = -1;
  private nextClose = -1;
  private callbacks: (() => void)[] = [];
  // The rows read whole, when a later row showed a shape the search can't follow.
  private whole: T[][] | null = null;
  found = 0;
  complete = false;

  constructor(
    private readonly text: string,
    private readonly rowsKey: string,
    open: number,
    private readonly close: number,
  ) {
    this.at = open + 1;
    const guess = 64;
    this.starts = new Int32Array(guess);
    this.ends = new Int32Array(guess);
  }

  get count(): number {
    if (this.complete || this.found === 0) return this.found;
    const perRow = (this.ends[this.found - 1] - this.starts[0]) / this.found;
    return Math.max(this.found, Math.round((this.close - this.starts[0]) / perRow));
  }

  row(index: number): T[] {
    if (index >= this.found && !this.complete) this.findMore(index + 1);
    if (index >= this.found) return [];
    if (this.whole) return this.whole[index];
    try {
      return parseExact(this.text.slice(this.starts[index], this.ends[index])) as T[];
    } catch {
      // A row holding an array of its own was taken for two rows before the rest showed it.
      this.readWhole();
      return this.whole?.[index] ?? [];
    }
  }

  // findUpTo, reading the text whole instead when it turns out to have another shape.
  findMore(wanted: number): void {
    try {
      this.findUpTo(wanted);
    } catch (e) {
      if (!(e instanceof Unreadable)) throw e;
      this.readWhole();
    }
  }

  private readWhole(): void {
    let rows: unknown = null;
    try {
      rows = (parseExact(this.text) as Record<string, unknown>)[this.rowsKey];
    } catch {
      // Not JSON after all: no row of it can be trusted.
    }
    this.whole = Array.isArray(rows) ? (rows as T[][]) : [];
    this.found = this.whole.length;
    if (!this.complete) this.finish();
  }

  whenComplete(callback: () => void): () => void {
    if (this.complete) {
      callback();
      return () => {};
    }
    this.callbacks.push(callback);
    return () => {
      this.callbacks = this.callbacks.filter((c) => c !== callback);
    };
  }

  // Finds rows until `wanted` are known or the array ends. Throws Unreadable on a text of another shape.
  findUpTo(wanted: number): void {
    const text = this.text;
    let at = this.at;
    while (this.found < wanted && !this.complete) {
      at = skipSpace(text, at);
      if (this.found > 0) {
        if (at === this.close) break;
        if (text.charCodeAt(at) !== 0x2c) unreadable();
        at = skipSpace(text, at + 1);
      } else if (at === this.close) break;
      if (text.charCodeAt(at) !== 0x5b) unreadable();
      const start = at;
      let p = at + 1;
      for (;;) {
        if (this.nextClose < p) this.nextClose = text.indexOf(']', p);
        if (this.nextQuote < p) {
          const q = text.indexOf('"', p);
          this.nextQuote = q < 0 ? text.length : q;
        }
        if (this.nextClose < 0) unreadable();
        if (this.nextClose < this.nextQuote) break;
        p = stringEnd(text, this.nextQuote);
      }
      at = this.nextClose + 1;
      if (at > this.close) unreadable();
      this.push(start, at);
    }
    this.at = at;
    if (this.found < wanted && !this.complete) {
      // Only the closing bracket may follow the last row.
      if (skipSpace(text, at) !== this.close) unreadable();
      this.finish();
    }
  }

  private push(start: number, end: number): void {
    if (this.found === this.starts.length) {
      const starts = new Int32Array(this.found * 2);
      const ends = new Int32Array(this.found * 2);
      starts.set(this.starts);
      ends.set(this.ends);
      this.starts = starts;
      this.ends = ends;
    }
    this.starts[this.found] = start;
    this.ends[this.found] = end;
    this.found++;
  }

  // The callbacks run from the event loop: a row asked for while a screen draws may end the list.
  private finish(): void {
    this.complete = true;
    const callbacks = this.callbacks;
    this.callbacks = [];
    if (callbacks.length > 0) scheduled(() => callbacks.forEach((c) => c()));
  }
}

// The reply's members, with "rows" as a RowList; `rowsKey` names the array member.
export function readTable<T>(text: string, rowsKey = 'rows'): Record<string, unknown> {
  try {
    return readLazily<T>(text, rowsKey);
  } catch (e) {
    if (!(e instanceof Unreadable)) throw e;
  }
  const whole = parseExact(text) as Record<string, unknown>;
  const rows = whole?.[rowsKey];
  return Array.isArray(rows) ? { ...whole, [rowsKey]: rowsOf(rows as T[][]) } : whole;
}

// As JSON.parse makes members: own properties, whatever the key ("__proto__" too).
const put = (out: Record<string, unknown>, key: string, value: unknown) =>
  Object.defineProperty(out, key, { value, enumerable: true, writable: true, configurable: true });

function readLazily<T>(text: string, rowsKey: string): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  let at = skipSpace(text, 0);
  if (text[at] !== '{') unreadable();
  at = skipSpace(text, at + 1);
  for (;;) {
    if (text[at] !== '"') unreadable();
    const keyEnd = stringEnd(text, at);
    const key = JSON.parse(text.slice(at, keyEnd)) as string;
    at = skipSpace(text, keyEnd);
    if (text[at] !== ':') unreadable();
    at = skipSpace(text, at + 1);
    if (key === rowsKey) break;
    const end = valueEnd(text, at);
    put(out, key, parseExact(text.slice(at, end)));
    at = skipSpace(text, end);
    if (text[at] !== ',') unreadable();
    at = skipSpace(text, at + 1);
  }
  if (text[at] !== '[') unreadable();
  const tail = tailMembers(text);
  if (!tail || tail.close < at) unreadable();
  const rows = new TextRows<T>(text, rowsKey, at, tail.close);
  rows.findUpTo(kFirstBatch);
  for (const [k, v] of tail.members) put(out, k, v);
  put(out, rowsKey, rows);
  if (!rows.complete) {
    const more = () => {
      rows.findMore(rows.found + kBatch);
      if (!rows.complete) scheduled(more);
    };
    afterFrame(more);
  }
  return out;
}
