// @vitest-environment happy-dom
// The chat's web tools on a fake core: the commands and arguments each tool sends, the search server's
// answers read leniently, HTML as text, the result cut, and Stop during a page reading.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readMeta } from '../../src/chat/answer';
import { permissions, resetPermissions } from '../../src/chat/permissions';
import { kTestToolKey, testTool } from '../../src/chat/builtins';
import { chatSessions } from '../../src/chat/store';
import { chatTools, cutResult, kCut, kMaxResultChars, resetChatTools, type RunContext } from '../../src/chat/tools';
import { modelLists } from '../../src/cloud/modelLists';
import type { StoredMessage } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { htmlText } from '../../src/web/text';
import { browserPane, resetBrowserPane } from '../../src/browser/pane';
import { resetWebPrefs } from '../../src/web/prefs';
import {
  kEngineRefused,
  kJsonRefused,
  kNoQueryInPage,
  kNotJson,
  kStopped,
  readServerResults,
  registerWebTools,
  browserTools,
  appWebSettings,
  resultLine,
  usingWeb,
  webTools,
  type WebToolSettings,
} from '../../src/web/tools';
import { deferred, FakeCore, type Handler } from '../fake-core';
import { modelCore, until, type Call } from '../chat/helpers';

const kServer = 'https://search.example.org';
const kPage = 'https://engine.example.net/html/?q={query}&ia=web';

let panesOpened = 0;
const settingsOf = (server: string | null, page = kPage, paneAllowed = true): WebToolSettings => ({
  searchServer: async () => server,
  searchPage: () => page,
  paneAllowed: () => paneAllowed,
  openPane: async () => void panesOpened++,
  paneAddress: () => 'https://shown.example/',
});

function context(signal = new AbortController().signal) {
  const steps: string[] = [];
  const notes: string[] = [];
  const c: RunContext = { signal, note: (t) => notes.push(t), step: (t) => steps.push(t), answers: null, chosen: {} };
  return { c, steps, notes };
}

const html = (body: string, title = 'A page') => `<!doctype html><html><head><title>${title}</title><script>var leak = 1;</script></head><body>${body}</body></html>`;
const long = (words: number) => Array.from({ length: words }, (_, i) => `word${i}`).join(' ');

const page = (over: Partial<Record<string, unknown>> = {}) => ({ url: 'https://example.com/', status: 200, contentType: 'text/html; charset=utf-8', text: html(`<p>${long(60)}</p>`), truncated: false, ...over });

async function runTool(name: string, args: Record<string, unknown>, handlers: Record<string, Handler>, settings = settingsOf(null)) {
  const fake = new FakeCore(handlers);
  useBridge(fake.bridge());
  const tool = [...webTools(settings), ...browserTools(settings)].find((t) => t.name === name)!;
  const { c, steps } = context();
  const described = await tool.describe(args, { id: 'c1', name, arguments: JSON.stringify(args) });
  const result = described.kind === 'run' ? await tool.run(args, c) : { text: (described as { text: string }).text };
  return { fake, result, steps, sent: fake.calls.map((x) => [x.command, x.args]) };
}

afterEach(() => useBridge(null));

