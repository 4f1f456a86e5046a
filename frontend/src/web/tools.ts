// The chat's web tools: `web_search` (the user's search server when one is set, else the results page
// of Settings → Web read by the hidden page reader), `fetch_page` (the core's checked fetch, HTML turned
// into text here, pages built by scripts read in the reader), `read_rendered_page` (the reader
// directly), and the browser pane's tools while the user lets the assistant use the pane. Every address
// goes to the core, which checks it; what the core says goes back to the model as the result.
import { errorText } from '../core/ipc';
import { webReading, type FetchResult, type PageReading, type WebResult } from '../core/commands';
import type { Json } from '../chat/providers';
import { chatTools, cutResult, type ChatTool, type Described, type RunContext, type ToolResult } from '../chat/tools';
import { htmlText } from './text';

export const kSearchTool = 'web_search';
export const kFetchTool = 'fetch_page';
export const kRenderedTool = 'read_rendered_page';

export const kMaxResults = 10;
// An HTML page whose text is shorter than this is most likely built by its scripts: it is read again in
// the page reader.
export const kShortPage = 200;
export const kRenderedChars = 12_000;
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
export const usingWeb = (tool: string, address: string) => `The assistant is using the web: ${tool} ${address}`;

// What the web tools read of the user's settings.
export interface WebToolSettings {
  // The search server's address without a trailing "/", or null when none is set.
  searchServer(): Promise<string | null>;
  // The results page used without a server, "{query}" where the words go.
  searchPage(): string;
}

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

// The server's search address for the words, encoded as a query.
export const serverSearchUrl = (server: string, query: string) => `${server}/search?${new URLSearchParams({ q: query, format: 'json' })}`;

// The results page for the words, or null when the page has no place for them.
export function searchPageUrl(page: string, query: string): string | null {
  if (!page.includes('{query}')) return null;
  return page.split('{query}').join(encodeURIComponent(query));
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

// The tool's work with what the core says as its result and every result cut.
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
    const address = serverSearchUrl(server, query);
    return answered(context, kSearchTool, address, async () => {
      const r = await webReading.fetch(address);
      if (r.status === 403) return { text: kJsonRefused };
      if (r.status >= 400) return { text: serverStatus(r.status) };
      const results = readServerResults(r.text);
      if (!results) return { text: kNotJson };
      return { text: resultsText(query, results), sources: results.slice(0, kMaxResults).map((x) => ({ title: x.title || x.url, url: x.url })) };
    });
  }
  const address = searchPageUrl(settings.searchPage(), query);
  if (!address) return { text: kNoQueryInPage };
  return answered(context, kSearchTool, address, async () => {
    const r = await reading(context.signal, () => webReading.searchPage(address));
    if (r.blocked && r.results.length === 0) return { text: kEngineRefused };
    return { text: resultsText(query, r.results), sources: r.results.slice(0, kMaxResults).map((x) => ({ title: x.title || x.url, url: x.url })) };
  });
}

export async function fetchPage(url: string, context: RunContext): Promise<ToolResult> {
  return answered(context, kFetchTool, url, async () => {
    const r = await webReading.fetch(url);
    if (!isHtml(r.contentType)) return { text: isText(r.contentType) ? fetchedText(r, r.text) : notText(r.contentType) };
    const text = htmlText(r.text, r.url);
    if (Array.from(text).length >= kShortPage || r.status >= 400) return { text: fetchedText(r, text), sources: [{ title: text.split('\n')[0] || r.url, url: r.url }] };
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
      stoppedResult: kStopped,
      describe: (args) => needs(addressOf(args) !== '', needsUrl(kRenderedTool)),
      run: async (args, context) => {
        const url = addressOf(args);
        return url ? readRenderedPage(url, maxCharsOf(args.maxChars, kRenderedChars, kMaxRenderedChars), context) : { text: needsUrl(kRenderedTool) };
      },
    },
  ];
}

// Offers the web tools in every turn; gives the way to take them out again.
export function registerWebTools(settings: WebToolSettings): () => void {
  return chatTools().register(() => webTools(settings));
}
