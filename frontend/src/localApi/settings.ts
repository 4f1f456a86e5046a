// The local API's settings and its server: the four stored choices, the server that runs for them while
// this computer is signed in to the account, the key once it was asked for, and a copy of the request
// log. Every change of the choices, and every sign-in or sign-out, applies the server control: what
// should run is compared with what runs, and the server is started or stopped, one application at a
// time. The request handler starts with the store, so requests are answered from the app's start.
import { accountState } from '../account/state';
import { localApi, type LocalApiLogEntry } from '../core/commands';
import { errorText } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { listenForRequests } from './handler';

export const kSettingsKey = 'vm.localApi';
export const kDefaultPort = 47820;
export const kMinPort = 1024;
export const kMaxPort = 65535;

export interface LocalApiSettings {
  on: boolean;
  port: number;
  // "Load models when asked".
  jit: boolean;
  // "Browser pages".
  cors: boolean;
}

export const kDefaults: LocalApiSettings = { on: false, port: kDefaultPort, jit: true, cors: false };

export const isPort = (v: unknown): v is number => typeof v === 'number' && Number.isInteger(v) && v >= kMinPort && v <= kMaxPort;

// Reads a stored entry: each member that is not exactly what it should be gives its default.
export function readSettings(text: string | null): LocalApiSettings {
  let stored: unknown;
  try {
    stored = text === null ? null : JSON.parse(text);
  } catch {
    stored = null;
  }
  if (typeof stored !== 'object' || stored === null || Array.isArray(stored)) return { ...kDefaults };
  const s = stored as Record<string, unknown>;
  return { on: s.on === true, port: isPort(s.port) ? s.port : kDefaultPort, jit: s.jit !== false, cors: s.cors === true };
}

function loadStored(): LocalApiSettings {
  try {
    return readSettings(globalThis.localStorage?.getItem(kSettingsKey) ?? null);
  } catch {
    return { ...kDefaults };
  }
}

function keep(settings: LocalApiSettings): void {
  try {
    globalThis.localStorage?.setItem(kSettingsKey, JSON.stringify(settings));
  } catch {
    // A page that can't store keeps the choice for this run.
  }
}

export interface Running {
  port: number;
  cors: boolean;
}

export interface LocalApiView {
  settings: LocalApiSettings;
  // The server that runs now, as the last application left it.
  running: Running | null;
  // Why the last start failed.
  error: string | null;
  // An application of the server control is under way.
  applying: boolean;
  signedIn: boolean;
  key: string | null;
  keyError: string | null;
  log: LocalApiLogEntry[];
}

// Signed in as every feature reads it, and only once the core has said whether it holds a token, so a
// signed-out start never starts the server.
function signedIn(): boolean {
  const account = accountState();
  return account.view().tokenRead && account.countsAsSignedIn();
}

export class LocalApiStore extends LoadedStore {
  private current: LocalApiView = {
    settings: loadStored(),
    running: null,
    error: null,
    applying: false,
    signedIn: false,
    key: null,
    keyError: null,
    log: [],
  };
  private failed = false;
  private queue: Promise<void> = Promise.resolve();
  private pendingApplications = 0;

  view(): LocalApiView {
    return this.current;
  }

  // Merges the change into the stored choices, writes them back and applies them.
  update(change: Partial<LocalApiSettings>): Promise<void> {
    const settings = { ...this.current.settings, ...change };
    keep(settings);
    this.set({ settings });
    return this.apply();
  }

  // The key now in force; a new one with `regenerate`. A failure becomes the key error.
  async showKey(regenerate: boolean): Promise<void> {
    try {
      const key = await localApi.key(regenerate);
      this.set({ key, keyError: null });
    } catch (e) {
      this.set({ keyError: errorText(e) });
    }
  }

  // A failed read keeps the copy the page has.
  async refreshLog(): Promise<void> {
    try {
      this.set({ log: await localApi.log() });
    } catch {
      // the copy stays
    }
  }

  async clearLog(): Promise<void> {
    try {
      await localApi.clearLog();
    } catch {
      // refreshed below either way
    }
    await this.refreshLog();
  }

  // Waits for the applications asked for so far.
  settled(): Promise<void> {
    return this.queue;
  }

  protected async init(): Promise<void> {
    this.unlisten.push(await listenForRequests(() => this.current.settings));
    let was = signedIn();
    this.set({ signedIn: was });
    const off = accountState().subscribe(() => {
      const now = signedIn();
      if (now === was) return;
      was = now;
      this.set({ signedIn: now });
      void this.apply();
    });
    this.unlisten.push(off);
    void accountState().load();
    void this.apply();
  }

  // Server control: one application after the other, each deciding from the state at its turn.
  private apply(): Promise<void> {
    this.pendingApplications++;
    this.set({ applying: true });
    this.queue = this.queue.then(async () => {
      try {
        await this.applyOnce();
      } finally {
        this.pendingApplications--;
        this.set({ applying: this.pendingApplications > 0 });
      }
    });
    return this.queue;
  }

  private async applyOnce(): Promise<void> {
    const { settings, running } = this.current;
    const wanted: Running | null = signedIn() && settings.on ? { port: settings.port, cors: settings.cors } : null;
    const same = wanted === null ? running === null : running !== null && running.port === wanted.port && running.cors === wanted.cors;
    if (same && !this.failed) return;
    if (wanted) {
      try {
        const port = await localApi.start(wanted.port, wanted.cors);
        this.failed = false;
        this.set({ running: { port, cors: wanted.cors }, error: null });
      } catch (e) {
        this.failed = true;
        this.set({ running: null, error: errorText(e) });
      }
    } else {
      try {
        await localApi.stop();
      } catch {
        // The core's stop has no failure of its own; a broken bridge leaves nothing to do.
      }
      this.failed = false;
      this.set({ running: null, error: null });
    }
  }

  private set(change: Partial<LocalApiView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new LocalApiStore());

export const localApiStore = (): LocalApiStore => shared.get();

// Tests start each case with a store of its own.
export const resetLocalApiStore = (): Promise<void> => shared.reset();
