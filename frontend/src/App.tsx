// The window's layout: conversations on the side, the open chat or one of the other pages beside them.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { accountState } from './account/state';
import { conversations } from './core/commands';
import { ChatView } from './chat/ChatView';
import { BrowserPanel } from './browser/BrowserPanel';
import { browserPane } from './browser/pane';
import { chatSessions } from './chat/store';
import { Connections } from './cloud/Connections';
import { Conversations } from './conversations/Conversations';
import { localApiStore } from './localApi/settings';
import { phoneStore } from './assistant/phone';
import { LocalModels, Running } from './models/LocalModels';
import { Memories } from './memories/Memories';
import { Projects } from './projects/Projects';
import { projectsStore } from './projects/store';
import { chatBindings } from './data/bindings';
import { KnowledgeBase } from './data/KnowledgeBase';
import { About } from './menu/About';
import { startMenuBar, type BarActions } from './menu/menus';
import { themeState } from './menu/theme';
import { Settings } from './settings/Settings';
import { CrashBanner, ReportForm, ReportNotice } from './feedback/ReportForm';
import { reports } from './feedback/report';
import { AppMenu } from './AppMenu';
import { updateManager } from './updates/manager';
import { UpdateBanner, UpdateMenuItem, UpdateNotice } from './updates/UpdateViews';
import { onOpenPage, onOpenPlace, sectionId, type SettingsSection } from './ui/places';
import { useLoaded } from './ui/useAsync';

// The pages besides the chat, in the order of their buttons.
const kPages = [
  { id: 'projects', label: 'Projects', Page: Projects },
  { id: 'knowledge', label: 'Knowledge base', Page: KnowledgeBase },
  { id: 'memories', label: 'Memories', Page: Memories },
  { id: 'connections', label: 'Connections', Page: Connections },
  { id: 'models', label: 'Local models', Page: LocalModels },
  { id: 'running', label: 'Running', Page: Running },
  { id: 'settings', label: 'Settings', Page: Settings },
] as const;

type View = 'chat' | (typeof kPages)[number]['id'];

// The conversation on screen, kept for the page's next load in this window: after its web process
// died and the window loaded the page again, it opens where it was.
const kShownKey = 'velmoran.shownConversation';

function shownBefore(): string | null {
  try {
    return globalThis.sessionStorage?.getItem(kShownKey) ?? null;
  } catch {
    return null;
  }
}

function keepShown(id: string | null): void {
  try {
    if (id === null) globalThis.sessionStorage?.removeItem(kShownKey);
    else globalThis.sessionStorage?.setItem(kShownKey, id);
  } catch {
    // a page without session storage starts on a new chat
  }
}

// The list of conversations, read at start and again whenever a message is saved, with the one on
// screen marked (a new chat gets its id with its first message). Both are followed here rather than in
// the window's layout, so that a change draws the list alone: the first message of a chat is saved as
// its answer starts, and the page has that answer to take in meanwhile.
function ConversationList({ session, onOpen }: { session: string; onOpen: (id: string | null) => void }) {
  const current = useSyncExternalStore(
    (l) => chatSessions().subscribe(l),
    () => chatSessions().view(session).id,
  );
  useEffect(() => keepShown(current), [current]);
  const list = useLoaded(() => conversations.list());
  useEffect(() => chatSessions().onSaved(() => void list.reload()), [list.reload]);
  // The chats' data bindings are pruned with the complete list only: at start and after a delete.
  useEffect(() => {
    if (list.value) void chatBindings().prune(list.value.map((c) => c.id));
    if (list.value) projectsStore().noteChats(list.value);
  }, [list.value]);
  return <Conversations list={list.value ?? []} listError={list.error} current={current} onOpen={onOpen} onChanged={() => void list.reload()} />;
}

export function App() {
  const [view, setView] = useState<View>('chat');
  // The chat session on screen; each conversation keeps its own in the store, with an answer that may be
  // arriving while another one is shown.
  const [session, setSession] = useState(() => chatSessions().open(shownBefore()));
  // The account is asked about once, after the first paint; nothing waits for its answer.
  useEffect(() => void accountState().load(), []);
  // The local API answers requests from the start, and its server runs while it is on and signed in.
  useEffect(() => void localApiStore().load(), []);
  // The phone's requests are answered from the start, while signed in and allowed.
  useEffect(() => void phoneStore().load(), []);
  useEffect(() => onOpenPage((p) => setView(p)), []);
  // Updates start once per run, when the account turns out to be signed in.
  useEffect(() => {
    const account = accountState();
    const startWhenSignedIn = () => {
      if (account.view().status.kind !== 'checking' && account.countsAsSignedIn()) void updateManager().start();
    };
    startWhenSignedIn();
    return account.subscribe(startWhenSignedIn);
  }, []);
  // The crash the last run left shows its banner.
  useEffect(() => void reports().load(), []);
  // A report names the model of the chat on screen.
  useEffect(() => reports().setModelSource(() => chatSessions().view(session).choice?.label ?? null), [session]);

  const open = (id: string | null) => {
    setView('chat');
    // Back to the conversation on screen: it is kept as it is.
    if (id !== null && id === chatSessions().view(session).id) return;
    setSession(chatSessions().open(id));
  };
  // A sentence's button asked for a section of Settings: the page opens there.
  const [place, setPlace] = useState<{ section: SettingsSection } | null>(null);
  useEffect(
    () =>
      onOpenPlace((section) => {
        setView('settings');
        setPlace({ section });
      }),
    [],
  );
  useEffect(() => {
    if (!place || view !== 'settings') return;
    const heading = document.getElementById(sectionId(place.section));
    heading?.scrollIntoView?.({ block: 'start' });
    heading?.focus();
  }, [place, view]);
  const page = kPages.find((p) => p.id === view);
  // The browser pane is drawn above the page: another page keeps it hidden.
  useEffect(() => {
    if (page) browserPane().cover('page');
    else browserPane().uncover('page');
  }, [page]);

  // The window's menu bar, built once; its items act on what is on screen now.
  const [sidebar, setSidebar] = useState(true);
  const [about, setAbout] = useState(false);
  const bar = useRef<BarActions>(null as unknown as BarActions);
  bar.current = {
    newChat: () => open(null),
    settings: () => setView('settings'),
    toggleSidebar: () => setSidebar((shown) => !shown),
    about: () => setAbout(true),
  };
  useEffect(() => {
    void themeState().restore();
    const stop = startMenuBar({
      newChat: () => bar.current.newChat(),
      settings: () => bar.current.settings(),
      toggleSidebar: () => bar.current.toggleSidebar(),
      about: () => bar.current.about(),
    });
    return () => void stop.then((s) => s());
  }, []);

  return (
    <div className="app">
      {about && <About onClose={() => setAbout(false)} />}
      <aside className="side" hidden={!sidebar}>
        <ConversationList session={session} onOpen={open} />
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
        <AppMenu>
          <UpdateMenuItem />
        </AppMenu>
      </aside>
      <main className="main">
        <UpdateNotice />
        <UpdateBanner />
        <CrashBanner />
        <ReportNotice />
        {page && <page.Page />}
        {/* The chat stays mounted under another page, so an answer being written goes on and can be stopped. */}
        <div className="chat-page" hidden={page !== undefined}>
          <ChatView key={session} session={session} shown={page === undefined} onGo={setView} />
          <BrowserPanel />
        </div>
      </main>
      <ReportForm />
    </div>
  );
}
