// The Local API section of Settings: the server's switch and port, the key, how requests behave and the
// latest requests. It renders the local API store; every change goes through its server control.
import { useEffect, useState } from 'react';
import type { LocalApiLogEntry } from '../core/commands';
import { CopyButton } from '../ui/CopyButton';
import { openPlace } from '../ui/places';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { kDefaultPort, kMaxPort, kMinPort, localApiStore } from './settings';

export const kLead =
  'Programs on this computer can use your models: anything written for OpenAI or Anthropic works with the address and key below, and so do the Velmoran SDKs. Only this computer can reach it, and only while Velmoran is open.';
export const kSignInFirst = 'Sign in to your Velmoran account to use the local API.';
export const kBaseUrlLabel = 'Base URL (OpenAI clients use this /v1 address; Anthropic clients the same without /v1):';
export const kPortMessage = 'Use a port from 1024 to 65535.';
export const kKeyHint = 'Every request needs it, as Authorization: Bearer <key> or x-api-key. Keep it like a password.';
export const kNewKeyQuestion = 'Make a new key? Programs using the old one stop working until you give them the new one.';
export const kJitHint = " · A request for a downloaded model that isn't running loads it, if there's room.";
export const kCorsHint = ' · Let web pages call the local API. Any page you open could then use your models if it has the key.';
export const kRequestsHint = 'The latest requests while Velmoran is open. What was asked and answered is never kept.';
export const kNoRequests = 'No requests yet.';
export const kLogRefresh = 2000;

// The port a field's text names, or null when it names none the API can use.
export function portOf(text: string): number | null {
  if (!/^[0-9]+$/.test(text)) return null;
  const n = Number(text);
  return n >= kMinPort && n <= kMaxPort ? n : null;
}

export const baseUrl = (port: number) => `http://127.0.0.1:${port}/v1`;

export function replyTime(ms: number): string {
  return ms < 1000 ? `${ms} ms` : `${(ms / 1000).toFixed(1)} s`;
}

function Row({ e }: { e: LocalApiLogEntry }) {
  const failed = e.status >= 400;
  return (
    <tr className={failed ? 'failed' : undefined}>
      <td>{new Date(e.at).toLocaleTimeString()}</td>
      <td>
        {e.method} {e.path}
      </td>
      <td>{e.model ?? '—'}</td>
      <td className={failed ? 'problem' : undefined}>{e.error ? `${e.status} ${e.error}` : String(e.status)}</td>
      <td>{replyTime(e.ms)}</td>
    </tr>
  );
}

export function LocalApiSection() {
  const store = localApiStore();
  const view = useStore(store, () => store.view());
  const { settings, running } = view;
  const [portText, setPortText] = useState(String(settings.port));
  const [confirming, setConfirming] = useState(false);
  useEffect(() => setPortText(String(settings.port)), [settings.port]);
  // The log follows the requests while a server runs and the page is open.
  const runningPort = running?.port ?? null;
  useEffect(() => {
    if (runningPort === null) return;
    void store.refreshLog();
    const timer = setInterval(() => void store.refreshLog(), kLogRefresh);
    return () => clearInterval(timer);
  }, [store, runningPort]);

  const address = baseUrl(running?.port ?? settings.port);
  const port = portOf(portText);
  const curl = view.key === null ? '' : `curl ${address}/models -H "Authorization: Bearer ${view.key}"`;
  return (
    <section className="settings-section local-api" aria-labelledby="settings-local-api">
      <h2 id="settings-local-api" tabIndex={-1}>
        Local API
      </h2>
      <p className="hint">{kLead}</p>
      <p className="switch-line">
        <label>
          <input type="checkbox" checked={settings.on} onChange={(e) => void store.update({ on: e.target.checked })} />
          Local API server
        </label>
        {' · '}
        <span className={running ? 'badge running' : 'badge'} role="status">
          {running ? `Running on port ${running.port}` : 'Stopped'}
        </span>
      </p>
      {!view.signedIn && (
        <div className="problem-line">
          <p>{kSignInFirst}</p>
          <button type="button" className="place" onClick={() => openPlace('Account')}>
            Open Account settings
          </button>
        </div>
      )}
      <Problem text={view.error} />

      <p>{kBaseUrlLabel}</p>
      <p className="copy-line">
        <code>{address}</code> <CopyButton label="Copy base URL" text={address} />
      </p>
      <form
        className="port-form"
        onSubmit={(e) => {
          e.preventDefault();
          if (port !== null && port !== settings.port) void store.update({ port });
        }}
      >
        <label>
          Port{' '}
          <input value={portText} inputMode="numeric" placeholder={String(kDefaultPort)} aria-label="Port" onChange={(e) => setPortText(e.target.value)} />
        </label>{' '}
        <button type="submit" disabled={port === null || port === settings.port}>
          Change port
        </button>
        {port === null && <p className="problem">{kPortMessage}</p>}
      </form>

      <h3>API key</h3>
      <p className="hint">{kKeyHint}</p>
      {view.key === null ? (
        <button type="button" onClick={() => void store.showKey(false)}>
          Show key
        </button>
      ) : (
        <>
          <p className="copy-line">
            <code aria-label="API key">{view.key}</code> <CopyButton label="Copy key" text={view.key} />{' '}
            {!confirming && (
              <button type="button" onClick={() => setConfirming(true)}>
                New key
              </button>
            )}
          </p>
          {confirming && (
            <div className="confirm" role="alertdialog" aria-label="New key">
              <p>{kNewKeyQuestion}</p>
              <button
                type="button"
                autoFocus
                onClick={() => {
                  setConfirming(false);
                  void store.showKey(true);
                }}
              >
                New key
              </button>{' '}
              <button type="button" onClick={() => setConfirming(false)}>
                Cancel
              </button>
            </div>
          )}
        </>
      )}
      <Problem text={view.keyError} />
      {view.key !== null && (
        <>
          <p>Try it:</p>
          <p className="copy-line">
            <code>{curl}</code> <CopyButton label="Copy command" text={curl} />
          </p>
        </>
      )}

      <h3>Behavior</h3>
      <p className="switch-line">
        <label>
          <input type="checkbox" checked={settings.jit} onChange={(e) => void store.update({ jit: e.target.checked })} />
          Load models when asked
        </label>
        <span className="hint">{kJitHint}</span>
      </p>
      <p className="switch-line">
        <label>
          <input type="checkbox" checked={settings.cors} onChange={(e) => void store.update({ cors: e.target.checked })} />
          Browser pages
        </label>
        <span className="hint">{kCorsHint}</span>
      </p>

      <h3>Requests</h3>
      <p className="hint">{kRequestsHint}</p>
      {view.log.length === 0 ? (
        <p className="hint">{kNoRequests}</p>
      ) : (
        <table className="request-log" aria-label="Requests">
          <thead>
            <tr>
              <th>Time</th>
              <th>Request</th>
              <th>Model</th>
              <th>Status</th>
              <th>Reply in</th>
            </tr>
          </thead>
          <tbody>
            {view.log.map((e, i) => (
              <Row key={`${e.at}-${i}`} e={e} />
            ))}
          </tbody>
        </table>
      )}
      {view.log.length > 0 && (
        <button type="button" onClick={() => void store.clearLog()}>
          Clear
        </button>
      )}
    </section>
  );
}
