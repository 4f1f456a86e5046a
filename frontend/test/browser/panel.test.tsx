// @vitest-environment happy-dom
// The Browser panel as a user drives it: opening it from the chat's header, the address bar, the core's
// "browser-page" events and sentences, the splitter, and the pane hidden under whatever of the page
// would lie beneath it (a menu reaching into it, another page).
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { kNoSearchServer } from '../../src/browser/pane';
import type { Handler } from '../fake-core';
import { chatCore } from '../chat/helpers';
import { alerts, button, click, mount, press, screen, settle, typeIn } from '../user';
import { useScreen } from '../user';

useScreen();

// happy-dom lays nothing out: the placeholder sits at the window's right edge, as wide as the panel,
// and the app menu's list where each test puts it.
const kWindowWidth = 1200;
let menuRect = { left: 0, top: 0, width: 0, height: 0 };

function placeRect(el: HTMLElement) {
  const panel = el.closest('.browser-panel') as HTMLElement;
  const width = Number.parseFloat(panel.style.width);
  return { left: kWindowWidth - width, top: 96, width, height: 640 };
}

beforeEach(() => {
  menuRect = { left: 0, top: 0, width: 0, height: 0 };
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const r = this.classList.contains('browser-place') ? placeRect(this) : this.getAttribute('role') === 'menu' ? menuRect : { left: 0, top: 0, width: 0, height: 0 };
    return { ...r, x: r.left, y: r.top, right: r.left + r.width, bottom: r.top + r.height, toJSON: () => r } as DOMRect;
  });
});
afterEach(() => vi.restoreAllMocks());

function paneCore(searxngUrl: string | null, extra: Record<string, Handler> = {}) {
  return chatCore({
    browser_show: () => null,
    browser_hide: () => null,
    browser_navigate: () => ({ url: 'https://example.com/', title: 'Example', text: '' }),
    browser_history: () => ({}),
    web_settings: () => ({ searxngUrl, hasToken: false }),
    permissions_list: () => [],
    ...extra,
  }).core;
}

const field = () => screen.host.querySelector('#browser-address') as HTMLInputElement;
const panel = () => screen.host.querySelector('section.browser-panel') as HTMLElement | null;
const paneCalls = (core: ReturnType<typeof paneCore>) => core.calls.filter((c) => c.command === 'browser_show' || c.command === 'browser_hide').map((c) => (c.command === 'browser_show' ? c.args.bounds : 'hide'));

async function openPanel(core: ReturnType<typeof paneCore>) {
  await mount(core);
  await click(button('Browser'));
  await settle();
}

async function submitAddress(text: string) {
  await typeIn(field(), text);
  await act(async () => {
    field().form?.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
  });
  await settle();
}

describe('the address bar', () => {
  it.each([
    ['https://example.com/docs', 'https://example.com/docs'],
    ['example.com', 'https://example.com'],
    ['localhost:3000', 'http://localhost:3000'],
    ['192.0.2.44/status', 'http://192.0.2.44/status'],
    ['fish & chips', 'https://search.example.org/search?q=fish+%26+chips'],
    ['c# tutorial', 'https://search.example.org/search?q=c%23+tutorial'],
  ])('opens %j as the user', async (typed, url) => {
    const core = paneCore('https://search.example.org');
    await openPanel(core);
    await submitAddress(typed);
    expect(core.called('browser_navigate')).toEqual([{ url, byAi: false }]);
  });

  it('asks for an address or a search server when there is none to search with', async () => {
    const core = paneCore(null);
    await openPanel(core);
    await submitAddress('fish & chips');
    expect(core.called('browser_navigate')).toEqual([]);
    expect(alerts(panel() as HTMLElement)).toEqual([kNoSearchServer]);
    // The sentence names the place that mends it.
    expect(button('Open Web settings')).toBeDefined();
  });

  it.each(['Only http and https addresses can be opened', 'The browser is not open', 'Not a web address: http://exa mple.com'])('shows the core sentence %j under the bar', async (sentence) => {
    const core = paneCore(null, {
      browser_navigate: () => {
        throw sentence;
      },
    });
    await openPanel(core);
    await submitAddress('https://example.com');
    expect(alerts(panel() as HTMLElement)).toEqual([sentence]);
  });

  it('goes back, reloads and goes forward', async () => {
    const core = paneCore(null);
    await openPanel(core);
    for (const label of ['Back', 'Reload', 'Forward']) await click(button(label, panel() as HTMLElement));
    expect(core.called('browser_history')).toEqual([{ action: 'back' }, { action: 'reload' }, { action: 'forward' }]);
  });

  it('follows the pane: the address while loading, the spinner, the title, and not over what the user types', async () => {
    const core = paneCore(null);
    await openPanel(core);
    const spinner = () => panel()?.querySelector('[aria-label="Loading"]') ?? null;
    await act(async () => core.event('browser-page', { url: 'https://example.com/a', title: null, loading: true }));
    expect([field().value, spinner() !== null]).toEqual(['https://example.com/a', true]);
    await act(async () => core.event('browser-page', { url: null, title: 'Example A', loading: null }));
    await act(async () => core.event('browser-page', { url: 'https://example.com/a', title: null, loading: false }));
    expect([field().value, spinner(), panel()?.querySelector('h2')?.textContent]).toEqual(['https://example.com/a', null, 'Example A']);
    await typeIn(field(), 'half typed');
    await act(async () => core.event('browser-page', { url: 'https://example.com/b', title: null, loading: true }));
    expect(field().value).toBe('half typed');
    // Escape gives the field back to the page's address.
    await press(field(), 'Escape');
    expect(field().value).toBe('https://example.com/b');
  });

  it('opens the page in the system browser', async () => {
    const core = paneCore(null, { 'plugin:opener|open_url': () => null });
    await openPanel(core);
    await act(async () => core.event('browser-page', { url: 'https://example.com/a', title: null, loading: false }));
    await click(button('Open in your browser'));
    expect(core.called('plugin:opener|open_url')).toEqual([{ url: 'https://example.com/a' }]);
  });
});

