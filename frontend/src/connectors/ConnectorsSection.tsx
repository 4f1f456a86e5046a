// The Connectors section of Settings: the connected services and programs, GitHub's sign-in, adding a
// server or a program, and each connection's detail. It renders the connectors state; the forms keep
// only what is being typed.
import { useEffect, useRef, useState } from 'react';
import { connectors, type ConnectorRecord } from '../core/commands';
import { errorText } from '../core/ipc';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { ConnectionDetail } from './ConnectionDetail';
import { ProgramForm } from './ProgramForm';
import { ServerForm } from './ServerForm';
import { connectedDate, connectorLabel, connectorsState, keyText, sameConnection } from './state';

export const kLead = 'Connectors let the assistant use your services and programs. It asks before anything that changes data.';
export const kFinishInBrowser = 'Finish connecting in your browser.';
export const kNoConnectors = 'Nothing is connected yet.';

function GitHubConnect() {
  const state = connectorsState();
  const signIn = useStore(state, () => state.view().signIn);
  const [byToken, setByToken] = useState(false);
  const [token, setToken] = useState('');
  const [host, setHost] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const connectToken = async () => {
    setBusy(true);
    setError(null);
    try {
      await state.added(await connectors.connectToken(token, host.trim() || undefined));
    } catch (e) {
      setError(errorText(e));
    } finally {
      // The token is never kept, also after a refusal.
      setToken('');
      setBusy(false);
    }
  };

  return (
    <div className="connector-github" aria-label="GitHub">
      <h3>GitHub</h3>
      {signIn.waiting === 'github' ? (
        <p className="waiting">
          {kFinishInBrowser}{' '}
          <button type="button" onClick={() => void state.cancelSignIn()}>
            Cancel
          </button>
        </p>
      ) : (
        <p>
          <button type="button" onClick={() => void state.connectGitHub()}>
            Connect with browser
          </button>{' '}
          <button type="button" aria-expanded={byToken} onClick={() => setByToken(!byToken)}>
            Use a token instead
          </button>
        </p>
      )}
      <Problem text={signIn.githubError} />
      {byToken && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void connectToken();
          }}
        >
          <label>
            Personal access token <input type="password" autoComplete="off" value={token} onChange={(e) => setToken(e.target.value)} />
          </label>
          <label>
            Enterprise host <input value={host} placeholder="github.example.com (optional)" onChange={(e) => setHost(e.target.value)} />
          </label>
          <button type="submit" disabled={busy || token.trim() === ''}>
            Connect
          </button>
          <Problem text={error} />
        </form>
      )}
    </div>
  );
}

type Open = { kind: 'none' } | { kind: 'server'; replace?: ConnectorRecord } | { kind: 'program'; replace?: ConnectorRecord } | { kind: 'detail'; key: { id: string; account: string } };

export function ConnectorsSection() {
  const state = connectorsState();
  const view = useStore(state, () => state.view());
  const [open, setOpen] = useState<Open>({ kind: 'none' });
  const heading = useRef<HTMLHeadingElement>(null);
  const detail = open.kind === 'detail' ? view.connections.find((c) => sameConnection(c, open.key)) : undefined;
  // A connection disconnected (here or elsewhere) closes its detail.
  useEffect(() => {
    if (open.kind === 'detail' && view.loaded && !detail) setOpen({ kind: 'none' });
  }, [open, detail, view.loaded]);
  const close = () => setOpen({ kind: 'none' });

  return (
    <section className="settings-section connectors" aria-labelledby="settings-connectors">
      <h2 id="settings-connectors" tabIndex={-1} ref={heading}>
        Connectors
      </h2>
      <p className="hint">{kLead}</p>
      {view.notice && (
        <p className="notice" role="status">
          {view.notice}{' '}
          <button type="button" onClick={() => state.dismissNotice()}>
            Dismiss
          </button>
        </p>
      )}
      <Problem text={view.error} />
      {view.loaded && view.connections.length === 0 && <p className="hint">{kNoConnectors}</p>}
      <ul className="connector-list" aria-label="Connected">
        {view.connections.map((c) => (
          <li key={keyText(c)}>
            <button type="button" className="connector-row" onClick={() => setOpen({ kind: 'detail', key: { id: c.id, account: c.account } })}>
              <strong>{connectorLabel(c)}</strong> <time dateTime={connectedDate(c).toISOString()}>Connected {connectedDate(c).toLocaleDateString()}</time>
            </button>
          </li>
        ))}
      </ul>
      {detail ? (
        <ConnectionDetail
          record={detail}
          onClose={close}
          onReconnect={() => setOpen(detail.command !== undefined ? { kind: 'program', replace: detail } : { kind: 'server', replace: detail })}
        />
      ) : null}
      <GitHubConnect />
      <p>
        <button type="button" onClick={() => setOpen({ kind: 'server' })}>
          Add a server
        </button>{' '}
        <button type="button" onClick={() => setOpen({ kind: 'program' })}>
          Add a program
        </button>
      </p>
      {open.kind === 'server' && <ServerForm replace={open.replace} onClose={close} />}
      {open.kind === 'program' && <ProgramForm replace={open.replace} onClose={close} />}
    </section>
  );
}
