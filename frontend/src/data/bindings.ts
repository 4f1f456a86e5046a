// Which data each chat draws on: "All data", or chosen datasets, documents and tables. A conversation's
// choice is read from the core when it opens and written there when it changes; a new chat holds its
// choice until its first message is saved. The bindings of deleted conversations are pruned from the
// core, only ever with the complete list of conversations.
import { data, kNoSources, type ChatSources } from '../core/commands';
import { errorText } from '../core/ipc';

export interface BindingView {
  sources: ChatSources;
  loading: boolean;
  error: string | null;
}

interface Binding {
  id: string | null;
  view: BindingView;
  read: Promise<void> | null;
}

export const hasSources = (s: ChatSources) => s.all || s.datasets.length + s.documents.length + s.tables.length > 0;

const kEmpty: BindingView = { sources: kNoSources, loading: false, error: null };

export class ChatBindings {
  private byKey = new Map<string, Binding>();
  private listeners = new Set<() => void>();
  // Conversations bound in this window, which a list read before their first save would not name.
  private boundHere = new Set<string>();
  private pruned = false;
  private removedSince = false;

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // The chat session's binding (the session key, as the chat store names it).
  view(key: string): BindingView {
    return this.byKey.get(key)?.view ?? kEmpty;
  }

  // The sources of a saved conversation, as this window knows them.
  sourcesOf(chatId: string): ChatSources {
    for (const b of this.byKey.values()) if (b.id === chatId) return b.view.sources;
    return kNoSources;
  }

  // The session shows that conversation (null: a new chat): its binding is read once.
  open(key: string, id: string | null): Promise<void> {
    let b = this.byKey.get(key);
    if (!b) {
      b = { id, view: kEmpty, read: null };
      this.byKey.set(key, b);
    }
    if (id === null || b.read) return b.read ?? Promise.resolve();
    // A new chat got its id: what was chosen before goes to the core, rather than being read over.
    if (b.id === null && hasSources(b.view.sources)) return this.saved(key, id);
    b.id = id;
    const binding = b;
    this.set(binding, { ...binding.view, loading: true });
    binding.read = data.chatSources(id).then(
      (sources) => this.set(binding, { sources, loading: false, error: null }),
      (e) => this.set(binding, { ...binding.view, loading: false, error: errorText(e) }),
    );
    return binding.read;
  }

  // The user's choice; saved at once for a conversation, else with its first message.
  async choose(key: string, id: string | null, sources: ChatSources): Promise<void> {
    await this.open(key, id);
    const b = this.byKey.get(key) as Binding;
    this.set(b, { sources, loading: false, error: null });
    if (b.id !== null) await this.write(b);
  }

  // The session's conversation was saved (its first message gets it an id): a choice made before goes
  // to the core now. Settles once the conversation's binding is known.
  async saved(key: string, id: string): Promise<void> {
    const b = this.byKey.get(key);
    if (!b) return this.open(key, id);
    if (b.id === id && b.read) return b.read;
    const fresh = b.id === null;
    b.id = id;
    if (!hasSources(b.view.sources)) {
      // A new chat got this id with the save just made: nothing can be bound to it yet, so there is
      // nothing to ask the core (the chat's first answer waits for this).
      if (fresh) return (b.read = Promise.resolve());
      return this.open(key, id);
    }
    b.read = this.write(b);
    return b.read;
  }

  // A conversation was deleted: the next complete list prunes.
  removed(id: string): void {
    this.boundHere.delete(id);
    this.removedSince = true;
    for (const [key, b] of this.byKey) if (b.id === id) this.byKey.delete(key);
  }

  // `ids` is every conversation of `conversations.list()`: bindings of any other go, once at start and
  // after each delete. Conversations bound in this window are kept besides, since a list read before
  // their first save does not name them.
  async prune(ids: string[]): Promise<void> {
    if (this.pruned && !this.removedSince) return;
    this.pruned = true;
    this.removedSince = false;
    try {
      await data.pruneChats([...new Set([...ids, ...this.boundHere])]);
    } catch {
      // Bindings of gone conversations only take room: the next complete list tries again.
      this.pruned = false;
    }
  }

  private async write(b: Binding): Promise<void> {
    const id = b.id as string;
    this.boundHere.add(id);
    try {
      await data.setChatSources(id, b.view.sources);
      // The core drops what no longer exists; what it keeps is what counts.
      this.set(b, { sources: await data.chatSources(id), loading: false, error: null });
    } catch (e) {
      this.set(b, { ...b.view, error: errorText(e) });
    }
  }

  private set(b: Binding, view: BindingView): void {
    b.view = view;
    for (const l of [...this.listeners]) l();
  }
}

let shared: ChatBindings | null = null;

export function chatBindings(): ChatBindings {
  shared ??= new ChatBindings();
  return shared;
}

export function resetChatBindings(): void {
  shared = null;
}