describe('what each tool sends to the core', () => {
  const searxng = { results: [{ title: 'One', url: 'https://one.example/', content: 'First' }] };
  const cases: [string, Record<string, unknown>, WebToolSettings, Record<string, Handler>, [string, unknown][]][] = [
    [
      'web_search with a server: its JSON search, the words encoded',
      { query: 'cats & dogs #1' },
      settingsOf(kServer),
      { net_fetch: () => page({ contentType: 'application/json', text: JSON.stringify(searxng) }) },
      [['net_fetch', { url: `${kServer}/search?q=cats+%26+dogs+%231&format=json` }]],
    ],
    [
      'web_search without one: the results page, the words encoded',
      { query: 'cats & dogs #1' },
      settingsOf(null),
      { search_engine_page: () => ({ results: [], blocked: false }) },
      [['search_engine_page', { url: 'https://engine.example.net/html/?q=cats%20%26%20dogs%20%231&ia=web' }]],
    ],
    ['fetch_page: a fetch with no options', { url: 'https://example.com/' }, settingsOf(null), { net_fetch: () => page() }, [['net_fetch', { url: 'https://example.com/' }]]],
    [
      'fetch_page of a page built by scripts: then the reader',
      { url: 'https://app.example.com/' },
      settingsOf(null),
      { net_fetch: () => page({ text: html('<div id="root"></div>') }), rendered_page: () => ({ url: 'https://app.example.com/', title: 'App', text: 'Hello\n', above: false, below: false }) },
      [
        ['net_fetch', { url: 'https://app.example.com/' }],
        ['rendered_page', { url: 'https://app.example.com/', maxChars: 12000 }],
      ],
    ],
    [
      'read_rendered_page: the reader directly',
      { url: 'https://app.example.com/', maxChars: 3000 },
      settingsOf(null),
      { rendered_page: () => ({ url: 'https://app.example.com/', title: 'App', text: 'Hello\n', above: false, below: false }) },
      [['rendered_page', { url: 'https://app.example.com/', maxChars: 3000 }]],
    ],
    [
      'read_rendered_page without a limit, and one far too large',
      { url: 'https://app.example.com/', maxChars: 10_000_000 },
      settingsOf(null),
      { rendered_page: () => ({ url: 'https://app.example.com/', title: '', text: '', above: false, below: false }) },
      [['rendered_page', { url: 'https://app.example.com/', maxChars: 20000 }]],
    ],
    ['web_search with no words: nothing is sent', { query: '  ' }, settingsOf(kServer), {}, []],
    ['fetch_page with no address: nothing is sent', { url: 42 }, settingsOf(null), {}, []],
  ];
  it.each(cases)('%s', async (_name, args, settings, handlers, sent) => {
    const name = _name.split(/[ :]/)[0];
    const r = await runTool(name, args, handlers, settings);
    expect(r.sent).toEqual(sent);
  });

  // The pane's answers go back as the core's JSON text.
  const answer = { url: 'https://example.com/', title: 'Example', text: '[1] link More', done: true };
  const paneHandlers: Record<string, Handler> = Object.fromEntries(
    ['browser_navigate', 'browser_history', 'browser_read', 'browser_scroll', 'browser_click', 'browser_type', 'browser_media'].map((c) => [c, () => answer]),
  );
  const pane: [string, Record<string, unknown>, [string, unknown][]][] = [
    ['browser_open', { url: 'https://example.com/' }, [['browser_navigate', { url: 'https://example.com/', byAi: true }]]],
    ['browser_open', { url: 'http://10.0.0.5/' }, [['browser_navigate', { url: 'http://10.0.0.5/', byAi: true }]]],
    ['browser_open', { url: '' }, []],
    ['browser_back', {}, [['browser_history', { action: 'back' }]]],
    ['browser_forward', {}, [['browser_history', { action: 'forward' }]]],
    ['browser_reload', {}, [['browser_history', { action: 'reload' }]]],
    ['browser_read', {}, [['browser_read', { maxChars: 8000 }]]],
    ['browser_read', { maxChars: 3000 }, [['browser_read', { maxChars: 3000 }]]],
    ['browser_scroll', { direction: 'down' }, [['browser_scroll', { direction: 'down' }]]],
    ['browser_scroll', { direction: 'left' }, []],
    ['browser_click', { id: 4 }, [['browser_click', { id: 4 }]]],
    ['browser_click', { id: '4' }, []],
    ['browser_type', { id: 2, text: 'cats', submit: true }, [['browser_type', { id: 2, text: 'cats', submit: true }]]],
    ['browser_type', { id: 2, text: 'cats' }, [['browser_type', { id: 2, text: 'cats' }]]],
    ['browser_type', { id: 2 }, []],
    ['browser_media', { action: 'volume', value: 0.5, id: 1 }, [['browser_media', { action: 'volume', value: 0.5, id: 1 }]]],
    ['browser_media', { action: 'pause' }, [['browser_media', { action: 'pause' }]]],
    ['browser_media', { action: 'explode' }, []],
  ];
  it.each(pane)('%s %j', async (name, args, sent) => {
    const opened = panesOpened;
    const r = await runTool(name, args, paneHandlers);
    expect(r.sent).toEqual(sent);
    if (sent.length > 0) expect(r.result.text).toBe(JSON.stringify(answer));
    if (sent.length > 0) expect(r.steps).toEqual([usingWeb(name, name === 'browser_open' ? (args.url as string) : 'https://shown.example/')]);
    expect(panesOpened - opened).toBe(name === 'browser_open' && sent.length > 0 ? 1 : 0);
  });

  it('navigates as the assistant for every address it chose', () => {
    const navigations = pane.flatMap(([, , sent]) => sent).filter(([c]) => c === 'browser_navigate');
    expect(navigations.length).toBeGreaterThan(0);
    expect(navigations.every(([, a]) => (a as { byAi: unknown }).byAi === true)).toBe(true);
  });

  it('opens the panel and shows the pane before the navigation', async () => {
    await resetBrowserPane();
    await resetWebPrefs();
    const fake = new FakeCore({ ...paneHandlers, browser_show: () => null, browser_hide: () => null, web_settings: () => ({ searxngUrl: null, hasToken: false }) });
    useBridge(fake.bridge());
    const settings = appWebSettings({ open: () => browserPane().open(), address: () => browserPane().view().url });
    const tool = browserTools(settings).find((t) => t.name === 'browser_open')!;
    await tool.run({ url: 'https://example.com/' }, context().c);
    expect(browserPane().view().open).toBe(true);
    const order = fake.calls.map((c) => c.command).filter((c) => c.startsWith('browser_'));
    // The pane is made before it is sent anywhere (no panel is on screen here, so it is hidden again at
    // once), and the navigation comes last.
    const shown = order.indexOf('browser_show');
    expect(shown).toBeGreaterThanOrEqual(0);
    expect(shown).toBeLessThan(order.indexOf('browser_navigate'));
    expect(order.at(-1)).toBe('browser_navigate');
    expect(fake.called('browser_navigate')).toEqual([{ url: 'https://example.com/', byAi: true }]);
  });

  it('gives a refusal of the core as its result', async () => {
    const r = await runTool('browser_open', { url: 'http://10.0.0.5/' }, { browser_navigate: () => Promise.reject('Blocked: 10.0.0.5 points to this computer or a private network') });
    expect(r.result.text).toBe('Blocked: 10.0.0.5 points to this computer or a private network');
  });
});

