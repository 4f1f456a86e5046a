// JSON read with whole numbers kept exact: an integer that a JavaScript number can't hold exactly (past
// ±(2^53 − 1)), and a number too large for one at all, come back as their decimal text. The core's
// 64-bit integers (query cells, column profiles) would otherwise be rounded on the way to the screen.

// The text of a number literal that a number would change, or null when the number holds it.
function keptText(source: string, value: number): string | null {
  if (!Number.isFinite(value)) return source;
  if (/^-?\d+$/.test(source) && !Number.isSafeInteger(value)) return source;
  return null;
}

interface SourceContext {
  source?: string;
}

// Engines that hand a reviver the literal's text read it with JSON.parse itself.
function revivedWithSource(text: string): unknown {
  return JSON.parse(text, (_key, value: unknown, context?: SourceContext) => {
    if (typeof value !== 'number' || typeof context?.source !== 'string') return value;
    return keptText(context.source, value) ?? value;
  });
}

const kSupportsSource = (() => {
  try {
    let seen = false;
    JSON.parse('1', (_k, v, context?: SourceContext) => {
      seen = context?.source === '1';
      return v;
    });
    return seen;
  } catch {
    return false;
  }
})();

const kNumber = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;

// Text without a run of 16 digits (a 15-digit integer is below 2^53) and without a three-digit exponent
// holds no number that JSON.parse would change, and is read by it at its own speed.
const kMayLose = /\d{16}|[eE][+-]?\d{3}/;

class Reader {
  private at = 0;
  constructor(private readonly text: string) {}

  read(): unknown {
    const v = this.value();
    this.space();
    if (this.at !== this.text.length) this.fail();
    return v;
  }

  private fail(): never {
    throw new SyntaxError(`JSON does not parse at position ${this.at}`);
  }

  private space(): void {
    while (this.at < this.text.length && ' \t\n\r'.includes(this.text[this.at])) this.at++;
  }

  private value(): unknown {
    this.space();
    const c = this.text[this.at];
    if (c === '{') return this.object();
    if (c === '[') return this.array();
    if (c === '"') return this.string();
    if (c === '-' || (c >= '0' && c <= '9')) return this.number();
    for (const [word, v] of [['true', true], ['false', false], ['null', null]] as const) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return v;
      }
    }
    return this.fail();
  }

  private object(): Record<string, unknown> {
    const out: Record<string, unknown> = {};
    this.at++;
    this.space();
    if (this.text[this.at] === '}') {
      this.at++;
      return out;
    }
    for (;;) {
      this.space();
      if (this.text[this.at] !== '"') this.fail();
      const key = this.string();
      this.space();
      if (this.text[this.at++] !== ':') this.fail();
      Object.defineProperty(out, key, { value: this.value(), enumerable: true, writable: true, configurable: true });
      this.space();
      const c = this.text[this.at++];
      if (c === '}') return out;
      if (c !== ',') this.fail();
    }
  }

  private array(): unknown[] {
    const out: unknown[] = [];
    this.at++;
    this.space();
    if (this.text[this.at] === ']') {
      this.at++;
      return out;
    }
    for (;;) {
      out.push(this.value());
      this.space();
      const c = this.text[this.at++];
      if (c === ']') return out;
      if (c !== ',') this.fail();
    }
  }

  private string(): string {
    // A literal with escapes (or control characters, which JSON refuses) is read by JSON.parse itself.
    const start = this.at++;
    let plain = true;
    while (this.at < this.text.length) {
      const c = this.text.charCodeAt(this.at++);
      if (c === 0x5c) {
        plain = false;
        this.at++;
      } else if (c < 0x20) {
        plain = false;
      } else if (c === 0x22) {
        return plain ? this.text.slice(start + 1, this.at - 1) : (JSON.parse(this.text.slice(start, this.at)) as string);
      }
    }
    return this.fail();
  }

  private number(): number | string {
    kNumber.lastIndex = this.at;
    const m = kNumber.exec(this.text);
    if (!m) return this.fail();
    this.at += m[0].length;
    const value = Number(m[0]);
    return keptText(m[0], value) ?? value;
  }
}

// `useSource` chooses the way explicitly (tests read both); by default the engine's own when it has it.
export function parseExact(text: string, useSource = kSupportsSource): unknown {
  if (!kMayLose.test(text)) return JSON.parse(text);
  return useSource ? revivedWithSource(text) : new Reader(text).read();
}

export const engineKeepsSource = kSupportsSource;
