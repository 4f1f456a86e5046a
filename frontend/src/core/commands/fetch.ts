// Reading the web for the assistant: the core's web fetch (one checked GET) and the hidden page reader
// (a page's text once its scripts ran, a results page's results, and the stop of both). Arguments to
// commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface FetchOptions {
  timeoutMs?: number;
  maxBytes?: number;
  headers?: Record<string, string>;
}

export interface FetchResult {
  // The address the body came from, after redirects.
  url: string;
  status: number;
  contentType: string;
  text: string;
  // The body was longer than the byte limit: `text` is its start.
  truncated: boolean;
}

// A page's text as the reader saw it.
export interface PageReading {
  url: string;
  title: string;
  text: string;
  above: boolean;
  // Lines were left out because of the limit.
  below: boolean;
}

export interface WebResult {
  title: string;
  url: string;
  snippet: string;
  // "YYYY-MM-DD" when the snippet gives a date.
  published?: string;
}

export interface WebResults {
  results: WebResult[];
  // The engine refused the visitor (a robot check, too many requests).
  blocked: boolean;
}

export const webReading = {
  // The core checks the address (and every redirect) and adds the search server's token to its origin.
  fetch: (url: string, options?: FetchOptions) => invoke<FetchResult>('net_fetch', options ? { url, options: { ...options } } : { url }),
  rendered: (url: string, maxChars: number) => invoke<PageReading>('rendered_page', { url, maxChars }),
  searchPage: (url: string) => invoke<WebResults>('search_engine_page', { url }),
  // The running and waiting readings give up with "stopped".
  stop: () => invoke<null>('rendered_page_stop'),
};