describe('web_search', () => {
  const fetched = (status: number, text: string): Record<string, Handler> => ({ net_fetch: () => page({ status, contentType: 'application/json', text }) });
  const cases: [string, WebToolSettings, Record<string, Handler>, string][] = [
    ['a server that refuses JSON', settingsOf(kServer), fetched(403, '<html>Forbidden</html>'), kJsonRefused],
    ['a server that fails', settingsOf(kServer), fetched(502, ''), 'The search server answered with status 502.'],
    ['a server that answers HTML', settingsOf(kServer), fetched(200, '<html></html>'), kNotJson],
    ['a server that finds nothing', settingsOf(kServer), fetched(200, '{"results":[]}'), 'No results for “q”.'],
    ['an engine that refuses', settingsOf(null), { search_engine_page: () => ({ results: [], blocked: true }) }, kEngineRefused],
    ['a search page with no place for the words', settingsOf(null, 'https://engine.example.net/'), {}, kNoQueryInPage],
    ['a core sentence', settingsOf(null), { search_engine_page: () => Promise.reject('Not a web address: x') }, 'Not a web address: x'],
    [
      'results of the engine, up to ten',
      settingsOf(null),
      { search_engine_page: () => ({ results: Array.from({ length: 12 }, (_, i) => ({ title: `T${i}`, url: `https://r${i}.example/`, snippet: i === 0 ? 'About it' : '', published: i === 0 ? '2024-03-05' : undefined })), blocked: false }) },
      ['1. T0 — https://r0.example/ — About it (2024-03-05)', ...Array.from({ length: 9 }, (_, i) => `${i + 2}. T${i + 1} — https://r${i + 1}.example/`)].join('\n'),
    ],
  ];
  it.each(cases)('%s', async (_name, settings, handlers, text) => {
    const r = await runTool('web_search', { query: 'q' }, handlers, settings);
    expect(r.result.text).toBe(text);
  });

  it('says it is using the web, with the address', async () => {
    const r = await runTool('web_search', { query: 'a b' }, { net_fetch: () => page({ text: '{"results":[]}' }) }, settingsOf(kServer));
    expect(r.steps).toEqual([usingWeb('web_search', `${kServer}/search?q=a+b&format=json`)]);
    expect(r.steps[0]).toMatch(/^The assistant is using the web/);
  });
});

