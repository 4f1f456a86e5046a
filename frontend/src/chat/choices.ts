// The models a chat can answer with: each usable cloud connection's models and the local models that
// are running, grouped by where they come from. One list for every chat, read when the user first
// reaches for a model (reading keys may make the system ask to unlock its keyring, which should not
// happen just because the window opened) or when a chat needs the model it used before; read again
// when a connection is saved or deleted and when a local model starts or stops.
import { accountState, kSignInForHosted } from '../account/state';
import { cloud, local, type CloudModel, type Connection } from '../core/commands';
import { errorText } from '../core/ipc';
import { modelLists } from '../cloud/modelLists';
import { modelManager } from '../models/manager';
import type { ChatTarget } from './providers';

export interface PickerOption {
  key: string;
  // The model's own name; the group says where it comes from.
  label: string;
  group: string;
  detail: string;
  target: ChatTarget;
}

export interface ChoicesView {
  // Nothing has been read yet: the user has not reached for a model.
  idle: boolean;
  loading: boolean;
  notice: string | null;
  options: PickerOption[];
  problems: { source: string; sentence: string }[];
}

export const kLocalGroup = 'Local';

// How a stored answer names its model: the connection (or "local:<role>") and the model's id.
export interface ModelRef {
  connection: string;
  model: string;
}

export const refOf = (t: ChatTarget): ModelRef =>
  t.kind === 'cloud' ? { connection: t.connectionId, model: t.model } : { connection: `local:${t.role}`, model: t.modelId };

function price(m: CloudModel): string {
  const parts: string[] = [];
  if (m.context) parts.push(`${Math.round(m.context / 1000)}k context`);
  if (m.price) parts.push(`$${m.price.input} in / $${m.price.output} out per million`);
  return parts.join(', ');
}

export function usable(c: Connection): boolean {
  return c.hasKey || c.kind === 'custom';
}

async function read(): Promise<Omit<ChoicesView, 'idle' | 'loading'>> {
  const options: PickerOption[] = [];
  const problems: { source: string; sentence: string }[] = [];
  let notice: string | null = null;
  try {
    notice = await cloud.keychainNotice();
  } catch (e) {
    problems.push({ source: 'System keychain', sentence: errorText(e) });
  }
  try {
    // Hosted models only while this computer counts as signed in to the account.
    const signedIn = accountState().countsAsSignedIn();
    const connections = (await cloud.connections()).filter((c) => {
      if (c.kind !== 'hosted' || signedIn) return usable(c);
      problems.push({ source: c.name, sentence: kSignInForHosted });
      return false;
    });
    // A list that a save just brought back is used as it is.
    const lists = await Promise.allSettled(connections.map((c) => modelLists.saved(c.id) ?? cloud.models(c.id)));
    connections.forEach((c, i) => {
      const list = lists[i];
      if (list.status === 'rejected') {
        problems.push({ source: c.name, sentence: errorText(list.reason) });
        if (c.kind === 'hosted') accountState().hostedCallFailed(errorText(list.reason));
        return;
      }
      for (const m of list.value) {
        options.push({
          key: `cloud:${c.id}:${m.id}`,
          label: m.name,
          group: c.name,
          detail: price(m),
          target: { kind: 'cloud', connectionId: c.id, connectionKind: c.kind, model: m.id, server: m.server ?? null, context: m.context },
        });
      }
    });
  } catch (e) {
    problems.push({ source: 'Cloud connections', sentence: errorText(e) });
  }
  try {
    for (const s of await local.servers()) {
      if (!s.role.startsWith('chat-')) continue;
      options.push({
        key: `local:${s.role}`,
        label: modelManager().model(s.modelId)?.name ?? s.modelId,
        group: kLocalGroup,
        detail: `${s.contextSize.toLocaleString('en')} tokens of context`,
        target: { kind: 'local', role: s.role, modelId: s.modelId, vision: s.vision },
      });
    }
  } catch (e) {
    problems.push({ source: 'Local models', sentence: errorText(e) });
  }
  return { notice, options, problems };
}

export class ModelChoices {
  private current: ChoicesView = { idle: true, loading: false, notice: null, options: [], problems: [] };
  private listeners = new Set<() => void>();
  private reading: Promise<void> | null = null;
  private again = false;
  private watching: (() => void)[] = [];

  view(): ChoicesView {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Reads the list unless it was read; settles once it is there.
  activate(): Promise<void> {
    if (this.reading) return this.reading;
    if (!this.current.idle) return Promise.resolve();
    this.watch();
    return this.load();
  }

  // Settles once no reading of the list is under way.
  async settled(): Promise<void> {
    while (this.reading) await this.reading;
  }

  // The option that names this model by its ids (never by its display name), if it is offered.
  find(ref: ModelRef): PickerOption | undefined {
    return this.current.options.find((o) => {
      const r = refOf(o.target);
      return r.connection === ref.connection && r.model === ref.model;
    });
  }

  dispose(): void {
    for (const off of this.watching.splice(0)) off();
  }

  private watch(): void {
    let generation = modelLists.generation();
    let servers = modelManager().view().servers;
    let signedIn = accountState().countsAsSignedIn();
    this.watching.push(
      accountState().subscribe(() => {
        if (accountState().countsAsSignedIn() === signedIn) return;
        signedIn = accountState().countsAsSignedIn();
        void this.load();
      }),
      modelLists.subscribe(() => {
        if (modelLists.generation() === generation) return;
        generation = modelLists.generation();
        void this.load();
      }),
      modelManager().subscribe(() => {
        if (modelManager().view().servers === servers) return;
        servers = modelManager().view().servers;
        void this.load();
      }),
    );
  }

  private load(): Promise<void> {
    if (this.reading) {
      this.again = true;
      return this.reading;
    }
    this.set({ loading: true });
    this.reading = (async () => {
      do {
        this.again = false;
        const next = await read();
        this.set({ ...next, idle: false, loading: this.again });
      } while (this.again);
      this.reading = null;
    })();
    return this.reading;
  }

  private set(change: Partial<ChoicesView>): void {
    this.current = { ...this.current, ...change };
    for (const l of [...this.listeners]) l();
  }
}

let shared: ModelChoices | null = null;

export function modelChoices(): ModelChoices {
  shared ??= new ModelChoices();
  return shared;
}

export function resetModelChoices(): void {
  shared?.dispose();
  shared = null;
}
