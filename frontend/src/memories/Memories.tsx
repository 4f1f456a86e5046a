// What the assistant remembers about the user: add, edit, pin, delete, clear, and the two switches.
import { useState } from 'react';
import { memories, type Memory } from '../core/commands';
import { useAction, useFocusReturn, useLoaded } from '../ui/useAsync';
import { Icon } from '../ui/Icon';
import { Problem } from '../ui/Problem';

function Item({ m, onChanged }: { m: Memory; onChanged: () => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(m.text);
  const [error, run] = useAction();
  const [editButton, focusEdit] = useFocusReturn<HTMLButtonElement>();
  const close = () => {
    setEditing(false);
    focusEdit();
  };
  const act = async (action: () => Promise<unknown>) => {
    if (await run(action)) onChanged();
  };
  return (
    <li className={m.pinned ? 'pinned' : undefined}>
      {editing ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void run(() => memories.update(m.id, { text })).then((ok) => {
              if (ok) {
                close();
                onChanged();
              }
            });
          }}
        >
          <textarea aria-label="Memory text" value={text} onChange={(e) => setText(e.target.value)} rows={2} autoFocus />
          <button type="submit">Save</button>
          <button type="button" onClick={close}>
            Cancel
          </button>
        </form>
      ) : (
        <p>
          {m.pinned && <Icon name="pin" />}
          {m.text}
        </p>
      )}
      <span className="row-actions">
        <button type="button" aria-pressed={m.pinned} aria-label={m.pinned ? 'Unpin memory' : 'Pin memory'} onClick={() => void act(() => memories.update(m.id, { pinned: !m.pinned }))}>
          {m.pinned ? 'Unpin' : 'Pin'}
        </button>
        <button type="button" ref={editButton} aria-label="Edit memory" onClick={() => setEditing(true)}>
          Edit
        </button>
        <button type="button" aria-label="Delete memory" onClick={() => void act(() => memories.remove(m.id))}>
          Delete
        </button>
      </span>
      <Problem text={error} />
    </li>
  );
}

export function Memories() {
  const list = useLoaded(() => memories.list());
  const enabled = useLoaded(() => memories.enabled());
  const withCloud = useLoaded(() => memories.withCloud());
  const [text, setText] = useState('');
  const [confirming, setConfirming] = useState(false);
  const [cleared, setCleared] = useState<number | null>(null);
  const [error, run] = useAction();
  const [clearButton, focusClear] = useFocusReturn<HTMLButtonElement>();
  const count = list.value?.length ?? 0;

  return (
    <section className="memories" aria-label="Memories">
      <h1>Memories</h1>
      <div className="switches">
        <label>
          <input
            type="checkbox"
            checked={enabled.value ?? false}
            disabled={enabled.value === undefined}
            onChange={(e) => void run(() => memories.setEnabled(e.target.checked)).then(() => enabled.reload())}
          />
          Use memories in chats
        </label>
        <label>
          <input
            type="checkbox"
            checked={withCloud.value ?? false}
            disabled={withCloud.value === undefined}
            onChange={(e) => void run(() => memories.setWithCloud(e.target.checked)).then(() => withCloud.reload())}
          />
          Also with cloud models
        </label>
      </div>
      <form
        className="memory-add"
        onSubmit={(e) => {
          e.preventDefault();
          void run(() => memories.add(text)).then((ok) => {
            if (!ok) return;
            setText('');
            void list.reload();
          });
        }}
      >
        <label htmlFor="memory-new">Remember</label>
        <input id="memory-new" value={text} onChange={(e) => setText(e.target.value)} placeholder="Something about you" />
        <button type="submit">Add</button>
      </form>
      {[error, list.error, enabled.error, withCloud.error]
        .filter((e): e is string => !!e)
        .map((e, i) => <Problem key={i} text={e} />)}
      {cleared !== null && <p className="notice">{cleared === 1 ? 'Deleted 1 memory.' : `Deleted ${cleared} memories.`}</p>}
      <ul className="memory-list">
        {(list.value ?? []).map((m) => (
          <Item key={m.id} m={m} onChanged={() => void list.reload()} />
        ))}
      </ul>
      {list.value && count === 0 && <p className="empty">No memories yet.</p>}
      {count > 0 &&
        (confirming ? (
          <span className="confirm">
            <button
              type="button"
              className="danger"
              onClick={() =>
                void run(async () => setCleared(await memories.clear())).then(() => {
                  setConfirming(false);
                  void list.reload();
                })
              }
            >
              Delete all {count}
            </button>
            <button
              type="button"
              autoFocus
              onClick={() => {
                setConfirming(false);
                focusClear();
              }}
            >
              Keep them
            </button>
          </span>
        ) : (
          <button type="button" ref={clearButton} onClick={() => setConfirming(true)}>
            Clear all ({count})
          </button>
        ))}
    </section>
  );
}
