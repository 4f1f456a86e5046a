// @vitest-environment happy-dom
// The pane's rules on their own: what the address bar opens for what is typed, the pane's place for a
// placeholder's rectangle, and when the core is asked to show or hide the pane.
import { afterEach, describe, expect, it } from 'vitest';
import { coveringOverlays, overlaps } from '../../src/browser/cover';
import { addressFor, browserPane, kNoSearchServer, paneBounds, resetBrowserPane, type Bounds } from '../../src/browser/pane';
import { useBridge } from '../../src/core/ipc';
import { resetWebPrefs } from '../../src/web/prefs';
import { FakeCore } from '../fake-core';

function paneCore() {
  const core = new FakeCore({ browser_show: () => null, browser_hide: () => null, browser_navigate: () => ({}), web_settings: () => ({ searxngUrl: null, hasToken: false }) });
  useBridge(core.bridge());
  return core;
}

const frame = () => new Promise<void>((r) => requestAnimationFrame(() => setTimeout(r, 0)));

describe('the address bar', () => {
  const server = 'https://search.example.org';
  it.each([
    ['https://example.com/a?b=1#c', null, 'https://example.com/a?b=1#c'],
    ['HTTP://Example.com', null, 'HTTP://Example.com'],
    ['  http://example.com/  ', null, 'http://example.com/'],
    ['example.com', null, 'https://example.com'],
    ['docs.example.co.uk/guide?x=1', null, 'https://docs.example.co.uk/guide?x=1'],
    ['example.com:8443/admin', null, 'https://example.com:8443/admin'],
    ['localhost:3000', null, 'http://localhost:3000'],
    ['localhost', null, 'http://localhost'],
    ['app.localhost:5173/', null, 'http://app.localhost:5173/'],
    ['192.0.2.10', null, 'http://192.0.2.10'],
    ['198.51.100.7:8080/status', null, 'http://198.51.100.7:8080/status'],
    ['[2001:db8::1]:8080', null, 'http://[2001:db8::1]:8080'],
    ['lighthouse keepers', server, 'https://search.example.org/search?q=lighthouse+keepers'],
    ['salt & pepper #1', server, 'https://search.example.org/search?q=salt+%26+pepper+%231'],
    ['a=b&q=evil', `${server}/`, 'https://search.example.org/search?q=a%3Db%26q%3Devil'],
    ['3.14', server, 'https://search.example.org/search?q=3.14'],
    ['999.1.1.1', server, 'https://search.example.org/search?q=999.1.1.1'],
    ['readme.md please', server, 'https://search.example.org/search?q=readme.md+please'],
    ['ftp://example.com', server, 'https://search.example.org/search?q=ftp%3A%2F%2Fexample.com'],
  ])('opens %j as the address it means', (typed, searchServer, url) => {
    expect(addressFor(typed, searchServer)).toEqual({ url });
  });

  it.each(['lighthouse keepers', 'salt & pepper', '3.14', ''])('asks for a search server for %j', (typed) => {
    expect(addressFor(typed, null)).toEqual({ problem: kNoSearchServer });
  });
});

describe('the pane bounds', () => {
  const rect = { left: 300, top: 52.5, width: 480.25, height: 600 };
  it.each([
    [1, { x: 300, y: 52.5, width: 480.25, height: 600 }],
    [1.25, { x: 375, y: 65.625, width: 600.3125, height: 750 }],
  ])('are the placeholder times the zoom %d', (zoom, bounds) => {
    expect(paneBounds(rect, zoom)).toEqual(bounds);
  });

  // At a desktop scale of 2 the page's rectangle is the same in CSS pixels; the bounds stay logical.
  it('leave the desktop scale to the window system', () => {
    const before = globalThis.devicePixelRatio;
    Object.defineProperty(globalThis, 'devicePixelRatio', { value: 2, configurable: true });
    expect(paneBounds(rect, 1)).toEqual({ x: 300, y: 52.5, width: 480.25, height: 600 });
    Object.defineProperty(globalThis, 'devicePixelRatio', { value: before, configurable: true });
  });
});

