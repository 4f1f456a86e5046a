// The browser pane's state for the whole run: whether the panel is open and how wide, what the pane shows
// (address, title, a load under way), and where the native pane sits. The pane is a view of its own
// drawn above the page, so it is shown only while its placeholder is on screen and nothing of the page
// (a menu, a dialog, a toast, another page) would lie under it; the panel's screens report both here.
import { browser, kBrowserPageEvent, type Bounds, type BrowserPage, type HistoryAction } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { webPrefs, searchServerAddress } from '../web/prefs';

export type { Bounds } from '../core/commands';

// A rectangle as getBoundingClientRect gives it (CSS pixels of the page).
export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// The pane's place for the placeholder's rectangle: CSS pixels times the page's zoom are the window's
// logical pixels. The desktop's scale is the window system's to apply, never ours.
export function paneBounds(rect: Rect, zoom: number): Bounds {
  return { x: rect.left * zoom, y: rect.top * zoom, width: rect.width * zoom, height: rect.height * zoom };
}

export const sameBounds = (a: Bounds, b: Bounds) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;

export const kNoSearchServer = 'Type a web address, or set a search server in Settings → Web.';

// What the address bar opens for the text typed in it, or the sentence that says why it opens nothing:
// an http or https address as typed; a bare host with "https://" in front ("http://" for this computer
// and IP literals); anything else searched on the search server.
export function addressFor(text: string, searchServer: string | null): { url: string } | { problem: string } {
  const typed = text.trim();
  if (!typed) return { problem: kNoSearchServer };
  if (/^https?:\/\//i.test(typed)) return { url: typed };
  const host = bareHost(typed);
  if (host !== null) return { url: `${host.local ? 'http' : 'https'}://${typed}` };
  if (!searchServer) return { problem: kNoSearchServer };
  return { url: searchServerAddress(searchServer, typed) };
}

// A host (with an optional port and path) and no white space, or null for anything else.
function bareHost(text: string): { local: boolean } | null {
  const m = /^(\[[0-9a-f:.]+\]|[^\s/?#:[\]]+)(:\d{1,5})?([/?#]\S*)?$/i.exec(text);
  if (!m) return null;
  const host = m[1].toLowerCase();
  if (host.startsWith('[')) return { local: true };
  if (/^\d{1,3}(\.\d{1,3}){3}$/.test(host)) return host.split('.').every((n) => Number(n) <= 255) ? { local: true } : null;
  if (host === 'localhost' || host.endsWith('.localhost')) return { local: true };
  // A name of labels with a top-level one of letters: "example.com", not "a.b" of digits or "3.14".
  const labels = host.split('.');
  if (labels.length < 2 || labels.some((l) => !/^[a-z0-9-]+$/.test(l) || l.startsWith('-') || l.endsWith('-'))) return null;
  return /^[a-z]{2,}$/.test(labels[labels.length - 1]) ? { local: false } : null;
}

export interface PaneView {
  open: boolean;
  // The panel's width in CSS pixels, kept for the run.
  width: number;
  url: string | null;
  title: string | null;
  loading: boolean;
  // The core's sentence about the last navigation, or the address bar's own.
  problem: string | null;
}

export const kPanelWidth = 480;
export const kMinPanelWidth = 280;

export class BrowserPane extends LoadedStore {
  private current: PaneView = { open: false, width: kPanelWidth, url: null, title: null, loading: false, problem: null };
  // Why the pane must stay hidden now: another page, an overlapping menu, a dialog.
  private readonly covers = new Set<string>();
  private measure: (() => Bounds | null) | null = null;
  private frame: number | null = null;
  // What the core was last asked for: the place shown, or null while hidden.
  private placed: Bounds | null = null;
  private made = false;
  private queue: Promise<void> = Promise.resolve();
  private waiting: (() => void)[] = [];

  view(): PaneView {
    return this.current;
  }

  protected async init(): Promise<void> {
    // A page loaded again (after its web process ended) starts with the panel closed, so a pane the
    // last page showed is hidden until this one shows it. Without a pane the core does nothing.
    this.queue = this.queue.then(() => browser.hide().then(
      () => undefined,
      () => undefined,
    ));
    this.unlisten.push(await listen<BrowserPage>(kBrowserPageEvent, (p) => this.heard(p)));
  }

  override async dispose(): Promise<void> {
    if (this.frame !== null) cancelAnimationFrame(this.frame);
    this.frame = null;
    await super.dispose();
  }

  // Opens the panel; resolves once the pane exists (shown, or made and hidden behind a covering page),
  // so a navigation may follow.
  async open(): Promise<void> {
    void this.load();
    if (!this.current.open) this.update({ open: true });
    this.moved();
    await this.paneMade();
  }

  // Resolves once the pane exists.
  private paneMade(): Promise<void> {
    return new Promise<void>((resolve) => {
      this.waiting.push(resolve);
      this.moved();
    });
  }

  close(): void {
    if (this.current.open) this.update({ open: false });
    this.moved();
  }

  toggle(): Promise<void> | void {
    return this.current.open ? this.close() : this.open();
  }

  setWidth(width: number): void {
    const w = Math.max(kMinPanelWidth, Math.round(width));
    if (w !== this.current.width) this.update({ width: w });
  }

  // The placeholder on screen names how to measure it; null when it goes.
  track(measure: (() => Bounds | null) | null): void {
    this.measure = measure;
    this.moved();
  }

  cover(reason: string): void {
    if (this.covers.has(reason)) return;
    this.covers.add(reason);
    this.moved();
  }

  uncover(reason: string): void {
    if (this.covers.delete(reason)) this.moved();
  }

  // Something may have moved the placeholder or covered it: looked at once, at the next frame.
  moved(): void {
    if (this.frame !== null) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = null;
      this.place();
    });
  }

  // The address bar's text, opened as the user's own navigation.
  async go(text: string): Promise<void> {
    const prefs = webPrefs();
    await prefs.load();
    const to = addressFor(text, prefs.view().searxngUrl);
    if ('problem' in to) return this.update({ problem: to.problem });
    this.update({ problem: null });
    await this.run(() => browser.navigate(to.url, false));
  }

  // "Open in your browser": the pane's address in the system's browser.
  openOutside(): Promise<void> {
    const url = this.current.url;
    return url ? this.run(() => browser.openOutside(url)) : Promise.resolve();
  }

  history(action: HistoryAction): Promise<void> {
    this.update({ problem: null });
    return this.run(() => browser.history(action));
  }

  // A navigation typed while the pane is still being made (or before the frame that makes it) waits
  // for it: the core has no pane before.
  private async run(call: () => Promise<unknown>): Promise<void> {
    try {
      if (this.current.open && !this.made) await this.paneMade();
      await this.queue;
      await call();
    } catch (e) {
      this.update({ problem: errorText(e), loading: false });
    }
  }

  private heard(p: BrowserPage): void {
    if (p.url === null || p.url === undefined) {
      if (p.title !== null && p.title !== undefined) this.update({ title: p.title });
      return;
    }
    this.update({ url: p.url, loading: p.loading === true });
  }

  private place(): void {
    const bounds = this.current.open && this.covers.size === 0 && this.measure ? this.measure() : null;
    const visible = bounds !== null && bounds.width > 0 && bounds.height > 0;
    if (visible) {
      if (this.placed && sameBounds(this.placed, bounds)) return this.release();
      this.placed = bounds;
      this.made = true;
      this.send(() => browser.show(bounds));
      return;
    }
    if (this.placed) {
      this.placed = null;
      this.send(() => browser.hide());
      return;
    }
    // Opened behind another page: the pane is made where it will go and hidden at once, so the
    // assistant can use it; the user sees it when the chat comes back.
    if (this.waiting.length && !this.made && this.current.open) {
      this.made = true;
      const at = this.measure?.() ?? { x: 0, y: 0, width: 1, height: 1 };
      this.send(async () => {
        await browser.show(at);
        await browser.hide();
      });
      return;
    }
    this.release();
  }

  // Calls to the core go one after another, in the order they were decided.
  private send(call: () => Promise<unknown>): void {
    this.queue = this.queue.then(async () => {
      try {
        await call();
      } catch (e) {
        this.update({ problem: errorText(e) });
      }
      this.release();
    });
  }

  private release(): void {
    if (!this.made) return;
    for (const w of this.waiting.splice(0)) w();
  }

  private update(change: Partial<PaneView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new BrowserPane());

export const browserPane = (): BrowserPane => shared.get();

// Tests start each case with a pane of their own.
export const resetBrowserPane = (): Promise<void> => shared.reset();

// The page's zoom: a zoom set on the root element scales every CSS pixel of the page. The window's
// own zoom is 1 unless the root says otherwise.
export function pageZoom(): number {
  const root = globalThis.document?.documentElement;
  if (!root) return 1;
  const zoom = Number.parseFloat(getComputedStyle(root).getPropertyValue('zoom'));
  return Number.isFinite(zoom) && zoom > 0 ? zoom : 1;
}
