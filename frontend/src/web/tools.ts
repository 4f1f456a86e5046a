// The chat's web tools: `web_search` (the user's search server when one is set, else the results page
// of Settings → Web read by the hidden page reader), `fetch_page` (the core's checked fetch, HTML turned
// into text here, pages built by scripts read in the reader), `read_rendered_page` (the reader
// directly), and the browser pane's tools while the user lets the assistant use the pane. Every address
// goes to the core, which checks it; what the core says goes back to the model as the result.
import { errorText } from '../core/ipc';
import { browser, webReading, type FetchResult, type HistoryAction, type MediaAction, type PageReading, type WebResult } from '../core/commands';
import type { Json } from '../chat/providers';
import { chatTools, cutResult, type ChatTool, type Described, type RunContext, type ToolResult } from '../chat/tools';
import { kQueryMark, searchPageAddress, searchServerAddress, webPrefs } from './prefs';
import { htmlText } from './text';
import { charCount } from '../core/text';

export const kSearchTool = 'web_search';
export const kFetchTool = 'fetch_page';
export const kRenderedTool = 'read_rendered_page';

export const kMaxResults = 10;
// An HTML page whose text is shorter than this is most likely built by its scripts: it is read again in
// the page reader.
export const kShortPage = 200;
export const kRenderedChars = 12_000;
// A turn that uses the web searches, reads and acts on pages one step after another.
export const kWebRounds = 10;
export const kMaxRenderedChars = 20_000;

export const kStopped = 'stopped';
export const kJsonRefused = 'The search server refused JSON answers: allow the json format in its settings.';
export const kEngineRefused = 'The search engine refused the request.';
export const kNotJson = 'The search server did not answer with JSON results.';
export const kNoQueryInPage = 'The search page in Settings → Web has no {query} in it.';
export const kLonger = '(The page is longer than the fetch limit: this is its start.)';
export const kMore = '(The rest of the page was left out: read it with a larger maxChars.)';
export const kNeedsQuery = `${kSearchTool} needs "query": the words to search for.`;
export const needsUrl = (tool: string) => `${tool} needs "url": a web address.`;
export const noResults = (query: string) => `No results for “${query}”.`;
export const serverStatus = (status: number) => `The search server answered with status ${status}.`;
export const notText = (contentType: string) => `The page is ${contentType}, not text.`;
export const usingWeb = (tool: string, address: string) => `The assistant is using the web: ${tool}${address ? ` ${address}` : ""}`;

// What the web tools read of the user's settings, and the browser pane they use.
export interface WebToolSettings {
  // The search server's address without a trailing "/", or null when none is set.
  searchServer(): Promise<string | null>;
  // The results page used without a server, "{query}" where the words go.
  searchPage(): string;
  // The user lets the assistant use the browser pane.
  paneAllowed(): boolean;
  // Opens the Browser panel; resolves once the pane exists.
  openPane(): Promise<void>;
  // The address the pane shows, or null.
  paneAddress(): string | null;
}

// The settings as the app keeps them; the pane is the app's to give.
export const appWebSettings = (pane: { open(): Promise<void>; address(): string | null }): WebToolSettings => ({
  searchServer: async () => {
    // Asked afresh for each search: the user may have set or cleared the server since.
    await webPrefs().reload();
    return webPrefs().view().searxngUrl;
  },
  searchPage: () => webPrefs().view().searchPage,
  paneAllowed: () => webPrefs().view().paneAllowed,
  openPane: () => pane.open(),
  paneAddress: () => pane.address(),
});

// One result line: "n. title — url — snippet (date)", the parts that are missing left out.
export function resultLine(n: number, r: WebResult): string {
  const snippet = r.snippet ? ` — ${r.snippet}` : '';
  const date = r.published ? ` (${r.published})` : '';
  return `${n}. ${r.title || r.url} — ${r.url}${snippet}${date}`;
}

const oneLine = (v: unknown) => (typeof v === 'string' ? v.replace(/\s+/g, ' ').trim() : '');
const httpAddress = (v: unknown) => typeof v === 'string' && /^https?:\/\/\S+$/i.test(v.trim());
// "2024-03-05T00:00:00" and "2024-03-05 10:00:00" as their day; other dates as they are written.
const dayOf = (v: unknown) => {
  const t = oneLine(v);
  const m = /^(\d{4}-\d{2}-\d{2})(?:[T ]|$)/.exec(t);
  return m ? m[1] : t;
};

