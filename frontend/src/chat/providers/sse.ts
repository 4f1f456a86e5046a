// Server-sent events on top of the line reader: "data" lines of one event joined with "\n", dispatched at
// the blank line that ends it; comments and other fields are passed over.
import { LineReader } from './lines';

export interface SseEvent {
  event: string;
  data: string;
}

export class SseReader {
  private lines = new LineReader();
  private data: string[] = [];
  private event = '';

  push(piece: string): SseEvent[] {
    return this.take(this.lines.push(piece));
  }

  end(): SseEvent[] {
    const out = this.take(this.lines.end());
    // An answer cut before its blank line still gets its last event read.
    if (this.data.length > 0) out.push(this.dispatch());
    return out;
  }

  private take(lines: string[]): SseEvent[] {
    const out: SseEvent[] = [];
    for (const line of lines) {
      if (line === '') {
        if (this.data.length > 0) out.push(this.dispatch());
        else this.event = '';
        continue;
      }
      if (line.startsWith(':')) continue;
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'data') this.data.push(value);
      else if (field === 'event') this.event = value;
    }
    return out;
  }

  private dispatch(): SseEvent {
    const e = { event: this.event, data: this.data.join('\n') };
    this.data = [];
    this.event = '';
    return e;
  }
}
