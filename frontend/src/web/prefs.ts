// The web choices both the browser pane and the chat's web tools read: the user's search server (and
// whether it has a token), the results page used without one, and whether the assistant may use the
// browser pane. The server lives in the core; the other two are the page's own (local storage). The
// token itself is never here: it goes straight from its field to the core.
import { web, type WebSettings } from '../core/commands';
import { errorText } from '../core/ipc';
import { appShared } from '../core/shared';
import { keepText, storedText } from '../core/storage';
import { LoadedStore } from '../core/store';

export const kSearchPageKey = 'vm.web.searchPage';
export const kPaneKey = 'vm.web.pane';
export const kQueryMark = '{query}';
// A public engine whose plain results page the page reader's results reading understands.
export const kDefaultSearchPage = 'https://html.duckduckgo.com/html/?q={query}';

// The results page with the query in place of every "{query}", encoded as one query value.
export function searchPageAddress(page: string, query: string): string {
  return page.split(kQueryMark).join(encodeURIComponent(query));
}

// The search server's results for `query`: "{server}/search?q=…", with `extra` parameters after it
// (format=json for the assistant's searches). The words are encoded, never glued in.
export function searchServerAddress(server: string, query: string, extra: Record<string, string> = {}): string {
  const params = new URLSearchParams({ q: query, ...extra });
  return `${server.replace(/\/+$/, '')}/search?${params.toString()}`;
}

export interface WebPrefsView {
  // The core has answered web_settings once.
  loaded: boolean;
  searxngUrl: string | null;
  hasToken: boolean;
  searchPage: string;
  paneAllowed: boolean;
  // The core's sentence about the last server save, and about the last token save or removal.
  serverError: string | null;
  tokenError: string | null;
  // The last read of the settings failed.
  readError: string | null;
}

function storedSearchPage(): string {
  const page = storedText(kSearchPageKey);
  return page && page.trim() ? page : kDefaultSearchPage;
}

export class WebPrefs extends LoadedStore {
  private current: WebPrefsView = {
    loaded: false,
    searxngUrl: null,
    hasToken: false,
    searchPage: storedSearchPage(),
    paneAllowed: storedText(kPaneKey) !== 'off',
    serverError: null,
    tokenError: null,
    readError: null,
  };

  view(): WebPrefsView {
    return this.current;
  }

  protected async init(): Promise<void> {
    await this.reload();
  }

  // Asks the core again (the Settings section does when it opens).
  async reload(): Promise<void> {
    try {
      this.take(await web.settings(), { readError: null });
    } catch (e) {
      this.update({ readError: errorText(e) });
    }
  }

  // Saves the server's address as typed; an empty text clears it. True when the core took it.
  saveServer(text: string): Promise<boolean> {
    return this.save('serverError', () => web.set({ searxngUrl: text.trim() }));
  }

  // Sends the token to the core (a blank one removes it) and keeps nothing of it.
  saveToken(token: string): Promise<boolean> {
    return this.save('tokenError', () => web.setToken(token));
  }

  // A change sent to the core, its sentence kept under `error`, then the settings read again.
  private async save(error: 'serverError' | 'tokenError', call: () => Promise<unknown>): Promise<boolean> {
    try {
      await call();
    } catch (e) {
      this.update({ [error]: errorText(e) });
      return false;
    }
    this.update({ [error]: null });
    await this.reload();
    return true;
  }

  removeToken(): Promise<boolean> {
    return this.saveToken('');
  }

  // A blank page goes back to the default.
  setSearchPage(page: string): void {
    const kept = page.trim() ? page.trim() : kDefaultSearchPage;
    keepText(kSearchPageKey, kept);
    this.update({ searchPage: kept });
  }

  setPaneAllowed(on: boolean): void {
    keepText(kPaneKey, on ? 'on' : 'off');
    this.update({ paneAllowed: on });
  }

  private take(s: WebSettings, change: Partial<WebPrefsView>): void {
    this.update({ ...change, loaded: true, searxngUrl: s.searxngUrl, hasToken: s.hasToken });
  }

  private update(change: Partial<WebPrefsView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new WebPrefs());

export const webPrefs = (): WebPrefs => shared.get();

// Tests start each case with choices of their own.
export const resetWebPrefs = (): Promise<void> => shared.reset();