// A search server's JSON answer read leniently: the results with an http(s) address, whatever else
// their members hold; null when the text is no JSON object with a list of results.
export function readServerResults(text: string): WebResult[] | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null) return null;
  const results = (parsed as Record<string, unknown>).results;
  if (!Array.isArray(results)) return null;
  const out: WebResult[] = [];
  for (const r of results) {
    if (typeof r !== 'object' || r === null || Array.isArray(r)) continue;
    const { title, url, content, publishedDate } = r as Record<string, unknown>;
    if (!httpAddress(url)) continue;
    const result: WebResult = { title: oneLine(title), url: (url as string).trim(), snippet: oneLine(content) };
    const published = dayOf(publishedDate);
    if (published) result.published = published;
    out.push(result);
  }
  return out;
}

export function resultsText(query: string, results: WebResult[]): string {
  const shown = results.slice(0, kMaxResults);
  return shown.length === 0 ? noResults(query) : shown.map((r, i) => resultLine(i + 1, r)).join('\n');
}


// A reading in the page reader that Stop gives up: the abort sends `rendered_page_stop` once.
export async function reading<T>(signal: AbortSignal, work: () => Promise<T>): Promise<T> {
  if (signal.aborted) throw new Error(kStopped);
  let sent = false;
  const stop = () => {
    if (sent) return;
    sent = true;
    webReading.stop().catch((e: unknown) => console.error(`the page reading could not be stopped: ${errorText(e)}`));
  };
  signal.addEventListener('abort', stop, { once: true });
  try {
    return await work();
  } finally {
    signal.removeEventListener('abort', stop);
  }
}

function readingText(r: PageReading): string {
  const head = [oneLine(r.title), r.url].filter((x) => x !== '').join('\n');
  return `${head}\n\n${r.text}${r.below ? `\n${kMore}` : ''}`;
}

const isHtml = (contentType: string) => contentType.toLowerCase().includes('html');
const isText = (contentType: string) => {
  const t = contentType.toLowerCase().split(';')[0].trim();
  return t === '' || t.startsWith('text/') || /[/+](json|xml|javascript|csv|markdown)$/.test(t);
};

function fetchedText(r: FetchResult, text: string): string {
  const head = r.status >= 400 ? `${r.url} (status ${r.status})` : r.url;
  return `${head}\n\n${text}${r.truncated ? `\n${kLonger}` : ''}`;
}

const addressOf = (args: Json) => (typeof args.url === 'string' ? args.url.trim() : '');
const maxCharsOf = (v: unknown, fallback: number, most: number) =>
  typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.min(most, Math.trunc(v)) : fallback;

// The tool's work with what the core says as its result and every result cut. Pages read are listed
// under the answer as its sources; search results are not, as nothing was read of them yet.
async function answered(context: RunContext, tool: string, address: string, work: () => Promise<ToolResult>): Promise<ToolResult> {
  const using = usingWeb(tool, address);
  context.note(using);
  context.step(using);
  try {
    const result = await work();
    return { ...result, text: cutResult(result.text) };
  } catch (e) {
    return { text: cutResult(errorText(e)) };
  }
}

const needs = (ok: boolean, refusal: string): Described => (ok ? { kind: 'run' } : { kind: 'refuse', text: refusal });

export async function webSearch(settings: WebToolSettings, query: string, context: RunContext): Promise<ToolResult> {
  const server = await settings.searchServer();
  if (server) {
    const address = searchServerAddress(server, query, { format: 'json' });
    return answered(context, kSearchTool, address, async () => {
      const r = await webReading.fetch(address);
      if (r.status === 403) return { text: kJsonRefused };
      if (r.status >= 400) return { text: serverStatus(r.status) };
      const results = readServerResults(r.text);
      if (!results) return { text: kNotJson };
      return { text: resultsText(query, results) };
    });
  }
  const page = settings.searchPage();
  if (!page.includes(kQueryMark)) return { text: kNoQueryInPage };
  const address = searchPageAddress(page, query);
  return answered(context, kSearchTool, address, async () => {
    const r = await reading(context.signal, () => webReading.searchPage(address));
    if (r.blocked && r.results.length === 0) return { text: kEngineRefused };
    return { text: resultsText(query, r.results) };
  });
}

export async function fetchPage(url: string, context: RunContext): Promise<ToolResult> {
  return answered(context, kFetchTool, url, async () => {
    const r = await webReading.fetch(url);
    if (!isHtml(r.contentType)) return { text: isText(r.contentType) ? fetchedText(r, r.text) : notText(r.contentType) };
    const text = htmlText(r.text, r.url);
    if (charCount(text) >= kShortPage || r.status >= 400) return { text: fetchedText(r, text), sources: [{ title: text.split('\n')[0] || r.url, url: r.url }] };
    try {
      const page = await reading(context.signal, () => webReading.rendered(url, kRenderedChars));
      return { text: readingText(page), sources: [{ title: oneLine(page.title) || page.url, url: page.url }] };
    } catch (e) {
      // A stop ends the tool; any other failure of the reader leaves the text the fetch had.
      if (errorText(e) === kStopped) throw e;
      return { text: fetchedText(r, text) };
    }
  });
}

