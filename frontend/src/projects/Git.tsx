// The open project's git: its state, diffs, the log, commit, branches, the remote and push. Every
// operation answers the state anew; a key the core left out is a value it does not have.
import { useEffect, useState } from 'react';
import { git, type GitStatus } from '../core/commands';
import { useStore } from '../ui/useStore';
import { Problem } from '../ui/Problem';
import { projectsStore } from './store';

// A changed line as git's short status writes it ("XY path"), its path after the two letters.
export const changedPath = (line: string) => {
  const path = line.slice(3);
  const arrow = path.indexOf(' -> ');
  return arrow >= 0 ? path.slice(arrow + 4) : path;
};

const lineClass = (line: string) =>
  line.startsWith('+++') || line.startsWith('---') ? 'meta' : line.startsWith('+') ? 'added' : line.startsWith('-') ? 'removed' : line.startsWith('@@') ? 'hunk' : undefined;

// A patch coloured by line.
export function Patch({ text }: { text: string }) {
  return (
    <pre className="patch">
      {text.split('\n').map((l, i) => (
        <div key={i} className={lineClass(l)}>
          {l || ' '}
        </div>
      ))}
    </pre>
  );
}

// What the panel shows of a state: only the keys the core gave.
export function statusLines(s: GitStatus): string[] {
  const out: string[] = [];
  if (s.branch !== undefined) out.push(`Branch: ${s.branch}`);
  if (s.upstream !== undefined) out.push(`Upstream: ${s.upstream}${s.ahead !== undefined ? `, ${s.ahead} ahead` : ''}`);
  else if (s.ahead !== undefined) out.push(`${s.ahead} ahead`);
  if (s.remote !== undefined) out.push(`Remote: ${s.remote}${s.remoteUrl !== undefined ? ` (${s.remoteUrl})` : ''}`);
  return out;
}

export function GitPanel({ id }: { id: string }) {
  const store = projectsStore();
  const { status, error, busy } = useStore(store, () => store.view().git);
  // The last operation's own answer (a diff's patch, the log), kept beside the state.
  const [shown, setShown] = useState<GitStatus | null>(null);
  const [ticked, setTicked] = useState<Set<string>>(new Set());
  const [message, setMessage] = useState('');
  const [branch, setBranch] = useState('');
  const [url, setUrl] = useState('');
  useEffect(() => void store.refreshGit(), [id]);
  // An operation that changes the repository is followed by its state anew.
  const run = async (op: () => Promise<GitStatus>, changes = false) => {
    const answer = await store.gitOp(op);
    if (answer) setShown(answer);
    if (answer && changes) await store.refreshGit();
    return answer;
  };
  if (status && !status.repo)
    return (
      <section className="git" aria-label="Git">
        <p>This folder is not a git repository.</p>
        <button type="button" disabled={busy} onClick={() => void run(() => git.init(id), true)}>
          Start a repository
        </button>
        <Problem text={error} />
      </section>
    );
  const changed = status?.changed ?? [];
  const tick = (path: string, on: boolean) => {
    const next = new Set(ticked);
    if (on) next.add(path);
    else next.delete(path);
    setTicked(next);
  };
  return (
    <section className="git" aria-label="Git">
      {status && statusLines(status).map((l) => <p key={l}>{l}</p>)}
      {status?.note !== undefined && <p className="note">{status.note}</p>}
      <Problem text={error} />
      <h3>Changes</h3>
      {changed.length === 0 && status && <p className="note">No changes.</p>}
      <ul className="changed">
        {changed.map((line) => (
          <li key={line}>
            <label>
              <input type="checkbox" checked={ticked.has(changedPath(line))} onChange={(e) => tick(changedPath(line), e.target.checked)} /> {line}
            </label>{' '}
            <button type="button" className="link" onClick={() => void run(() => git.diff(id, changedPath(line)))}>
              Diff
            </button>
          </li>
        ))}
      </ul>
      <div className="git-actions">
        <button type="button" disabled={busy} onClick={() => void store.refreshGit()}>
          Refresh
        </button>
        <button type="button" disabled={busy} onClick={() => void run(() => git.diff(id))}>
          Diff of everything
        </button>
        <button type="button" disabled={busy} onClick={() => void run(() => git.log(id))}>
          Log
        </button>
        <button type="button" disabled={busy} onClick={() => void run(() => git.remote(id))}>
          Remote
        </button>
        <button type="button" disabled={busy} onClick={() => void run(() => git.push(id), true)}>
          Push
        </button>
      </div>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void run(() => git.commit(id, message, [...ticked]), true).then((s) => {
            if (s) {
              setMessage('');
              setTicked(new Set());
            }
          });
        }}
      >
        <label>
          Commit message<input value={message} onChange={(e) => setMessage(e.target.value)} />
        </label>
        <button type="submit" disabled={busy || message.trim() === ''}>
          {ticked.size === 0 ? 'Commit all' : `Commit ${ticked.size} ticked`}
        </button>
      </form>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void run(() => git.newBranch(id, branch.trim()), true).then((s) => s && setBranch(''));
        }}
      >
        <label>
          New branch<input value={branch} onChange={(e) => setBranch(e.target.value)} />
        </label>
        <button type="submit" disabled={busy || branch.trim() === ''}>
          Create branch
        </button>
      </form>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void run(() => git.addRemote(id, url.trim()), true).then((s) => s && setUrl(''));
        }}
      >
        <label>
          Remote address<input value={url} onChange={(e) => setUrl(e.target.value)} />
        </label>
        <button type="submit" disabled={busy || url.trim() === ''}>
          Add remote
        </button>
      </form>
      {shown?.note !== undefined && shown !== status && <p className="note">{shown.note}</p>}
      {shown?.text !== undefined && <Patch text={shown.text} />}
    </section>
  );
}
