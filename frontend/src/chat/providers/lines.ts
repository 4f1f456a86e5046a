// The one incremental line reader under the SSE and NDJSON parsers. Lines end at LF, CRLF or a lone CR;
// a CR at the very end of a piece may be the first half of a CRLF, so its line waits for the next piece.
export class LineReader {
  private partial = '';
  private pendingCr = false;

  push(piece: string): string[] {
    const lines: string[] = [];
    let start = 0;
    let i = 0;
    if (this.pendingCr) {
      this.pendingCr = false;
      lines.push(this.partial);
      this.partial = '';
      if (piece.startsWith('\n')) start = i = 1;
    }
    for (; i < piece.length; i++) {
      const c = piece.charCodeAt(i);
      if (c !== 10 && c !== 13) continue;
      const line = this.partial + piece.slice(start, i);
      this.partial = '';
      if (c === 13) {
        if (i + 1 === piece.length) {
          this.partial = line;
          this.pendingCr = true;
          return lines;
        }
        if (piece.charCodeAt(i + 1) === 10) i++;
      }
      lines.push(line);
      start = i + 1;
    }
    this.partial += piece.slice(start);
    return lines;
  }

  // What is left when the answer ends: a line the CR had ended, or a last line without an ending.
  end(): string[] {
    const had = this.pendingCr || this.partial !== '';
    const rest = this.partial;
    this.partial = '';
    this.pendingCr = false;
    return had ? [rest] : [];
  }
}
