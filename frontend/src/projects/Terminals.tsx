// The open project's terminals, a tab each: a real shell in the project folder, drawn by xterm.js.
import { useEffect, useRef, useState } from 'react';
import { terminals, type TermEvent } from '../core/commands';
import { errorText } from '../core/ipc';
import { Problem } from '../ui/Problem';
import { makeTerminal, proposedSize, ResizeCoalescer } from './term';

export const kShellEnded = '[The shell ended.]';

function TerminalTab({ id, shown, onProblem }: { id: string; shown: boolean; onProblem: (text: string | null) => void }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = box.current;
    if (!el) return;
    let made: ReturnType<typeof makeTerminal>;
    try {
      made = makeTerminal(el);
    } catch (e) {
      onProblem(errorText(e));
      return;
    }
    const { term, fit } = made;
    let termId: string | null = null;
    let closed = false;
    // The core's text goes to the terminal as it is: it was decoded once, in the core.
    const onEvent = (e: TermEvent) => {
      if (e.kind === 'output') term.write(e.text);
      else term.write(`\r\n${kShellEnded}\r\n`);
    };
    const start = made.size();
    const coalescer = new ResizeCoalescer(
      start,
      () => proposedSize(made),
      (size) => {
        try {
          fit.fit();
        } catch {
          return;
        }
        if (termId) void terminals.resize(termId, size.cols, size.rows).catch((e) => onProblem(errorText(e)));
      },
    );
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => coalescer.request());
    observer?.observe(el);
    const typed = term.onData((data) => {
      if (termId) void terminals.write(termId, data).catch((e) => onProblem(errorText(e)));
    });
    void terminals.open(id, start.cols, start.rows, onEvent).then(
      (t) => {
        if (closed) void terminals.close(t);
        else termId = t;
      },
      (e) => onProblem(errorText(e)),
    );
    return () => {
      closed = true;
      observer?.disconnect();
      typed.dispose();
      if (termId) void terminals.close(termId);
      made.dispose();
    };
  }, [id]);
  useEffect(() => {
    if (shown) box.current?.querySelector('textarea')?.focus();
  }, [shown]);
  return <div className="terminal" ref={box} />;
}

export function TerminalsPanel({ id, shown }: { id: string; shown: boolean }) {
  const [tabs, setTabs] = useState<number[]>([]);
  const [current, setCurrent] = useState<number | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const next = useRef(1);
  const add = () => {
    const n = next.current++;
    setTabs([...tabs, n]);
    setCurrent(n);
    setProblem(null);
  };
  const close = (n: number) => {
    const rest = tabs.filter((t) => t !== n);
    setTabs(rest);
    if (current === n) setCurrent(rest.length > 0 ? rest[rest.length - 1] : null);
  };
  return (
    <section className="terminals" aria-label="Terminals">
      <div className="tabs" role="tablist">
        {tabs.map((n) => (
          <span key={n} className="tab">
            <button type="button" role="tab" aria-selected={current === n} onClick={() => setCurrent(n)}>
              Terminal {n}
            </button>
            <button type="button" aria-label={`Close terminal ${n}`} onClick={() => close(n)}>
              ×
            </button>
          </span>
        ))}
        <button type="button" onClick={add}>
          New terminal
        </button>
      </div>
      <Problem text={problem} />
      {tabs.map((n) => (
        <div key={n} hidden={current !== n}>
          <TerminalTab id={id} shown={shown && current === n} onProblem={setProblem} />
        </div>
      ))}
    </section>
  );
}
