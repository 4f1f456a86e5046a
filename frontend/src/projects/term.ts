// What the terminal views share: an xterm.js instance fitted to its box, and the resize that reaches
// the core at most once a frame and only when the size changed.
import { FitAddon } from '@xterm/addon-fit';
import { Terminal, type ITerminalInitOnlyOptions, type ITerminalOptions } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';

export interface Size {
  cols: number;
  rows: number;
}

// Many size changes in one frame (a window dragged wider) give one call with the last size, and none
// when the size ends where it was.
export class ResizeCoalescer {
  private pending = false;
  private last: Size;

  constructor(
    initial: Size,
    private measure: () => Size | null,
    private send: (size: Size) => void,
    private frame: (f: () => void) => unknown = (f) => requestAnimationFrame(f),
  ) {
    this.last = initial;
  }

  request(): void {
    if (this.pending) return;
    this.pending = true;
    this.frame(() => {
      this.pending = false;
      const size = this.measure();
      if (!size || size.cols <= 0 || size.rows <= 0) return;
      if (size.cols === this.last.cols && size.rows === this.last.rows) return;
      this.last = size;
      this.send(size);
    });
  }
}

// The core's text into a terminal, in order, with at most one write that xterm.js has not parsed yet:
// what comes meanwhile waits here and goes on once the write before it is parsed. xterm.js throws away
// input past some 50 MB of unparsed text; a flood faster than it parses waits here instead.
export class WriteQueue {
  private waiting: string[] = [];
  private head = 0;
  private busy = false;

  constructor(private write: (text: string, parsed: () => void) => void) {}

  push(text: string): void {
    if (this.busy) {
      this.waiting.push(text);
      return;
    }
    this.busy = true;
    this.write(text, this.next);
  }

  private next = (): void => {
    if (this.head === this.waiting.length) {
      this.waiting = [];
      this.head = 0;
      this.busy = false;
      return;
    }
    const text = this.waiting[this.head++];
    if (this.head >= 1024) {
      this.waiting = this.waiting.slice(this.head);
      this.head = 0;
    }
    this.write(text, this.next);
  };
}

export interface MadeTerminal {
  term: Terminal;
  fit: FitAddon;
  size(): Size;
  dispose(): void;
}

const kTheme = { background: '#1e1e1e', foreground: '#e6e6e6' };

// A terminal drawn into `box`. Ctrl+Shift+C copies the selection and Ctrl+Shift+V pastes; the keys of a
// focused terminal stay in it instead of reaching the app's shortcuts.
export function makeTerminal(box: HTMLElement, options: ITerminalOptions & ITerminalInitOnlyOptions = {}): MadeTerminal {
  const term = new Terminal({ fontFamily: 'monospace', fontSize: 13, scrollback: 5000, convertEol: false, theme: kTheme, ...options });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(box);
  term.attachCustomKeyEventHandler((e) => {
    if (e.type !== 'keydown' || !e.ctrlKey || !e.shiftKey) return true;
    const key = e.key.toLowerCase();
    if (key === 'c') {
      const text = term.getSelection();
      if (text) void navigator.clipboard?.writeText(text);
      return false;
    }
    if (key === 'v') {
      void navigator.clipboard?.readText().then((t) => t && term.paste(t));
      return false;
    }
    return true;
  });
  const keep = (e: KeyboardEvent) => e.stopPropagation();
  box.addEventListener('keydown', keep);
  try {
    fit.fit();
  } catch {
    // a box not laid out yet keeps the default size until its first resize
  }
  return {
    term,
    fit,
    size: () => ({ cols: term.cols, rows: term.rows }),
    dispose: () => {
      box.removeEventListener('keydown', keep);
      term.dispose();
    },
  };
}

// The size the box would give, without changing the terminal.
export function proposedSize(made: MadeTerminal): Size | null {
  try {
    const d = made.fit.proposeDimensions();
    return d && Number.isFinite(d.cols) && Number.isFinite(d.rows) ? { cols: d.cols, rows: d.rows } : null;
  } catch {
    return null;
  }
}
