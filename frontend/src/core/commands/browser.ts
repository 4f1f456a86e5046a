// The browser pane beside the chat: where it sits, where it goes, and what the assistant reads and does
// in it. Arguments to commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';
import { app } from './app';

// Where the pane sits: logical pixels of the main window's content area (CSS pixels times the page's
// zoom; device pixels are the desktop scale times more).
export interface Bounds {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The payload of "browser-page": a load's start (`loading` true) or end (false) with its address, or a
// new title alone (`url` null).
export interface BrowserPage {
  url: string | null;
  title: string | null;
  loading: boolean | null;
}

export const kBrowserPageEvent = 'browser-page';

export type HistoryAction = 'back' | 'reload' | 'forward';
export type MediaAction = 'play' | 'pause' | 'mute' | 'unmute' | 'volume' | 'seek';

// The core's sentences the pane's screens meet.
export const kNoPane = 'The browser is not open';

// The pane's answers (a settled page, a reading, an action's outcome) are the page agent's JSON: they
// pass through unread, to be shown or handed to the assistant as they are.
export const browser = {
  show: (bounds: Bounds) => {
    const { x, y, width, height } = bounds;
    return invoke<null>('browser_show', { bounds: { x, y, width, height } });
  },
  hide: () => invoke<null>('browser_hide'),
  // `byAi` is true for every address the assistant chose: the core then checks it first.
  navigate: (url: string, byAi: boolean) => invoke<unknown>('browser_navigate', { url, byAi }),
  history: (action: HistoryAction) => invoke<unknown>('browser_history', { action }),
  read: (maxChars: number) => invoke<unknown>('browser_read', { maxChars }),
  scroll: (direction: 'up' | 'down') => invoke<unknown>('browser_scroll', { direction }),
  click: (id: number) => invoke<unknown>('browser_click', { id }),
  type: (id: number, text: string, submit?: boolean) => invoke<unknown>('browser_type', submit === undefined ? { id, text } : { id, text, submit }),
  media: (action: MediaAction, value?: number, id?: number) =>
    invoke<unknown>('browser_media', { action, ...(value === undefined ? {} : { value }), ...(id === undefined ? {} : { id }) }),
  // "Open in your browser": the system's browser, as links in answers open.
  openOutside: (url: string) => app.openUrl(url),
};