describe('showing and hiding the pane', () => {
  afterEach(async () => {
    await resetBrowserPane();
    await resetWebPrefs();
    useBridge(null);
  });


  it('shows once per change of place and never while nothing moves', async () => {
    const core = paneCore();
    let at: Bounds = { x: 10, y: 20, width: 300, height: 400 };
    const pane = browserPane();
    pane.track(() => at);
    await pane.open();
    // Many reasons to look within one frame are one look.
    for (let i = 0; i < 5; i++) pane.moved();
    await frame();
    pane.moved();
    await frame();
    at = { ...at, width: 320 };
    pane.moved();
    pane.moved();
    await frame();
    expect(core.called('browser_show')).toEqual([{ bounds: { x: 10, y: 20, width: 300, height: 400 } }, { bounds: { x: 10, y: 20, width: 320, height: 400 } }]);
    // The one hide is the start's: a pane an earlier page left showing goes until this page shows it.
    expect(core.calls.map((c) => c.command)).toEqual(['browser_hide', 'browser_show', 'browser_show']);
  });

  it('hides while covered and comes back where it was when cleared', async () => {
    const core = paneCore();
    const pane = browserPane();
    pane.track(() => ({ x: 0, y: 0, width: 200, height: 100 }));
    await pane.open();
    pane.cover('menu');
    pane.cover('page');
    await frame();
    pane.uncover('menu');
    await frame();
    expect(core.calls.map((c) => c.command)).toEqual(['browser_hide', 'browser_show', 'browser_hide']);
    pane.uncover('page');
    await frame();
    pane.close();
    await frame();
    expect(core.calls.map((c) => c.command)).toEqual(['browser_hide', 'browser_show', 'browser_hide', 'browser_show', 'browser_hide']);
  });

  // The assistant may open the pane while another page covers the chat: the pane is made, kept hidden,
  // and the navigation that follows finds it.
  it('is made hidden when opened behind another page', async () => {
    const core = paneCore();
    const pane = browserPane();
    pane.cover('page');
    await pane.open();
    expect(core.calls.map((c) => c.command)).toEqual(['browser_hide', 'browser_show', 'browser_hide']);
    await pane.open();
    expect(core.calls.length).toBe(3);
  });
});

describe('a navigation while the pane is being made', () => {
  afterEach(async () => {
    await resetBrowserPane();
    await resetWebPrefs();
    useBridge(null);
  });

  // The address typed and sent before the frame that makes the pane.
  it('waits for the frame that makes the pane', async () => {
    const core = paneCore();
    const pane = browserPane();
    pane.track(() => ({ x: 0, y: 0, width: 200, height: 100 }));
    void pane.open();
    await pane.go('example.com');
    expect(core.calls.map((c) => c.command).filter((c) => c.startsWith('browser_'))).toEqual(['browser_hide', 'browser_show', 'browser_navigate']);
  });

  it('goes to the core once the pane exists', async () => {
    let made: () => void = () => {};
    const order: string[] = [];
    const core = new FakeCore({
      browser_show: () =>
        new Promise((r) => {
          made = () => {
            order.push('shown');
            r(null);
          };
        }),
      browser_navigate: () => void order.push('navigate'),
      web_settings: () => ({ searxngUrl: null, hasToken: false }),
    });
    useBridge(core.bridge());
    const pane = browserPane();
    pane.track(() => ({ x: 0, y: 0, width: 200, height: 100 }));
    const opened = pane.open();
    await frame();
    const going = pane.go('example.com');
    await frame();
    expect(order).toEqual([]);
    made();
    await Promise.all([opened, going]);
    expect(order).toEqual(['shown', 'navigate']);
    expect(core.called('browser_navigate')).toEqual([{ url: 'https://example.com', byAi: false }]);
  });
});

describe('what hides the pane', () => {
  const place = { left: 700, top: 100, width: 500, height: 600 };
  it.each([
    [{ left: 0, top: 0, width: 700, height: 800 }, false],
    [{ left: 699, top: 0, width: 2, height: 101 }, true],
    [{ left: 1200, top: 100, width: 50, height: 50 }, false],
    [{ left: 800, top: 200, width: 0, height: 50 }, false],
    [{ left: 0, top: 0, width: 2000, height: 2000 }, true],
  ])('%j overlapping the place: %s', (rect, hit) => {
    expect([overlaps(place, rect), overlaps(rect, place)]).toEqual([hit, hit]);
  });

  it('is a menu, dialog or toast of the page over its place, not one elsewhere, hidden or its own', () => {
    document.body.innerHTML = `
      <div id="menu" role="menu"></div><div id="far" role="menu"></div><div id="dialog" role="dialog"></div>
      <p id="toast" class="notice"></p><div hidden><div id="hidden" role="dialog"></div></div>
      <section id="panel"><div id="own" role="listbox"></div></section><div id="plain"></div>`;
    const rects: Record<string, { left: number; top: number; width: number; height: number }> = {
      menu: { left: 650, top: 120, width: 100, height: 100 },
      far: { left: 10, top: 10, width: 100, height: 100 },
      dialog: { left: 0, top: 0, width: 1400, height: 900 },
      toast: { left: 1000, top: 650, width: 300, height: 60 },
      hidden: { left: 0, top: 0, width: 1400, height: 900 },
      own: place,
      plain: place,
    };
    for (const [id, r] of Object.entries(rects)) {
      (document.getElementById(id) as HTMLElement).getBoundingClientRect = () => ({ ...r, x: r.left, y: r.top, right: r.left + r.width, bottom: r.top + r.height, toJSON: () => r }) as DOMRect;
    }
    const found = coveringOverlays(place, document.getElementById('panel') as HTMLElement).map((e) => e.id);
    expect(found).toEqual(['menu', 'dialog', 'toast']);
    document.body.innerHTML = '';
  });
});