describe('the pane', () => {
  it('sits on the placeholder, follows the splitter, and is shown only when its place changed', async () => {
    const core = paneCore(null);
    await openPanel(core);
    const at = (width: number) => ({ x: kWindowWidth - width, y: 96, width, height: 640 });
    // The start hides a pane an earlier page left showing.
    expect(paneCalls(core)).toEqual(['hide', at(480)]);
    // A resize of the window that leaves the placeholder where it was asks nothing.
    await act(async () => window.dispatchEvent(new Event('resize')));
    await settle();
    expect(paneCalls(core)).toEqual(['hide', at(480)]);
    const splitter = screen.host.querySelector('[role="separator"]') as HTMLElement;
    await act(async () => {
      splitter.dispatchEvent(new PointerEvent('pointerdown', { clientX: 720, bubbles: true, pointerId: 1 }));
      splitter.dispatchEvent(new PointerEvent('pointermove', { clientX: 700, bubbles: true, pointerId: 1 }));
      splitter.dispatchEvent(new PointerEvent('pointermove', { clientX: 620, bubbles: true, pointerId: 1 }));
      splitter.dispatchEvent(new PointerEvent('pointerup', { clientX: 620, bubbles: true, pointerId: 1 }));
    });
    await settle();
    expect(panel()?.style.width).toBe('580px');
    // Two moves within a frame are one show, at the last place.
    expect(paneCalls(core)).toEqual(['hide', at(480), at(580)]);
    await click(button('Close the browser'));
    expect(paneCalls(core)).toEqual(['hide', at(480), at(580), 'hide']);
    // The width is kept for the run.
    await click(button('Browser'));
    expect(paneCalls(core)).toEqual(['hide', at(480), at(580), 'hide', at(580)]);
  });

  it('hides under a menu that reaches into it and comes back when it closes', async () => {
    const core = paneCore(null);
    await openPanel(core);
    const shown = paneCalls(core);
    // A menu far from the pane leaves it alone.
    menuRect = { left: 10, top: 600, width: 200, height: 100 };
    await click(button('Velmoran'));
    expect(paneCalls(core)).toEqual(shown);
    await act(async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await settle();
    menuRect = { left: 600, top: 500, width: 200, height: 100 };
    await click(button('Velmoran'));
    expect(paneCalls(core)).toEqual([...shown, 'hide']);
    await act(async () => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    await settle();
    expect(paneCalls(core)).toEqual([...shown, 'hide', shown.at(-1)]);
  });

  it.each(['Settings', 'Memories', 'Projects'])('hides behind the %s page and comes back on the chat', async (page) => {
    const core = paneCore(null, { memories_list: () => [], projects_list: () => [], data_list: () => ({ tables: [], documents: [] }) });
    await openPanel(core);
    const shown = paneCalls(core);
    await click(button(page));
    expect(paneCalls(core)).toEqual([...shown, 'hide']);
    await click(button(page));
    expect(paneCalls(core)).toEqual([...shown, 'hide', shown.at(-1)]);
  });
});