export async function readRenderedPage(url: string, maxChars: number, context: RunContext): Promise<ToolResult> {
  return answered(context, kRenderedTool, url, async () => {
    const page = await reading(context.signal, () => webReading.rendered(url, maxChars));
    return { text: readingText(page), sources: [{ title: oneLine(page.title) || page.url, url: page.url }] };
  });
}

const kQueryParam = { query: { type: 'string', description: 'The words to search for.' } };
const kUrlParam = { url: { type: 'string', description: 'The http or https address of the page.' } };

export function webTools(settings: WebToolSettings): ChatTool[] {
  return [
    {
      name: kSearchTool,
      description: `Search the web. Gives up to ${kMaxResults} results, each with its title, address, a snippet and its date when known.`,
      parameters: { type: 'object', properties: kQueryParam, required: ['query'] },
      system: `You can look things up on the web: ${kSearchTool} finds pages, ${kFetchTool} reads one, ${kRenderedTool} reads a page built by its scripts. Say which pages your answer comes from.`,
      callRounds: kWebRounds,
      stoppedResult: kStopped,
      describe: (args) => needs(oneLine(args.query) !== '', kNeedsQuery),
      run: async (args, context) => {
        const query = oneLine(args.query);
        return query ? webSearch(settings, query, context) : { text: kNeedsQuery };
      },
    },
    {
      name: kFetchTool,
      description: 'Read a web page as text (an HTML page as its visible text, with links as "text (address)").',
      parameters: { type: 'object', properties: kUrlParam, required: ['url'] },
      callRounds: kWebRounds,
      stoppedResult: kStopped,
      describe: (args) => needs(addressOf(args) !== '', needsUrl(kFetchTool)),
      run: async (args, context) => (addressOf(args) ? fetchPage(addressOf(args), context) : { text: needsUrl(kFetchTool) }),
    },
    {
      name: kRenderedTool,
      description: 'Read a web page after its scripts have run, scrolled through to its end: for pages that fetch_page reads as almost empty.',
      parameters: {
        type: 'object',
        properties: { ...kUrlParam, maxChars: { type: 'integer', minimum: 500, maximum: kMaxRenderedChars, description: `How many characters at most (${kRenderedChars} when not said).` } },
        required: ['url'],
      },
      callRounds: kWebRounds,
      stoppedResult: kStopped,
      describe: (args) => needs(addressOf(args) !== '', needsUrl(kRenderedTool)),
      run: async (args, context) => {
        const url = addressOf(args);
        return url ? readRenderedPage(url, maxCharsOf(args.maxChars, kRenderedChars, kMaxRenderedChars), context) : { text: needsUrl(kRenderedTool) };
      },
    },
  ];
}

// ---- the browser pane ------------------------------------------------------------------------------

export const kOpenTool = 'browser_open';
export const kReadTool = 'browser_read';
export const kClickTool = 'browser_click';
export const kTypeTool = 'browser_type';
export const kScrollTool = 'browser_scroll';
export const kMediaTool = 'browser_media';
export const kBrowserReadChars = 8_000;
export const kMediaActions: MediaAction[] = ['play', 'pause', 'mute', 'unmute', 'volume', 'seek'];

export const needsId = (tool: string) => `${tool} needs "id": the number of an element in the last browser_read.`;
export const kNeedsDirection = `${kScrollTool} needs "direction": "up" or "down".`;
export const kNeedsText = `${kTypeTool} needs "id" and "text".`;
export const kNeedsAction = `${kMediaTool} needs "action": one of ${kMediaActions.join(', ')}.`;

// The core's answer as the model reads it: its JSON text.
const jsonText = (answer: unknown) => JSON.stringify(answer ?? null);
const idOf = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : null);
const numberOf = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

interface PaneTool {
  name: string;
  description: string;
  properties?: Record<string, unknown>;
  required?: string[];
  // The refusal when the arguments will not do, else null.
  check(args: Json): string | null;
  act(args: Json): Promise<unknown>;
  // The address the step names: the one opened, else the one the pane shows.
  address?(args: Json): string;
}

function paneTool(settings: WebToolSettings, t: PaneTool): ChatTool {
  return {
    name: t.name,
    description: t.description,
    parameters: { type: 'object', properties: t.properties ?? {}, ...(t.required ? { required: t.required } : {}) },
    callRounds: kWebRounds,
    describe: (args) => {
      const refusal = t.check(args);
      return refusal ? { kind: 'refuse', text: refusal } : { kind: 'run' };
    },
    run: async (args, context) => {
      const refusal = t.check(args);
      if (refusal) return { text: refusal };
      const address = t.address?.(args) ?? settings.paneAddress() ?? '';
      return answered(context, t.name, address, async () => ({ text: jsonText(await t.act(args)) }));
    },
  };
}

