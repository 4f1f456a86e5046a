// The connectors state: the connections the core has stored, each one's tools as last listed, and the
// one browser sign-in that may be waiting (GitHub's or a custom server's: the core keeps one slot, and a
// newer sign-in silently ends the older). It follows the core's connector events for the whole app, so
// a sign-in that ends while Settings is closed still lands here. Settings and the chat's connector tools
// render and read it.
import { connectors, type ConnectionKey, type ConnectorRecord, type ConnectError, type McpTool, type ProbeResult } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { LoadedStore } from '../core/store';
import { kGitHubId } from './github';

export type ConnectorKind = 'github' | 'custom' | 'local';

// Programs on this computer are all connected under this account.
export const kThisComputer = 'this-computer';

export const kindOf = (c: ConnectorRecord): ConnectorKind => (c.id === kGitHubId ? 'github' : c.command !== undefined || c.account === kThisComputer ? 'local' : 'custom');

// The name the connector goes by in questions and steps.
export const connectorName = (c: ConnectorRecord) => (kindOf(c) === 'github' ? 'GitHub' : c.name ?? c.account);

// What a row of the list says under the name: who it is connected as, and how.
export function connectorLabel(c: ConnectorRecord): string {
  switch (kindOf(c)) {
    case 'github':
      return ['GitHub', c.accountName ?? c.login ?? c.account, c.host, c.byToken ? 'token' : undefined].filter((p): p is string => !!p).join(' · ');
    case 'custom':
      return [c.name ?? c.account, c.account].join(' · ');
    case 'local':
      return [c.name ?? c.command ?? '', c.command ?? ''].join(' · ');
  }
}

// `connectedAt` is in seconds.
export const connectedDate = (c: ConnectorRecord) => new Date(c.connectedAt * 1000);

export const keyText = (c: ConnectionKey) => `${c.id}\n${c.account}`;
export const sameConnection = (a: ConnectionKey, b: ConnectionKey) => a.id === b.id && a.account === b.account;

export const kOneCheck = 'A program is being checked already. Wait for it, or cancel it, first.';

export const signedInNotice = (url: string) => `Signed in to ${url}. Finish adding it in Settings → Connectors.`;

export interface ToolList {
  tools: McpTool[] | null;
  error: string | null;
  loading: boolean;
}

export interface BrowserSignIn {
  // Which flow the one sign-in belongs to; null when none waits.
  waiting: 'github' | 'custom' | null;
  // The custom server's address the sign-in is for.
  url: string | null;
  githubError: string | null;
  customError: string | null;
  // What the custom server's finished sign-in found: its tools, ready to add.
  signedIn: ProbeResult | null;
}

export interface ConnectorsView {
  connections: ConnectorRecord[];
  loaded: boolean;
  error: string | null;
  signIn: BrowserSignIn;
  // Said once outside the dialog: a custom sign-in finished while the dialog was closed.
  notice: string | null;
  // The program being started for a check (one at a time).
  checking: string | null;
}

// One launch of a program: the check and the add send the same.
export interface Launch {
  command: string;
  args: string[];
  env: Record<string, string>;
  replace?: string;
}

const kNoSignIn: BrowserSignIn = { waiting: null, url: null, githubError: null, customError: null, signedIn: null };
const kNoTools: ToolList = { tools: null, error: null, loading: false };

export class ConnectorsState extends LoadedStore {
  private current: ConnectorsView = { connections: [], loaded: false, error: null, signIn: kNoSignIn, notice: null, checking: null };
  private toolLists = new Map<string, ToolList>();
  private reading: Promise<void> | null = null;
  // A cancel that came while a check was running: the core holds the started program only once the
  // check answers, so the cancel is sent then.
  private checkCancelled = false;
  private flight: Promise<unknown> | null = null;
  // Whether the custom server dialog is open (a sign-in finishing then needs no notice).
  private serverDialogOpen = false;

  view(): ConnectorsView {
    return this.current;
  }

  connection(key: ConnectionKey): ConnectorRecord | undefined {
    return this.current.connections.find((c) => sameConnection(c, key));
  }

  toolsOf(key: ConnectionKey): ToolList {
    return this.toolLists.get(keyText(key)) ?? kNoTools;
  }

  protected async init(): Promise<void> {
    this.unlisten.push(
      await listen<ConnectorRecord>('connector-connected', () => {
        // The payload lacks what a replaced record kept (read only, tools off): the stored list says it.
        if (this.current.signIn.waiting === 'github') this.setSignIn({ waiting: null, githubError: null });
        void this.reload();
      }),
      await listen<ConnectError>('connector-connect-error', (e) => {
        if (e.id === 'custom') this.setSignIn({ waiting: this.current.signIn.waiting === 'custom' ? null : this.current.signIn.waiting, customError: e.error });
        else this.setSignIn({ waiting: this.current.signIn.waiting === 'github' ? null : this.current.signIn.waiting, githubError: e.error });
      }),
      await listen<ProbeResult>('connector-signed-in', (answer) => {
        const waiting = this.current.signIn.waiting === 'custom' ? null : this.current.signIn.waiting;
        this.set({ signIn: { ...this.current.signIn, waiting, customError: null, url: answer.url, signedIn: answer }, notice: this.serverDialogOpen ? this.current.notice : signedInNotice(answer.url) });
      }),
    );
    await this.reload();
  }