describe('the search server\'s answer, read leniently', () => {
  const cases: [string, string, ReturnType<typeof readServerResults>][] = [
    ['not JSON', 'oops', null],
    ['no results list', '{"query":"q"}', null],
    ['results not a list', '{"results":{"a":1}}', null],
    ['a list of nothing usable', '{"results":[null, 1, "x", [], {"title":"no address"}, {"url":"ftp://x.example/"}, {"url":7}]}', []],
    [
      'odd members skipped, the rest kept',
      JSON.stringify({
        results: [
          { title: ' Spaced \n title ', url: ' https://a.example/x ', content: 'Some\ttext', publishedDate: '2024-03-05T10:00:00' },
          { title: 5, url: 'https://b.example/', content: null, publishedDate: null, engine: 'x' },
          { url: 'http://c.example/', publishedDate: 'last week' },
        ],
      }),
      [
        { title: 'Spaced title', url: 'https://a.example/x', snippet: 'Some text', published: '2024-03-05' },
        { title: '', url: 'https://b.example/', snippet: '' },
        { title: '', url: 'http://c.example/', snippet: '', published: 'last week' },
      ],
    ],
  ];
  it.each(cases)('%s', (_name, text, results) => {
    expect(readServerResults(text)).toEqual(results);
  });

  it('writes a result without a title as its address', () => {
    expect(resultLine(3, { title: '', url: 'https://b.example/', snippet: '' })).toBe('3. https://b.example/ — https://b.example/');
  });
});

describe('fetch_page', () => {
  const cases: [string, Record<string, unknown>, Record<string, Handler>, (text: string) => void][] = [
    [
      'HTML as its text, scripts, styles and hidden parts dropped, links with their address',
      page({
        text: html(
          `<h1>Heading</h1><style>p{}</style><p>Read <a href="/docs">the docs</a> or <a href="mailto:a@b">mail</a>.</p><div hidden>secret one</div><p style="display: none">secret two</p><span aria-hidden="true">secret three</span><p>${long(50)}</p><noscript>secret four</noscript><script>document.title='run'</script>`,
        ),
      }),
      {},
      (text) => {
        expect(text).toContain('A page\nHeading\nRead the docs (https://example.com/docs) or mail.\n');
        expect(text).not.toMatch(/secret|leak|run/);
      },
    ],
    ['plain text as it comes', page({ contentType: 'text/plain', text: '<b>not html</b>' }), {}, (text) => expect(text).toBe('https://example.com/\n\n<b>not html</b>')],
    ['a picture is not text', page({ contentType: 'image/png', text: '\u0089PNG' }), {}, (text) => expect(text).toBe('The page is image/png, not text.')],
    ['the fetch limit noted', page({ contentType: 'text/plain', text: 'start', truncated: true }), {}, (text) => expect(text).toBe('https://example.com/\n\nstart\n(The page is longer than the fetch limit: this is its start.)')],
    ['a failing status shown', page({ status: 404, text: html('<p>Gone</p>') }), {}, (text) => expect(text).toBe('https://example.com/ (status 404)\n\nA page\nGone')],
    [
      'a short page read in the reader',
      page({ text: html('<div id="app">Loading…</div>') }),
      { rendered_page: () => ({ url: 'https://example.com/', title: 'App', text: 'Built by scripts\n', above: false, below: true }) },
      (text) => expect(text).toBe('App\nhttps://example.com/\n\nBuilt by scripts\n\n(The rest of the page was left out: read it with a larger maxChars.)'),
    ],
    [
      'a short page the reader cannot read: the fetched text',
      page({ text: html('<div id="app">Loading…</div>') }),
      { rendered_page: () => Promise.reject('Reading pages built with JavaScript needs macOS 14 or later, or Linux.') },
      (text) => expect(text).toBe('https://example.com/\n\nA page\nLoading…'),
    ],
  ];
  it.each(cases)('%s', async (_name, fetched, handlers, check) => {
    const r = await runTool('fetch_page', { url: 'https://example.com/' }, { net_fetch: () => fetched, ...handlers });
    check(r.result.text);
  });

  it('lists the pages it read under the answer, and no search results', async () => {
    const read = await runTool('fetch_page', { url: 'https://example.com/' }, { net_fetch: () => page() });
    expect(read.result.sources).toEqual([{ title: 'A page', url: 'https://example.com/' }]);
    const rendered = await runTool('read_rendered_page', { url: 'https://app.example.com/' }, { rendered_page: () => ({ url: 'https://app.example.com/x', title: ' App ', text: '', above: false, below: false }) });
    expect(rendered.result.sources).toEqual([{ title: 'App', url: 'https://app.example.com/x' }]);
    const searched = await runTool('web_search', { query: 'q' }, { search_engine_page: () => ({ results: [{ title: 'Title one', url: 'https://r.example/', snippet: '' }], blocked: false }) });
    expect(searched.result.sources).toBeUndefined();
  });

  it('gives the core\'s refusal as its result', async () => {
    const r = await runTool('fetch_page', { url: 'http://10.0.0.5/' }, { net_fetch: () => Promise.reject('This address is on a private network.') });
    expect(r.result.text).toBe('This address is on a private network.');
  });

  it('cuts every result at 20,000 characters', async () => {
    const r = await runTool('fetch_page', { url: 'https://example.com/' }, { net_fetch: () => page({ contentType: 'text/plain', text: 'x'.repeat(30_000) }) });
    expect(r.result.text).toHaveLength(kMaxResultChars + kCut.length);
    expect(r.result.text.endsWith(`xx${kCut}`)).toBe(true);
  });
});

