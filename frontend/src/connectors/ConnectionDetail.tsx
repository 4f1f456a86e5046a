// One connection's detail: its name, read only, GitHub's merging and deleting, the tools and which are
// off, GitHub's repositories, and the disconnect. Every switch shows the record the core answered; a
// refusal shows its sentence and leaves the switch as the record says.
import { useEffect, useState } from 'react';
import { connectors, type ConnectorRecord } from '../core/commands';
import { errorText } from '../core/ipc';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { kGitHubTools } from './github';
import { connectorName, connectorsState, kindOf } from './state';
import { ToolRow } from './ToolRows';

export const kReadOnlyHint = 'Only tools the server marks read-only can run.';
export const kNotUsed = 'Not used by this app';
export const disconnectQuestion = (name: string) => `Disconnect ${name}? Its sign-in is removed from this computer.`;

export function ConnectionDetail({ record, onClose, onReconnect }: { record: ConnectorRecord; onClose: () => void; onReconnect: () => void }) {
  const state = connectorsState();
  const tools = useStore(state, () => state.toolsOf(record));
  const kind = kindOf(record);
  const name = connectorName(record);
  const [newName, setNewName] = useState(record.name ?? '');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [repos, setRepos] = useState<string[] | null>(null);
  const [confirming, setConfirming] = useState(false);
  const key = { id: record.id, account: record.account };

  useEffect(() => {
    void state.listTools({ id: record.id, account: record.account }, false);
  }, [state, record.id, record.account]);
  useEffect(() => setNewName(record.name ?? ''), [record.name]);

  const run = async (work: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await work();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  const off = record.offTools ?? [];
  const setOff = (tool: string, on: boolean) => {
    const next = on ? off.filter((t) => t !== tool) : [...off, tool];
    void run(() => state.change(() => connectors.setToolsOff(key, next)));
  };

  return (
    <div className="connector-detail" role="region" aria-label={name}>
      <h3>{name}</h3>
      {kind !== 'github' && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void run(() => state.change(() => connectors.rename(key, newName.trim())));
          }}
        >
          <label>
            Name <input value={newName} onChange={(e) => setNewName(e.target.value)} />
          </label>
          <button type="submit" disabled={busy || newName.trim() === '' || newName.trim() === record.name}>
            Rename
          </button>
        </form>
      )}
      <label className="switch-line">
        <input type="checkbox" checked={record.readOnly === true} disabled={busy} onChange={(e) => void run(() => state.change(() => connectors.setReadOnly(key, e.target.checked)))} />
        Read only
      </label>
      <p className="hint">{kReadOnlyHint}</p>
      {kind === 'github' && (
        <label className="switch-line">
          <input
            type="checkbox"
            checked={record.allowRisky === true}
            disabled={busy || record.readOnly === true}
            onChange={(e) => void run(() => state.change(() => connectors.allowRisky(key, e.target.checked)))}
          />
          Allow merging and deleting
        </label>
      )}
      <Problem text={error} />
      <h4>Tools</h4>
      <button type="button" disabled={tools.loading} onClick={() => void state.listTools(key, true)}>
        Refresh
      </button>
      <Problem text={tools.error} />
      {tools.tools && (
        <ul className="connector-tools" aria-label="Tools">
          {tools.tools.map((t) => (
            <ToolRow key={t.name} tool={t}>
              {kind === 'github' && !kGitHubTools.includes(t.name) ? (
                <span className="hint">{kNotUsed}</span>
              ) : (
                <label className="switch-line">
                  <input type="checkbox" aria-label={`Use ${t.title ?? t.name}`} checked={!off.includes(t.name)} disabled={busy} onChange={(e) => setOff(t.name, e.target.checked)} />
                  On
                </label>
              )}
            </ToolRow>
          ))}
        </ul>
      )}
      {kind === 'github' && (
        <>
          <h4>Repositories</h4>
          <button type="button" disabled={busy} onClick={() => void run(async () => setRepos(await connectors.names(key)))}>
            Show repositories
          </button>
          {repos && (
            <ul className="connector-repos" aria-label="Repositories">
              {repos.map((r) => (
                <li key={r}>{r}</li>
              ))}
            </ul>
          )}
        </>
      )}
      <p>
        {kind !== 'github' && (
          <button type="button" onClick={onReconnect}>
            {kind === 'local' ? 'Edit' : 'Reconnect'}
          </button>
        )}{' '}
        {confirming ? (
          <span role="alertdialog" aria-label="Disconnect">
            {disconnectQuestion(name)}{' '}
            <button type="button" disabled={busy} onClick={() => void run(() => state.disconnect(key)).then(() => setConfirming(false))}>
              Disconnect
            </button>{' '}
            <button type="button" onClick={() => setConfirming(false)}>
              Keep it
            </button>
          </span>
        ) : (
          <button type="button" onClick={() => setConfirming(true)}>
            Disconnect
          </button>
        )}{' '}
        <button type="button" onClick={onClose}>
          Close
        </button>
      </p>
    </div>
  );
}