const historyTool = (settings: WebToolSettings, name: string, action: HistoryAction, what: string) =>
  paneTool(settings, { name, description: `${what} in the browser pane; gives the page it then shows.`, check: () => null, act: () => browser.history(action) });

export function browserTools(settings: WebToolSettings): ChatTool[] {
  const tools = [
    paneTool(settings, {
      name: kOpenTool,
      description: 'Open a web page in the browser pane beside the chat, where the user sees it; gives the page once it has settled.',
      properties: kUrlParam,
      required: ['url'],
      check: (args) => (addressOf(args) ? null : needsUrl(kOpenTool)),
      address: addressOf,
      act: async (args) => {
        await settings.openPane();
        // The assistant's address: the core checks it, and every navigation of the pane after it.
        return browser.navigate(addressOf(args), true);
      },
    }),
    historyTool(settings, 'browser_back', 'back', 'Go back'),
    historyTool(settings, 'browser_forward', 'forward', 'Go forward'),
    historyTool(settings, 'browser_reload', 'reload', 'Reload the page'),
    paneTool(settings, {
      name: kReadTool,
      description: 'Read the page in the browser pane from where it is scrolled, its links, buttons and fields numbered for browser_click and browser_type.',
      properties: { maxChars: { type: 'integer', minimum: 500, maximum: kMaxRenderedChars, description: `How many characters at most (${kBrowserReadChars} when not said).` } },
      check: () => null,
      act: (args) => browser.read(maxCharsOf(args.maxChars, kBrowserReadChars, kMaxRenderedChars)),
    }),
    paneTool(settings, {
      name: kScrollTool,
      description: 'Scroll the page in the browser pane by about a screen.',
      properties: { direction: { type: 'string', enum: ['up', 'down'] } },
      required: ['direction'],
      check: (args) => (args.direction === 'up' || args.direction === 'down' ? null : kNeedsDirection),
      act: (args) => browser.scroll(args.direction as 'up' | 'down'),
    }),
    paneTool(settings, {
      name: kClickTool,
      description: 'Click an element of the page in the browser pane by its number from the last browser_read.',
      properties: { id: { type: 'integer', minimum: 0 } },
      required: ['id'],
      check: (args) => (idOf(args.id) === null ? needsId(kClickTool) : null),
      act: (args) => browser.click(idOf(args.id) as number),
    }),
    paneTool(settings, {
      name: kTypeTool,
      description: 'Type text into a field of the page in the browser pane by its number from the last browser_read; submit presses Enter after it.',
      properties: { id: { type: 'integer', minimum: 0 }, text: { type: 'string' }, submit: { type: 'boolean' } },
      required: ['id', 'text'],
      check: (args) => (idOf(args.id) === null || typeof args.text !== 'string' ? kNeedsText : null),
      act: (args) => browser.type(idOf(args.id) as number, args.text as string, typeof args.submit === 'boolean' ? args.submit : undefined),
    }),
    paneTool(settings, {
      name: kMediaTool,
      description: 'Work a video or audio player of the page in the browser pane: play, pause, mute, unmute, volume (value 0 to 1) or seek (value in seconds); id picks the player by its number.',
      properties: { action: { type: 'string', enum: kMediaActions }, value: { type: 'number' }, id: { type: 'integer', minimum: 0 } },
      required: ['action'],
      check: (args) => (kMediaActions.includes(args.action as MediaAction) ? null : kNeedsAction),
      act: (args) => browser.media(args.action as MediaAction, numberOf(args.value), idOf(args.id) ?? undefined),
    }),
  ];
  tools[0].system =
    'You can use the browser pane beside the chat, which the user watches: browser_open shows a page there, browser_read reads it with its links, buttons and fields numbered, and browser_click and browser_type use those numbers.';
  return tools;
}

// Offers the web tools in every turn, and the browser pane's while the user allows them; gives the way
// to take them out again.
export function registerWebTools(settings: WebToolSettings): () => void {
  return chatTools().register(() => [...webTools(settings), ...(settings.paneAllowed() ? browserTools(settings) : [])]);
}

// What the page fetch benchmark calls in the tests' flavour: the fetch_page tool as a turn runs it, and
// the text function alone (its source is run as it is in a bare page beside it).
export interface WebBench {
  fetchPage(url: string): Promise<string>;
  htmlText: typeof htmlText;
}

declare global {
  interface Window {
    __velmoranWebTools?: WebBench;
  }
}

export function webToolsForBench(settings: WebToolSettings): WebBench {
  const tool = webTools(settings).find((t) => t.name === kFetchTool) as ChatTool;
  const context: RunContext = { signal: new AbortController().signal, note: () => {}, step: () => {}, answers: null, chosen: {} };
  return { fetchPage: async (url) => (await tool.run({ url }, context)).text, htmlText };
}
