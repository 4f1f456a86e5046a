// The Web section of Settings: the search server the assistant and the address bar search with, its
// access token, the results page used without a server, and whether the assistant may use the browser
// pane. The token is read from its field when it is sent and the field is emptied at once: it is kept in
// no state of the page.
import { useEffect, useRef, useState, useSyncExternalStore, type FormEvent } from 'react';
import { Problem } from '../ui/Problem';
import { kDefaultSearchPage, kQueryMark, webPrefs } from './prefs';

export const kServerHint = 'The assistant searches the web with your own SearXNG server when one is set. Leave it empty to use the search page below.';
export const kTokenHint = 'Sent only to the search server, as Authorization: Bearer. It is kept in the system keyring.';
export const kSearchPageHint = `The results page the assistant reads when no search server is set, with ${kQueryMark} where the words go.`;
export const kNeedsQuery = `The search page needs ${kQueryMark} where the words go.`;
export const kNotWebPage = 'The search page must be an http or https address.';

// Why a search page can't be used, or null when it can.
export function searchPageProblem(text: string): string | null {
  const page = text.trim();
  if (!page) return null;
  if (!/^https?:\/\/[^\s/]+/i.test(page)) return kNotWebPage;
  return page.includes(kQueryMark) ? null : kNeedsQuery;
}

export function WebSection() {
  const store = webPrefs();
  const v = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.view(),
  );
  // The section asks the core each time it opens.
  useEffect(() => void store.reload(), [store]);

  const [server, setServer] = useState(v.searxngUrl ?? '');
  useEffect(() => setServer(v.searxngUrl ?? ''), [v.searxngUrl]);
  const [serverSaved, setServerSaved] = useState(false);
  const saveServer = async (e: FormEvent) => {
    e.preventDefault();
    setServerSaved(await store.saveServer(server));
  };

  const token = useRef<HTMLInputElement>(null);
  // Only whether the field holds anything, never what.
  const [tokenTyped, setTokenTyped] = useState(false);
  const saveToken = (e: FormEvent) => {
    e.preventDefault();
    const field = token.current;
    if (!field || !field.value.trim()) return;
    void store.saveToken(field.value);
    field.value = '';
    setTokenTyped(false);
  };

  const [page, setPage] = useState(v.searchPage);
  useEffect(() => setPage(v.searchPage), [v.searchPage]);
  const pageProblem = searchPageProblem(page);
  const [pageSaved, setPageSaved] = useState(false);
  const savePage = (e: FormEvent) => {
    e.preventDefault();
    if (pageProblem) return;
    store.setSearchPage(page);
    setPageSaved(true);
  };

  return (
    <section className="settings-section web-settings" aria-labelledby="settings-web">
      <h2 id="settings-web" tabIndex={-1}>
        Web
      </h2>
      <Problem text={v.readError} />
      <form className="field-row" onSubmit={(e) => void saveServer(e)}>
        <label htmlFor="web-server">Search server (SearXNG)</label>
        <input
          id="web-server"
          type="url"
          placeholder="https://search.example.org"
          spellCheck={false}
          value={server}
          onChange={(e) => {
            setServer(e.target.value);
            setServerSaved(false);
          }}
        />
        <button type="submit">Save</button>
        {serverSaved && !v.serverError && <span className="saved">{v.searxngUrl ? 'Saved' : 'Cleared'}</span>}
      </form>
      <Problem text={v.serverError} />
      <p className="hint">{kServerHint}</p>

      <form className="field-row" onSubmit={saveToken}>
        <label htmlFor="web-token">Access token</label>
        <input id="web-token" ref={token} type="password" autoComplete="off" onChange={(e) => setTokenTyped(e.target.value.trim() !== '')} />
        <button type="submit" disabled={!tokenTyped}>
          Save
        </button>
        {v.hasToken && <span className="saved">Saved</span>}
        {v.hasToken && (
          <button type="button" onClick={() => void store.removeToken()}>
            Remove token
          </button>
        )}
      </form>
      <Problem text={v.tokenError} />
      <p className="hint">{kTokenHint}</p>

      <form className="field-row" onSubmit={savePage}>
        <label htmlFor="web-search-page">Search page</label>
        <input
          id="web-search-page"
          type="url"
          spellCheck={false}
          placeholder={kDefaultSearchPage}
          value={page}
          onChange={(e) => {
            setPage(e.target.value);
            setPageSaved(false);
          }}
        />
        <button type="submit" disabled={pageProblem !== null}>
          Save
        </button>
        {pageSaved && <span className="saved">Saved</span>}
      </form>
      <Problem text={pageProblem} />
      <p className="hint">{kSearchPageHint}</p>

      <label className="switch">
        <input type="checkbox" checked={v.paneAllowed} onChange={(e) => store.setPaneAllowed(e.target.checked)} />
        Let the assistant use the browser pane
      </label>
    </section>
  );
}
