// The conversation list in the core's order (latest first), with a filter, renaming and deleting.
import { useState, useSyncExternalStore, type KeyboardEvent } from 'react';
import { conversations, type ConversationSummary } from '../core/commands';
import { useAction, useFocusReturn } from '../ui/useAsync';
import { Icon } from '../ui/Icon';
import { Problem } from '../ui/Problem';
import { writtenAt } from '../chat/time';
import { deleteConversation } from '../chat/files';
import { chatSessions } from '../chat/store';
import { chatBindings } from '../data/bindings';
import { contextMenuHandlers } from '../menu/menus';
import { projectsStore } from '../projects/store';

interface Props {
  list: ConversationSummary[];
  listError: string | null;
  current: string | null;
  onOpen: (id: string | null) => void;
  onChanged: () => void;
}

type RowProps = { c: ConversationSummary; onNote: (note: string) => void } & Omit<Props, 'list' | 'listError'>;

export function filterConversations(list: ConversationSummary[], filter: string): ConversationSummary[] {
  const words = filter.toLocaleLowerCase().split(/\s+/).filter(Boolean);
  if (words.length === 0) return list;
  return list.filter((c) => {
    const title = c.title.toLocaleLowerCase();
    return words.every((w) => title.includes(w));
  });
}

function Row({ c, current, onOpen, onChanged, onNote }: RowProps) {
  const [mode, setMode] = useState<'view' | 'rename' | 'delete'>('view');
  const [title, setTitle] = useState(c.title);
  const [error, run] = useAction();
  const [titleButton, focusTitle] = useFocusReturn<HTMLButtonElement>();

  async function rename() {
    const t = title.trim();
    if (t === '' || t === c.title) return setMode('view');
    if (await run(() => conversations.rename(c.id, t))) {
      setMode('view');
      onChanged();
    }
  }

  // Answered from the keyboard: the focus goes back to the conversation, not to the page.
  function back() {
    setMode('view');
    focusTitle();
  }

  async function remove() {
    let note: string | null = null;
    if (await run(async () => (note = await deleteConversation(c.id)))) {
      chatBindings().removed(c.id);
      chatSessions().forget(c.id);
      if (note) onNote(note);
      if (current === c.id) onOpen(null);
      onChanged();
    }
  }

  function onKey(e: KeyboardEvent<HTMLInputElement>) {
    if (e.key === 'Enter') void rename().then(focusTitle);
    if (e.key === 'Escape') {
      setTitle(c.title);
      back();
    }
  }

  // The same two actions as the row's icon buttons, from a right click or the keyboard.
  const context = contextMenuHandlers(() => [
    { id: 'rename', text: '_Rename', run: () => setMode('rename') },
    { id: 'delete', text: '_Delete', run: () => setMode('delete') },
  ]);

  return (
    <li className={c.id === current ? 'current' : undefined} {...(mode === 'view' ? context : {})}>
      {mode === 'rename' ? (
        <input aria-label="New title" value={title} autoFocus onChange={(e) => setTitle(e.target.value)} onKeyDown={onKey} onBlur={() => void rename()} />
      ) : (
        <button type="button" ref={titleButton} className="conversation" aria-current={c.id === current ? 'page' : undefined} onClick={() => onOpen(c.id)}>
          {c.title || 'Untitled'}
        </button>
      )}
      {mode === 'view' && c.updatedAt > 0 && (
        <time className="conversation-time" dateTime={new Date(c.updatedAt).toISOString()}>
          {writtenAt(c.updatedAt)}
        </time>
      )}
      {mode === 'delete' ? (
        <span className="confirm" key="confirm">
          <button type="button" className="danger" onClick={() => void remove()}>
            Delete
          </button>
          <button type="button" autoFocus onClick={back}>
            Keep
          </button>
        </span>
      ) : (
        mode === 'view' && (
          <span className="row-actions" key="actions">
            <button type="button" aria-label={`Rename ${c.title}`} title="Rename" onClick={() => setMode('rename')}>
              <Icon name="edit" />
            </button>
            <button type="button" aria-label={`Delete ${c.title}`} title="Delete" onClick={() => setMode('delete')}>
              <Icon name="delete" />
            </button>
          </span>
        )
      )}
      <Problem text={error} />
    </li>
  );
}

export function Conversations({ list, listError, current, onOpen, onChanged }: Props) {
  const [filter, setFilter] = useState('');
  // A delete whose files stayed behind says so here, once: the row it came from is gone.
  const [note, setNote] = useState<string | null>(null);
  const shown = filterConversations(list, filter);
  const projects = projectsStore();
  // Followed, not loaded: the list of projects is read when the Projects page is first used.
  const open = useSyncExternalStore((l) => projects.subscribe(l), () => projects.open());
  // With a project open, its chats come first and the others follow under "Chats".
  const own = open ? shown.filter((c) => c.projectId === open.id) : [];
  const rest = open ? shown.filter((c) => c.projectId !== open.id) : shown;
  const rows = (cs: ConversationSummary[]) => cs.map((c) => <Row key={c.id} c={c} current={current} onOpen={onOpen} onChanged={onChanged} onNote={setNote} />);
  return (
    <nav className="conversations" aria-label="Conversations">
      <button type="button" className="primary new-chat" onClick={() => onOpen(null)}>
        New chat
      </button>
      <input type="search" aria-label="Filter conversations" placeholder="Filter" value={filter} onChange={(e) => setFilter(e.target.value)} />
      <Problem text={listError} />
      <Problem text={note} />
      {open && (
        <>
          <h2 className="list-head">{open.name}</h2>
          <ul className="project-chats" aria-label={`Chats of ${open.name}`}>{rows(own)}</ul>
          <h2 className="list-head">Chats</h2>
        </>
      )}
      <ul>{rows(rest)}</ul>
      {list.length > 0 && shown.length === 0 && <p className="empty">No conversation matches.</p>}
    </nav>
  );
}
