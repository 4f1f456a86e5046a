// The projects' terminal tabs, kept while the app runs: a tab's shell and its scrollback outlive the
// screen that shows it (another page, another project), and end only when the tab is closed. Each tab's
// xterm.js instance draws into an element of its own, which the screen puts in place when it shows it.
import { terminals, type TermEvent } from '../core/commands';
import { errorText } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { makeTerminal, proposedSize, ResizeCoalescer, WriteQueue, type MadeTerminal } from './term';

export const kShellEnded = '[The shell ended.]';

interface Session {
  n: number;
  projectId: string;
  host: HTMLDivElement;
  made: MadeTerminal | null;
  termId: string | null;
  closed: boolean;
  observer: ResizeObserver | null;
  coalescer: ResizeCoalescer | null;
}

export interface TabsView {
  tabs: number[];
  current: number | null;
  problem: string | null;
}

const kNoTabs: TabsView = { tabs: [], current: null, problem: null };

export class TerminalSessions extends LoadedStore {
  private sessions: Session[] = [];
  private views: Record<string, TabsView> = {};
  private next = 1;

  protected async init(): Promise<void> {}

  view(projectId: string): TabsView {
    return this.views[projectId] ?? kNoTabs;
  }

  add(projectId: string): void {
    const n = this.next++;
    const host = document.createElement('div');
    host.className = 'terminal-host';
    this.sessions.push({ n, projectId, host, made: null, termId: null, closed: false, observer: null, coalescer: null });
    const v = this.view(projectId);
    this.set(projectId, { tabs: [...v.tabs, n], current: n, problem: null });
  }

  show(projectId: string, n: number): void {
    this.set(projectId, { ...this.view(projectId), current: n });
  }

  // Puts the tab's terminal into `box`; its shell starts the first time.
  attach(n: number, box: HTMLElement): void {
    const s = this.sessions.find((x) => x.n === n);
    if (!s) return;
    box.append(s.host);
    if (!s.made) this.start(s);
    if (!s.made) return;
    if (typeof ResizeObserver !== 'undefined' && s.coalescer) {
      s.observer = new ResizeObserver(() => s.coalescer?.request());
      s.observer.observe(s.host);
    }
  }

  detach(n: number): void {
    const s = this.sessions.find((x) => x.n === n);
    if (!s) return;
    s.observer?.disconnect();
    s.observer = null;
    s.host.remove();
  }

  focus(n: number): void {
    this.sessions.find((x) => x.n === n)?.made?.term.focus();
  }

  close(projectId: string, n: number): void {
    const s = this.sessions.find((x) => x.n === n);
    if (s) this.end(s);
    this.sessions = this.sessions.filter((x) => x.n !== n);
    const v = this.view(projectId);
    const tabs = v.tabs.filter((t) => t !== n);
    this.set(projectId, { tabs, current: v.current === n ? (tabs.at(-1) ?? null) : v.current, problem: v.problem });
  }

  async dispose(): Promise<void> {
    for (const s of this.sessions) this.end(s);
    this.sessions = [];
    this.views = {};
    await super.dispose();
  }

  private start(s: Session): void {
    let made: MadeTerminal;
    try {
      made = makeTerminal(s.host);
    } catch (e) {
      this.problem(s.projectId, errorText(e));
      return;
    }
    s.made = made;
    const { term, fit } = made;
    // The core's text goes to the terminal as it is (it was decoded once, in the core), a message a
    // write, the end's line after the last of them.
    const writes = new WriteQueue((text, parsed) => term.write(text, parsed));
    const onEvent = (e: TermEvent) => writes.push(e.kind === 'output' ? e.text : `\r\n${kShellEnded}\r\n`);
    const first = made.size();
    s.coalescer = new ResizeCoalescer(
      first,
      () => proposedSize(made),
      (size) => {
        try {
          fit.fit();
        } catch {
          return;
        }
        if (s.termId) void terminals.resize(s.termId, size.cols, size.rows).catch((e) => this.problem(s.projectId, errorText(e)));
      },
    );
    term.onData((data) => {
      if (s.termId) void terminals.write(s.termId, data).catch((e) => this.problem(s.projectId, errorText(e)));
    });
    void terminals.open(s.projectId, first.cols, first.rows, onEvent).then(
      (id) => {
        if (s.closed) void terminals.close(id);
        else s.termId = id;
      },
      (e) => this.problem(s.projectId, errorText(e)),
    );
  }

  private end(s: Session): void {
    s.closed = true;
    s.observer?.disconnect();
    if (s.termId) void terminals.close(s.termId).catch(() => {});
    s.made?.dispose();
    s.host.remove();
  }

  private problem(projectId: string, text: string): void {
    this.set(projectId, { ...this.view(projectId), problem: text });
  }

  private set(projectId: string, v: TabsView): void {
    this.views = { ...this.views, [projectId]: v };
    this.notify();
  }
}

const shared = appShared(() => new TerminalSessions());

export const terminalSessions = (): TerminalSessions => shared.get();

export const resetTerminalSessions = (): Promise<void> => shared.reset();
