// Adding (or reconnecting) an MCP server reached over HTTP: probe the address, then, by what the
// server needs, add it at once, ask for a token, sign in through the browser, or ask for a client ID
// first. What is added is the address the probe answered (normalised by the core), never the typed
// one, and only while the fields are as they were probed.
import { useEffect, useState } from 'react';
import { connectors, type ConnectorRecord, type ProbeResult } from '../core/commands';
import { errorText } from '../core/ipc';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { connectorsState } from './state';
import { AddFooter } from './ToolRows';

export const kWantsToken = 'This server wants an access token.';
export const kWantsClientId = 'This server needs a client ID from its maker.';

export function ServerForm({ replace, onClose }: { replace?: ConnectorRecord; onClose: () => void }) {
  const state = connectorsState();
  const signIn = useStore(state, () => state.view().signIn);
  const [name, setName] = useState(replace?.name ?? '');
  const [url, setUrl] = useState(replace?.url ?? '');
  const [token, setToken] = useState('');
  const [clientId, setClientId] = useState('');
  const [clientSecret, setClientSecret] = useState('');
  const [probe, setProbe] = useState<ProbeResult | null>(null);
  // A field changed since the probe answered: the answer no longer speaks for the fields.
  const [edited, setEdited] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    state.serverDialog(true);
    state.clearSignedIn();
    return () => state.serverDialog(false);
  }, [state]);

  const edit = (set: (v: string) => void) => (e: React.ChangeEvent<HTMLInputElement>) => {
    set(e.target.value);
    if (probe) setEdited(true);
  };

  const runProbe = async () => {
    if (busy) return;
    setBusy(true);
    setError(null);
    setProbe(null);
    state.clearSignedIn();
    try {
      const answer = await connectors.probe(url.trim(), token === '' ? undefined : token);
      setProbe(answer);
      setEdited(false);
    } catch (e) {
      setError(errorText(e));
    } finally {
      // The token goes with the probe only; the core keeps what the probe found for the add.
      setToken('');
      setBusy(false);
    }
  };

  const signedIn = probe && signIn.signedIn?.url === probe.url ? signIn.signedIn : null;
  const ready = probe?.needs === 'ready' ? probe : signedIn;
  const add = async () => {
    if (!ready) return;
    setBusy(true);
    setError(null);
    try {
      await state.added(await connectors.addCustom(name.trim(), ready.url, replace?.id));
      state.clearSignedIn();
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const waiting = signIn.waiting === 'custom' && probe !== null && signIn.url === probe.url;
  return (
    <div className="dialog connector-server" role="dialog" aria-label={replace ? `Reconnect ${replace.name ?? replace.account}` : 'Add a server'}>
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void runProbe();
        }}
      >
        <label>
          Name <input value={name} onChange={edit(setName)} />
        </label>
        <label>
          Address <input value={url} placeholder="https://example.com/mcp" onChange={edit(setUrl)} readOnly={replace !== undefined} />
        </label>
        <label>
          Access token <input type="password" autoComplete="off" value={token} placeholder="Optional" onChange={edit(setToken)} />
        </label>
        <button type="submit" disabled={busy || url.trim() === ''}>
          {probe ? 'Check again' : 'Check'}
        </button>
      </form>
      {probe?.needs === 'token' && <p>{kWantsToken}</p>}
      {probe?.needs === 'signIn' && !signedIn && (
        <p>
          <button type="button" disabled={waiting} onClick={() => void state.signInCustom(probe.url)}>
            Sign in
          </button>
        </p>
      )}
      {probe?.needs === 'clientId' && !signedIn && (
        <div>
          <p>{kWantsClientId}</p>
          <label>
            Client ID <input value={clientId} onChange={(e) => setClientId(e.target.value)} />
          </label>
          <label>
            Client secret <input type="password" autoComplete="off" value={clientSecret} placeholder="Optional" onChange={(e) => setClientSecret(e.target.value)} />
          </label>
          <button type="button" disabled={waiting || clientId.trim() === ''} onClick={() => void state.signInCustom(probe.url, clientId.trim(), clientSecret === '' ? undefined : clientSecret)}>
            Sign in
          </button>
        </div>
      )}
      {waiting && (
        <p className="waiting">
          Finish signing in in your browser.{' '}
          <button type="button" onClick={() => void state.cancelSignIn()}>
            Cancel
          </button>
        </p>
      )}
      <Problem text={signIn.customError} />
      <AddFooter tools={ready ? ready.tools : null} error={error} canAdd={!busy && !edited && name.trim() !== ''} onAdd={() => void add()} onClose={onClose} />
    </div>
  );
}
