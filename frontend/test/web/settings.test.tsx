// @vitest-environment happy-dom
// The Web section of Settings as a user drives it: the search server saved and cleared, the access
// token sent and forgotten at once, the search page and the pane switch kept by the page.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { kDefaultSearchPage, kPaneKey, kSearchPageKey, searchPageAddress, searchServerAddress, webPrefs } from '../../src/web/prefs';
import { kNeedsQuery, kNotWebPage } from '../../src/web/WebSection';
import type { Handler } from '../fake-core';
import { chatCore } from '../chat/helpers';
import { alerts, button, click, mount, screen, settleUntil, texts, typeIn } from '../user';
import { useScreen } from '../user';

useScreen();

const section = () => screen.host.querySelector('section[aria-labelledby="settings-web"]') as HTMLElement;
const input = (id: string) => section().querySelector(`#${id}`) as HTMLInputElement;
const saveOf = (id: string) => input(id).form?.querySelector('button[type="submit"]') as HTMLButtonElement;

function webCore(extra: Record<string, Handler> = {}) {
  const state = { searxngUrl: null as string | null, hasToken: false };
  const core = chatCore({
    permissions_list: () => [],
    web_settings: () => ({ ...state }),
    web_settings_set: ({ update }) => {
      const text = (update.searxngUrl ?? '').trim();
      if (text && !/^https?:\/\//.test(text)) throw 'Only http and https addresses can be used';
      state.searxngUrl = text ? text.replace(/\/+$/, '') : null;
      return null;
    },
    web_token_set: ({ token }) => {
      state.hasToken = token !== '';
      return null;
    },
    ...extra,
  }).core;
  return { core, state };
}

async function openWeb(core: ReturnType<typeof webCore>['core']) {
  await mount(core);
  await click(button('Settings'));
  await settleUntil(() => section() !== null && webPrefs().view().loaded);
}

describe('the search server', () => {
  it('is read each time the section opens, saved as typed and cleared by an empty text', async () => {
    const { core } = webCore();
    await openWeb(core);
    await typeIn(input('web-server'), 'https://search.example.org/');
    await click(saveOf('web-server'));
    await settleUntil(() => input('web-server').value === 'https://search.example.org');
    await typeIn(input('web-server'), '');
    await click(saveOf('web-server'));
    expect(core.called('web_settings_set')).toEqual([{ update: { searxngUrl: 'https://search.example.org/' } }, { update: { searxngUrl: '' } }]);
    expect(webPrefs().view().searxngUrl).toBeNull();
    const reads = core.called('web_settings').length;
    await click(button('Settings'));
    await click(button('Settings'));
    await settleUntil(() => core.called('web_settings').length > reads);
    expect(core.called('web_settings').length).toBe(reads + 1);
  });

  it('shows the core sentence under the field and keeps what was typed', async () => {
    const { core } = webCore();
    await openWeb(core);
    await typeIn(input('web-server'), 'ftp://search.example.org');
    await click(saveOf('web-server'));
    expect(alerts(section())).toEqual(['Only http and https addresses can be used']);
    expect(input('web-server').value).toBe('ftp://search.example.org');
  });
});

describe('the access token', () => {
  const secret = 'tok-8f3a9c1e77d2';
  let logged: unknown[][] = [];
  beforeEach(() => {
    logged = [];
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) vi.spyOn(console, level).mockImplementation((...a: unknown[]) => void logged.push(a));
  });
  afterEach(() => vi.restoreAllMocks());

  it('is sent trimmed, cleared from its field, and kept nowhere in the page', async () => {
    const { core } = webCore();
    await openWeb(core);
    expect(saveOf('web-token').disabled).toBe(true);
    await typeIn(input('web-token'), `  ${secret} `);
    expect(input('web-token').type).toBe('password');
    await click(saveOf('web-token'));
    await settleUntil(() => webPrefs().view().hasToken);
    expect(core.called('web_token_set')).toEqual([{ token: secret }]);
    expect(input('web-token').value).toBe('');
    expect(texts('.saved', section())).toContain('Saved');
    const kept = [JSON.stringify(webPrefs().view()), JSON.stringify({ ...localStorage }), JSON.stringify({ ...sessionStorage }), screen.host.innerHTML, JSON.stringify(logged)];
    expect(kept.filter((k) => k.includes(secret))).toEqual([]);
  });

  it('is removed by a blank token', async () => {
    const { core, state } = webCore();
    state.hasToken = true;
    await openWeb(core);
    await click(button('Remove token', section()));
    await settleUntil(() => !webPrefs().view().hasToken);
    expect(core.called('web_token_set')).toEqual([{ token: '' }]);
    expect(button('Remove token', section())).toBeUndefined();
  });

  it('shows why the core refused it', async () => {
    const { core } = webCore({
      web_token_set: () => {
        throw "Couldn't store the token: the keyring is locked";
      },
    });
    await openWeb(core);
    await typeIn(input('web-token'), secret);
    await click(saveOf('web-token'));
    expect(alerts(section())).toEqual(["Couldn't store the token: the keyring is locked"]);
    expect(input('web-token').value).toBe('');
  });
});

describe('the page’s own choices', () => {
  it('keeps a search page with {query} and refuses others', async () => {
    const { core } = webCore();
    await openWeb(core);
    expect(input('web-search-page').value).toBe(kDefaultSearchPage);
    for (const [text, problem] of [
      ['https://search.example.net/?q=', kNeedsQuery],
      ['search.example.net/?q={query}', kNotWebPage],
    ]) {
      await typeIn(input('web-search-page'), text);
      expect([text, alerts(section()), saveOf('web-search-page').disabled]).toEqual([text, [problem], true]);
    }
    await typeIn(input('web-search-page'), 'https://search.example.net/find?q={query}&lang=en');
    await click(saveOf('web-search-page'));
    expect(localStorage.getItem(kSearchPageKey)).toBe('https://search.example.net/find?q={query}&lang=en');
    expect(webPrefs().view().searchPage).toBe('https://search.example.net/find?q={query}&lang=en');
  });

  it('lets the assistant use the pane until the switch is turned off', async () => {
    const { core } = webCore();
    await openWeb(core);
    const box = Array.from(section().querySelectorAll('label')).find((l) => l.textContent === 'Let the assistant use the browser pane')?.querySelector('input') as HTMLInputElement;
    expect([box.checked, webPrefs().view().paneAllowed]).toEqual([true, true]);
    await click(box);
    expect([box.checked, webPrefs().view().paneAllowed, localStorage.getItem(kPaneKey)]).toEqual([false, false, 'off']);
  });
});

describe('search addresses', () => {
  it.each([
    ['https://s.example.org', 'a & b #c', {}, 'https://s.example.org/search?q=a+%26+b+%23c'],
    ['https://s.example.org//', 'x=1&y', { format: 'json' }, 'https://s.example.org/search?q=x%3D1%26y&format=json'],
  ])('on the server %s for %j', (server, query, extra, url) => {
    expect(searchServerAddress(server, query, extra)).toBe(url);
  });

  it.each([
    ['https://e.example/html/?q={query}', 'a & b', 'https://e.example/html/?q=a%20%26%20b'],
    ['https://e.example/?q={query}&alt={query}', 'c#', 'https://e.example/?q=c%23&alt=c%23'],
  ])('on the search page %s for %j', (page, query, url) => {
    expect(searchPageAddress(page, query)).toBe(url);
  });
});
