// The window's layout: conversations on the side, the open chat or the memories beside them.
import { useState } from 'react';
import { conversations } from '../core/commands';
import { ChatView } from './ChatView';
import { Conversations } from './Conversations';
import { Memories } from './Memories';
import { useLoaded } from './useAsync';

export function App() {
  const [view, setView] = useState<'chat' | 'memories'>('chat');
  const [current, setCurrent] = useState<string | null>(null);
  // A new chat gets a fresh view; saving its first message gives it an id without remounting it.
  const [chatKey, setChatKey] = useState(0);
  const list = useLoaded(() => conversations.list());

  const open = (id: string | null) => {
    setView('chat');
    setCurrent(id);
    setChatKey((k) => k + 1);
  };

  return (
    <div className="app">
      <aside className="side">
        <Conversations list={list.value ?? []} listError={list.error} current={current} onOpen={open} onChanged={() => void list.reload()} />
        <button type="button" className={view === 'memories' ? 'nav current' : 'nav'} aria-pressed={view === 'memories'} onClick={() => setView('memories')}>
          Memories
        </button>
      </aside>
      <main className="main">
        {view === 'memories' ? (
          <Memories />
        ) : (
          <ChatView
            key={chatKey}
            conversationId={current}
            onSaved={(id) => {
              setCurrent(id);
              void list.reload();
            }}
          />
        )}
      </main>
    </div>
  );
}
