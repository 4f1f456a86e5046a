// The window's layout: conversations on the side, the open chat or one of the other pages beside them.
import { useState } from 'react';
import { conversations } from './core/commands';
import { ChatView } from './chat/ChatView';
import { Connections } from './cloud/Connections';
import { Conversations } from './conversations/Conversations';
import { LocalModels, Running } from './models/LocalModels';
import { Memories } from './memories/Memories';
import { useLoaded } from './ui/useAsync';

// The pages besides the chat, in the order of their buttons.
const kPages = [
  { id: 'memories', label: 'Memories', Page: Memories },
  { id: 'connections', label: 'Connections', Page: Connections },
  { id: 'models', label: 'Local models', Page: LocalModels },
  { id: 'running', label: 'Running', Page: Running },
] as const;

type View = 'chat' | (typeof kPages)[number]['id'];

export function App() {
  const [view, setView] = useState<View>('chat');
  const [current, setCurrent] = useState<string | null>(null);
  // A new chat gets a fresh view; saving its first message gives it an id without remounting it.
  const [chatKey, setChatKey] = useState(0);
  const list = useLoaded(() => conversations.list());

  const open = (id: string | null) => {
    setView('chat');
    // Back to the conversation on screen: it is kept as it is, with an answer that may be arriving.
    if (id !== null && id === current) return;
    setCurrent(id);
    setChatKey((k) => k + 1);
  };
  const page = kPages.find((p) => p.id === view);

  return (
    <div className="app">
      <aside className="side">
        <Conversations list={list.value ?? []} listError={list.error} current={current} onOpen={open} onChanged={() => void list.reload()} />
        <nav className="pages" aria-label="Pages">
          {kPages.map((p) => (
            <button
              type="button"
              key={p.id}
              className={view === p.id ? 'nav current' : 'nav'}
              aria-pressed={view === p.id}
              onClick={() => setView(view === p.id ? 'chat' : p.id)}
            >
              {p.label}
            </button>
          ))}
        </nav>
      </aside>
      <main className="main">
        {page && <page.Page />}
        {/* The chat stays mounted under another page, so an answer being written goes on and can be stopped. */}
        <div className="chat-page" hidden={page !== undefined}>
          <ChatView
            key={chatKey}
            conversationId={current}
            shown={page === undefined}
            onSaved={(id) => {
              setCurrent(id);
              void list.reload();
            }}
          />
        </div>
      </main>
    </div>
  );
}