  // Reads the stored list again (one read at a time; a read asked for meanwhile follows it).
  async reload(): Promise<void> {
    const before = this.reading;
    const next = (async () => {
      await before?.catch(() => {});
      try {
        const list = await connectors.list();
        this.set({ connections: list, loaded: true, error: null });
        for (const c of list) if (!this.toolLists.has(keyText(c))) void this.listTools(c, false);
      } catch (e) {
        this.set({ loaded: true, error: errorText(e) });
      }
    })();
    this.reading = next;
    return next;
  }

  // An answered record replaces the stored one of the same connection (or joins the list).
  replace(record: ConnectorRecord): void {
    const have = this.current.connections.some((c) => sameConnection(c, record));
    this.set({ connections: have ? this.current.connections.map((c) => (sameConnection(c, record) ? record : c)) : [...this.current.connections, record] });
  }

  async listTools(key: ConnectionKey, refresh: boolean): Promise<ToolList> {
    const k = keyText(key);
    this.toolLists.set(k, { ...this.toolsOf(key), loading: true });
    this.notify();
    let list: ToolList;
    try {
      list = { tools: await connectors.tools(key, refresh), error: null, loading: false };
    } catch (e) {
      list = { tools: null, error: errorText(e), loading: false };
    }
    this.toolLists.set(k, list);
    this.notify();
    return list;
  }

  // A change of one connection's settings: the answered record is shown; a failure is thrown as the
  // core's sentence, and the record stays as it was.
  async change(work: () => Promise<ConnectorRecord>): Promise<ConnectorRecord> {
    const record = await work();
    this.replace(record);
    return record;
  }

  async disconnect(key: ConnectionKey): Promise<void> {
    await connectors.disconnect(key);
    this.toolLists.delete(keyText(key));
    this.set({ connections: this.current.connections.filter((c) => !sameConnection(c, key)) });
    void this.reload();
  }

  // The added or replaced connection, in the list at once; its tools are listed afresh.
  async added(record: ConnectorRecord): Promise<void> {
    this.replace(record);
    this.toolLists.delete(keyText(record));
    void this.listTools(record, false);
  }

  // GitHub in the browser: the sign-in takes the one slot.
  async connectGitHub(): Promise<void> {
    this.setSignIn({ waiting: 'github', githubError: null, customError: null, url: null, signedIn: null });
    try {
      await connectors.connect(kGitHubId);
    } catch (e) {
      if (this.current.signIn.waiting === 'github') this.setSignIn({ waiting: null, githubError: errorText(e) });
    }
  }

  // A custom server's sign-in in the browser; its end comes as an event.
  async signInCustom(url: string, clientId?: string, clientSecret?: string): Promise<void> {
    this.setSignIn({ waiting: 'custom', url, githubError: null, customError: null, signedIn: null });
    try {
      await connectors.signIn(url, clientId, clientSecret);
    } catch (e) {
      if (this.current.signIn.waiting === 'custom' && this.current.signIn.url === url) this.setSignIn({ waiting: null, customError: errorText(e) });
    }
  }

  // No event follows a cancel, so the flow is reset at once.
  async cancelSignIn(): Promise<void> {
    this.setSignIn({ waiting: null });
    try {
      await connectors.cancelConnect();
    } catch (e) {
      console.error(`the sign-in could not be cancelled: ${errorText(e)}`);
    }
  }

  // The custom flow's result is taken (added, or the dialog started over).
  clearSignedIn(): void {
    this.setSignIn({ signedIn: null, customError: null, url: this.current.signIn.waiting === 'custom' ? this.current.signIn.url : null });
  }

  // Starts the program and lists its tools; null when the check was cancelled meanwhile (its answer is
  // dropped). A failure is thrown as the core's sentence.
  async checkLocal(launch: Launch): Promise<ProbeResult | null> {
    if (this.current.checking !== null) throw new Error(kOneCheck);
    // A cancelled check still on its way: the next starts once its program is let go.
    await this.flight?.catch(() => {});
    this.checkCancelled = false;
    this.set({ checking: launch.command });
    const flight = (async () => {
      try {
        const answer = await connectors.probeLocal(launch.command, launch.args, launch.env, launch.replace);
        if (!this.checkCancelled) return answer;
        await this.sendCancelLocal();
        return null;
      } catch (e) {
        if (this.checkCancelled) return null;
        throw e;
      } finally {
        this.checkCancelled = false;
        this.flight = null;
        if (this.current.checking !== null) this.set({ checking: null });
      }
    })();
    this.flight = flight;
    return flight;
  }

  // Cancel, or the program dialog closed: a running check is stopped when it answers, a checked program
  // the core holds for the add is let go now.
  async cancelLocal(): Promise<void> {
    if (this.current.checking !== null) {
      this.checkCancelled = true;
      this.set({ checking: null });
      return;
    }
    await this.sendCancelLocal();
  }

  private async sendCancelLocal(): Promise<void> {
    try {
      await connectors.cancelLocal();
    } catch (e) {
      console.error(`the program check could not be cancelled: ${errorText(e)}`);
    }
  }

  serverDialog(open: boolean): void {
    this.serverDialogOpen = open;
    if (open && this.current.notice) this.set({ notice: null });
  }

  dismissNotice(): void {
    this.set({ notice: null });
  }

  private setSignIn(change: Partial<BrowserSignIn>): void {
    this.set({ signIn: { ...this.current.signIn, ...change } });
  }

  private set(change: Partial<ConnectorsView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

let shared: ConnectorsState | null = null;

export function connectorsState(): ConnectorsState {
  shared ??= new ConnectorsState();
  return shared;
}

export async function resetConnectorsState(): Promise<void> {
  const s = shared;
  shared = null;
  await s?.dispose();
}