describe('the cut', () => {
  const cases: [string, string, number, string][] = [
    ['short text as it is', 'abc', 3, 'abc'],
    ['long text cut', 'abcd', 3, `abc${kCut}`],
    ['never inside a character', '😀😀😀😀', 3, `😀😀😀${kCut}`],
    ['characters counted, not code units', '😀😀😀', 3, '😀😀😀'],
  ];
  it.each(cases)('%s', (_name, text, max, cut) => expect(cutResult(text, max)).toBe(cut));
});

describe('HTML as text', () => {
  it('runs none of the page and reads tables and pictures', () => {
    (globalThis as { ran?: boolean }).ran = false;
    const text = htmlText(
      '<body onload="globalThis.ran=true"><img src=x onerror="globalThis.ran=true" alt="A cat"><table><tr><th>a</th><td>b</td></tr><tr><td>c</td><td>d</td></tr></table><input type="hidden" value="tok"><select><option>opt</option></select>x<br>y</body>',
      'https://example.com/',
    );
    expect(text).toBe('A cat\na | b\nc | d\nx\ny');
    expect((globalThis as { ran?: boolean }).ran).toBe(false);
  });

  it('keeps a link whose text is its address once', () => {
    expect(htmlText('<p><a href="https://a.example/">https://a.example/</a> and <a href="javascript:alert(1)">this</a></p>', 'https://example.com/')).toBe('https://a.example/ and this');
  });
});

// ---- in a turn ----------------------------------------------------------------------------------------

// Each reply is the tools the model calls, or its words.
function turnCore(replies: (Call[] | string)[], handlers: Record<string, Handler>) {
  const fake = modelCore(replies.map((r) => (typeof r === 'string' ? { text: r } : { calls: r })), handlers);
  useBridge(fake.bridge());
  return { fake, bodies: () => fake.called('cloud_chat').map((c) => c.body) };
}

async function turn() {
  const store = chatSessions();
  const key = store.open(null);
  store.reachForModel(key);
  await until(() => store.view(key).choice !== null, 'a model');
  expect(await store.send(key, { text: 'Look it up', pictures: [], files: [] })).toBe(true);
  const view = () => store.view(key);
  return { store, key, view, finished: () => until(() => view().phase !== 'answering', 'the end of the turn') };
}

const toolMessages = (body: { messages: { role: string; content?: unknown }[] }) => body.messages.filter((m) => m.role === 'tool').map((m) => m.content);
const roundsOf = (m: StoredMessage) => readMeta(m.meta).rounds as { results: { id: string; text: string }[] }[];

