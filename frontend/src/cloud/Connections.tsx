// The cloud connections: a key for each built-in provider, and the user's own connections (an
// OpenAI-compatible server, Azure OpenAI, AWS Bedrock, Google Vertex AI) with their settings and model
// names. A key lives only in its input field until the save sends it; a saved key is never shown, only
// that there is one. The core checks everything and its sentences are shown as it words them.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { cloud, type Connection, type SavedConnection } from '../core/commands';
import { errorText } from '../core/ipc';
import { ConnectionForm } from './ConnectionForm';
import { isOwn, kKindNames, kOwnKinds, type OwnKind } from './kinds';
import { modelLists } from './modelLists';
import { useAction, useFocusReturn } from '../ui/useAsync';
import { openPlace } from '../ui/places';
import { Problem } from '../ui/Problem';

function savedLine(r: SavedConnection): string {
  const n = r.models.length;
  if (n === 0) return `Saved ${r.connection.name}. It lists no models yet: add model names to choose from.`;
  return `Saved ${r.connection.name}. ${n === 1 ? '1 model is' : `${n} models are`} in the model picker.`;
}

function summary(c: Connection): string {
  const s = c.settings;
  switch (c.kind) {
    case 'custom':
    case 'azure':
      return s.baseUrl;
    case 'bedrock':
      return s.bedrockAuth === 'accessKey' ? `${s.region}, access key ${s.accessKeyId}` : `${s.region}, Bedrock API key`;
    case 'vertex':
      return `${s.projectId}, ${s.region}`;
    default:
      return '';
  }
}

const KeyState = ({ c }: { c: Connection }) => <span className="key-state">{c.hasKey ? 'Saved' : 'No key'}</span>;

// Removes a connection (or a built-in provider's key) after asking once more; the safe choice has the
// focus. The core's refusal goes to the row through `run`.
function RemoveControl({
  c,
  label,
  name,
  confirmLabel,
  run,
  onRemoved,
}: {
  c: Connection;
  label: string;
  name: string;
  confirmLabel: string;
  run: (action: () => Promise<unknown>) => Promise<boolean>;
  onRemoved: (c: Connection) => void;
}) {
  const [confirming, setConfirming] = useState(false);
  async function remove() {
    const ok = await run(() => cloud.remove(c.id));
    setConfirming(false);
    if (ok) onRemoved(c);
  }
  if (!confirming)
    return (
      <button type="button" aria-label={name} onClick={() => setConfirming(true)}>
        {label}
      </button>
    );
  return (
    <span className="confirm">
      <button type="button" className="danger" onClick={() => void remove()}>
        {confirmLabel}
      </button>
      <button type="button" autoFocus onClick={() => setConfirming(false)}>
        Keep
      </button>
    </span>
  );
}

interface RowProps {
  c: Connection;
  onSaved: (r: SavedConnection) => void;
  onRemoved: (c: Connection) => void;
}

function BuiltinRow({ c, onSaved, onRemoved }: RowProps) {
  const key = useRef<HTMLInputElement>(null);
  const [error, run] = useAction();
  const [busy, setBusy] = useState(false);
  const inputId = `key-${c.id}`;

  async function save(e: FormEvent) {
    e.preventDefault();
    const typed = key.current?.value ?? '';
    setBusy(true);
    await run(async () => {
      const saved = await cloud.save(c, typed === '' ? undefined : typed);
      if (key.current) key.current.value = '';
      onSaved(saved);
    });
    setBusy(false);
  }

  return (
    <li className="connection">
      <form onSubmit={(e) => void save(e)} aria-label={c.name}>
        <span className="connection-name">{c.name}</span>
        <KeyState c={c} />
        <label className="visually-hidden" htmlFor={inputId}>
          API key for {c.name}
        </label>
        <input
          id={inputId}
          ref={key}
          type="password"
          autoComplete="off"
          spellCheck={false}
          placeholder={c.hasKey ? 'Type a new key to replace the saved one' : 'Paste the key'}
        />
        <button type="submit" aria-label={`Save the ${c.name} key`} disabled={busy}>
          {busy ? 'Checking…' : 'Save'}
        </button>
        {c.hasKey && <RemoveControl c={c} label="Remove key" name={`Remove the ${c.name} key`} confirmLabel="Remove" run={run} onRemoved={onRemoved} />}
      </form>
      <Problem text={error} />
    </li>
  );
}

