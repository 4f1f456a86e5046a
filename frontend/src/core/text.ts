// Texts counted and cut by characters (code points) as Array.from reads them, without an array of every
// character: an attached file's text can be 400,000 characters, and such an array costs the page a frame.

const isHigh = (c: number) => c >= 0xd800 && c <= 0xdbff;
const isLow = (c: number) => c >= 0xdc00 && c <= 0xdfff;

// How many characters the text holds: a surrogate pair is one, a lone surrogate one as well.
export function charCount(text: string): number {
  let n = text.length;
  for (let i = 0; i + 1 < text.length; i++) {
    if (isHigh(text.charCodeAt(i)) && isLow(text.charCodeAt(i + 1))) {
      n--;
      i++;
    }
  }
  return n;
}

// The text's first `n` characters; never cuts a surrogate pair. Reads no further than it keeps.
export function firstChars(text: string, n: number): string {
  let end = 0;
  for (let k = 0; k < n && end < text.length; k++) {
    end += isHigh(text.charCodeAt(end)) && end + 1 < text.length && isLow(text.charCodeAt(end + 1)) ? 2 : 1;
  }
  return text.slice(0, end);
}