describe('in a turn', () => {
  beforeEach(() => {
    modelLists.reset();
    localStorage.clear();
    resetPermissions();
    resetChatTools();
  });

  it('offers the tools and sends a search\'s results in the next request', async () => {
    registerWebTools(settingsOf(kServer));
    const results = { results: [{ title: 'Cats', url: 'https://cats.example/', content: 'All about cats', publishedDate: '2025-01-02' }] };
    const { bodies } = turnCore([[{ id: 'c1', name: 'web_search', args: { query: 'cats' } }], 'Done.'], { net_fetch: () => page({ contentType: 'application/json', text: JSON.stringify(results) }) });
    const t = await turn();
    await t.finished();
    const [first, second] = bodies();
    expect(first.tools.map((x: { function: { name: string } }) => x.function.name)).toEqual([
      'web_search',
      'fetch_page',
      'read_rendered_page',
      'browser_open',
      'browser_back',
      'browser_forward',
      'browser_reload',
      'browser_read',
      'browser_scroll',
      'browser_click',
      'browser_type',
      'browser_media',
    ]);
    expect(toolMessages(second)).toEqual(['1. Cats — https://cats.example/ — All about cats (2025-01-02)']);
  });

  it('searches, reads and acts over several rounds of one turn', async () => {
    registerWebTools(settingsOf(kServer));
    const { bodies } = turnCore(
      [[{ id: 'c1', name: 'web_search', args: { query: 'cats' } }], [{ id: 'c2', name: 'fetch_page', args: { url: 'https://cats.example/' } }], [{ id: 'c3', name: 'browser_open', args: { url: 'https://cats.example/' } }], 'Done.'],
      { net_fetch: (a) => page({ url: a.url, contentType: a.url.includes('/search') ? 'application/json' : 'text/plain', text: a.url.includes('/search') ? '{"results":[]}' : 'Cats.' }), browser_navigate: () => ({ url: 'https://cats.example/' }) },
    );
    const t = await turn();
    await t.finished();
    expect(bodies().map((b) => b.tool_choice)).toEqual(['auto', 'auto', 'auto', 'auto']);
    expect(toolMessages(bodies()[3])).toEqual(['No results for “cats”.', 'https://cats.example/\n\nCats.', '{"url":"https://cats.example/"}']);
  });

  it('gives a turn that calls no web tool no more rounds than its own tools', async () => {
    registerWebTools(settingsOf(kServer));
    chatTools().register((t) => testTool(t));
    permissions().allow(kTestToolKey, 'Always allow the test tool');
    const { bodies } = turnCore([[{ id: 'c1', name: 'test_tool', args: { text: 'a' } }]], {});
    const t = await turn();
    await t.finished();
    expect(bodies().map((b) => b.tool_choice)).toEqual(['auto', 'none']);
  });

  it('offers no browser tools while the pane is not allowed', () => {
    let allowed = false;
    registerWebTools({ ...settingsOf(null), paneAllowed: () => allowed });
    const names = () => chatTools().forTurn({ question: '', chatId: 'c' }).map((t) => t.name);
    expect(names()).toEqual(['web_search', 'fetch_page', 'read_rendered_page']);
    allowed = true;
    expect(names()).toContain('browser_open');
  });

  it('on Stop during a reading sends rendered_page_stop once and keeps "stopped" as the result', async () => {
    registerWebTools(settingsOf(null));
    const held = deferred<unknown>();
    const { fake, bodies } = turnCore([[{ id: 'c1', name: 'read_rendered_page', args: { url: 'https://slow.example/' } }], 'never'], {
      rendered_page: () => held.promise,
      rendered_page_stop: () => {
        held.reject(kStopped);
        return null;
      },
    });
    const t = await turn();
    await until(() => fake.called('rendered_page').length === 1, 'the reading');
    await t.store.stop(t.key);
    await t.finished();
    await t.store.stop(t.key);
    expect(fake.called('rendered_page_stop')).toEqual([{}]);
    expect(bodies()).toHaveLength(1);
    expect(roundsOf(t.view().messages.at(-1) as StoredMessage).at(-1)?.results).toEqual([{ id: 'c1', text: kStopped }]);
  });

  it('sends no stop when Stop comes after a fetch that reads no page', async () => {
    registerWebTools(settingsOf(null));
    const held = deferred<unknown>();
    const { fake } = turnCore([[{ id: 'c1', name: 'fetch_page', args: { url: 'https://slow.example/' } }], 'never'], { net_fetch: () => held.promise, rendered_page_stop: () => null });
    const t = await turn();
    await until(() => fake.called('net_fetch').length === 1, 'the fetch');
    await t.store.stop(t.key);
    await t.finished();
    held.resolve(page());
    expect(fake.called('rendered_page_stop')).toEqual([]);
  });
});
