// The open project's terminals, a tab each: a real shell in the project folder, drawn by xterm.js. The
// tabs live in the terminal store, so leaving the page leaves their shells running.
import { useEffect, useRef } from 'react';
import { useStore } from '../ui/useStore';
import { Problem } from '../ui/Problem';
import { terminalSessions } from './terminals';

function TerminalTab({ n, shown }: { n: number; shown: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const store = terminalSessions();
  useEffect(() => {
    if (!box.current) return;
    store.attach(n, box.current);
    return () => store.detach(n);
  }, [n, store]);
  useEffect(() => {
    if (shown) store.focus(n);
  }, [shown, n, store]);
  return <div className="terminal" ref={box} />;
}

export function TerminalsPanel({ id, shown }: { id: string; shown: boolean }) {
  const store = terminalSessions();
  const { tabs, current, problem } = useStore(store, () => store.view(id));
  return (
    <section className="terminals" aria-label="Terminals">
      <div className="tabs" role="tablist">
        {tabs.map((n) => (
          <span key={n} className="tab">
            <button type="button" role="tab" aria-selected={current === n} onClick={() => store.show(id, n)}>
              Terminal {n}
            </button>
            <button type="button" aria-label={`Close terminal ${n}`} onClick={() => store.close(id, n)}>
              ×
            </button>
          </span>
        ))}
        <button type="button" onClick={() => store.add(id)}>
          New terminal
        </button>
      </div>
      <Problem text={problem} />
      {tabs.map((n) => (
        <div key={n} hidden={current !== n}>
          <TerminalTab n={n} shown={shown && current === n} />
        </div>
      ))}
    </section>
  );
}