function OwnRow({ c, onEdit, onRemoved }: { c: Connection; onEdit: () => void; onRemoved: (c: Connection) => void }) {
  const [error, run] = useAction();
  return (
    <li className="connection">
      <span className="connection-name">{c.name}</span>
      <span className="connection-kind">{kKindNames[c.kind]}</span>
      <span className="connection-where">{summary(c)}</span>
      <KeyState c={c} />
      <span className="row-actions">
        <button type="button" aria-label={`Edit ${c.name}`} onClick={onEdit}>
          Edit
        </button>
        <RemoveControl c={c} label="Delete" name={`Delete ${c.name}`} confirmLabel="Delete" run={run} onRemoved={onRemoved} />
      </span>
      <Problem text={error} />
    </li>
  );
}

type Editing = { kind: OwnKind; initial: Connection | null };

export function Connections() {
  const [items, setItems] = useState<Connection[] | null>(null);
  const [notice, setNotice] = useState<string | null>(null);
  const [problems, setProblems] = useState<string[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [newKind, setNewKind] = useState<OwnKind>('custom');
  const [addButton, focusAdd] = useFocusReturn<HTMLButtonElement>();
  const closeForm = () => {
    setEditing(null);
    focusAdd();
  };

  async function load() {
    const found: string[] = [];
    try {
      setNotice(await cloud.keychainNotice());
    } catch (e) {
      found.push(errorText(e));
    }
    try {
      setItems(await cloud.connections());
    } catch (e) {
      found.push(errorText(e));
    }
    setProblems(found);
  }

  useEffect(() => {
    void load();
  }, []);

  function saved(r: SavedConnection) {
    setItems((list) => {
      const rest = list ?? [];
      return rest.some((c) => c.id === r.connection.id)
        ? rest.map((c) => (c.id === r.connection.id ? r.connection : c))
        : [...rest, r.connection];
    });
    modelLists.put(r.connection.id, r.models);
    setMessage(savedLine(r));
  }

  function removed(c: Connection) {
    modelLists.forget(c.id);
    setMessage(isOwn(c.kind) ? `Deleted ${c.name}.` : `Removed the ${c.name} key.`);
    void load();
  }

  const list = items ?? [];
  const builtins = list.filter((c) => !isOwn(c.kind) && c.kind !== 'hosted');
  const own = list.filter((c) => isOwn(c.kind));

  return (
    <section className="connections" aria-label="Connections">
      <h1>Connections</h1>
      {notice && (
        <p className="banner" role="status">
          {notice}
        </p>
      )}
      {problems.map((p, i) => <Problem key={i} text={p} />)}
      {message && (
        <p className="notice" role="status">
          {message}
        </p>
      )}
      <h2>Providers</h2>
      <ul className="connection-list" aria-label="Providers">
        {builtins.map((c) => (
          <BuiltinRow key={c.id} c={c} onSaved={saved} onRemoved={removed} />
        ))}
        {list
          .filter((c) => c.kind === 'hosted')
          .map((c) => (
            <li className="connection" key={c.id}>
              <span className="connection-name">{c.name}</span>
              <span className="key-state">{c.hasKey ? 'Signed in' : 'Not signed in'}</span>
              {/* Hosted models come with the account: it is signed in and out in Settings. */}
              <button type="button" onClick={() => openPlace('Account')}>
                Open Account settings
              </button>
            </li>
          ))}
      </ul>
      <h2>Your connections</h2>
      {items && own.length === 0 && <p className="empty">None yet.</p>}
      <ul className="connection-list" aria-label="Your connections">
        {own.map((c) => (
          <OwnRow key={c.id} c={c} onEdit={() => isOwn(c.kind) && setEditing({ kind: c.kind, initial: c })} onRemoved={removed} />
        ))}
      </ul>
      {editing ? (
        <ConnectionForm
          key={editing.initial?.id ?? `new-${editing.kind}`}
          kind={editing.kind}
          initial={editing.initial}
          onSaved={(r) => {
            saved(r);
            closeForm();
          }}
          onCancel={closeForm}
        />
      ) : (
        <div className="connection-add">
          <label htmlFor="conn-new-kind">Add a connection to</label>
          <select id="conn-new-kind" value={newKind} onChange={(e) => setNewKind(e.target.value as OwnKind)}>
            {kOwnKinds.map((k) => (
              <option key={k} value={k}>
                {kKindNames[k]}
              </option>
            ))}
          </select>
          <button type="button" ref={addButton} onClick={() => setEditing({ kind: newKind, initial: null })}>
            Add
          </button>
        </div>
      )}
    </section>
  );
}
