// Runs and apps of the open project: a command line or one of the project's checks, its output as a
// terminal draws it (progress lines that return to their start included), and the apps it keeps
// running with their addresses.
import { useEffect, useRef, useState } from 'react';
import { app as appCommands, type Project } from '../core/commands';
import { errorText } from '../core/ipc';
import { useStore } from '../ui/useStore';
import { Problem } from '../ui/Problem';
import { PageCheckView } from './PageCheck';
import { projectRunsStore, resultLine, type Run } from './runs';
import { makeTerminal } from './term';

// The output of one run, written into a read-only terminal as it grows.
export function OutputView({ output }: { output: string }) {
  const box = useRef<HTMLDivElement>(null);
  const made = useRef<ReturnType<typeof makeTerminal> | null>(null);
  const written = useRef(0);
  useEffect(() => {
    if (!box.current) return;
    try {
      made.current = makeTerminal(box.current, { disableStdin: true, convertEol: true });
    } catch {
      made.current = null;
    }
    return () => made.current?.dispose();
  }, []);
  useEffect(() => {
    const t = made.current;
    if (!t || output.length <= written.current) return;
    t.term.write(output.slice(written.current));
    written.current = output.length;
  }, [output]);
  return <div className="run-output" ref={box} aria-label="Output" />;
}

function RunView({ run }: { run: Run }) {
  const store = projectRunsStore();
  return (
    <li className="run">
      <div className="run-head">
        <code>{run.command}</code>{' '}
        {!run.result && !run.error && (
          <button type="button" onClick={() => void store.stop(run.requestId)}>
            Stop
          </button>
        )}
        {(run.result || run.error) && (
          <button type="button" onClick={() => store.forget(run.requestId)}>
            Clear
          </button>
        )}
      </div>
      <OutputView output={run.output} />
      {run.result && <p className="run-result">{resultLine(run.result)}</p>}
      <Problem text={run.error} />
    </li>
  );
}

export function RunsPanel({ project }: { project: Project }) {
  const store = projectRunsStore();
  const view = useStore(store, () => store.view());
  const [command, setCommand] = useState('');
  const [appCommand, setAppCommand] = useState('');
  const [linkProblem, setLinkProblem] = useState<string | null>(null);
  useEffect(() => void store.refreshApps(project.id), [project.id]);
  const runs = view.runs.filter((r) => r.projectId === project.id);
  const apps = view.apps.filter((a) => a.projectId === project.id);
  return (
    <section className="runs" aria-label="Runs">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (command.trim() !== '') void store.run(project.id, command.trim());
        }}
      >
        <label>
          Command<input value={command} onChange={(e) => setCommand(e.target.value)} />
        </label>
        <button type="submit" disabled={command.trim() === ''}>
          Run
        </button>
        {project.checks.map((c) => (
          <button type="button" key={c} onClick={() => void store.run(project.id, c)}>
            {c}
          </button>
        ))}
      </form>
      <ul className="run-list">
        {runs.map((r) => (
          <RunView key={r.requestId} run={r} />
        ))}
      </ul>
      <h3>Apps</h3>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          if (appCommand.trim() !== '') void store.startApp(project.id, appCommand.trim());
        }}
      >
        <label>
          App command<input value={appCommand} placeholder="npm run dev" onChange={(e) => setAppCommand(e.target.value)} />
        </label>
        <button type="submit" disabled={appCommand.trim() === ''}>
          Start app
        </button>
      </form>
      <Problem text={view.appError} />
      <Problem text={linkProblem} />
      <ul className="apps">
        {apps.map((a) => (
          <li key={a.id}>
            <code>{a.command}</code>{' '}
            {a.address !== undefined && (
              <a
                href={a.address}
                onClick={(e) => {
                  e.preventDefault();
                  void appCommands.openUrl(a.address as string).then(
                    () => setLinkProblem(null),
                    (err) => setLinkProblem(errorText(err)),
                  );
                }}
              >
                {a.address}
              </a>
            )}{' '}
            {a.running ? <span className="note">running</span> : <span className="note">ended{a.exitCode !== undefined ? ` (exit code ${a.exitCode})` : ''}</span>}{' '}
            <button type="button" onClick={() => void store.readOutput(a.id)}>
              Output
            </button>
            {a.running && (
              <button type="button" onClick={() => void store.stopApp(project.id, a.id)}>
                Stop
              </button>
            )}
            {a.running && a.address !== undefined && <PageCheckView target={{ address: a.address }} />}
            {view.appOutput[a.id] !== undefined && <pre className="app-output">{view.appOutput[a.id]}</pre>}
          </li>
        ))}
      </ul>
    </section>
  );
}
