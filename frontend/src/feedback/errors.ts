// The page's own unexpected errors, written into the app's log through the core. Only the kind of an
// error and where it happened are written, never its message: a message can hold chat text or a key.
// Outside the app's window there is no core, and nothing is written.
import { feedback } from '../core/commands';

// At most this many places of a stack go into one description.
const kMaxPlaces = 5;

// "file:line:column" from one stack line: WebKit writes "name@url:line:column" (the name may be empty,
// and code at the top of a file has a line of the place alone); other engines write "at name (place)".
// Lines without a place (native code, the message line some engines put first) give none.
function placeOf(line: string): string | null {
  const t = line.trim().replace(/^at\s+/, '');
  const at = t.lastIndexOf('@');
  const rest = (at >= 0 ? t.slice(at + 1) : t).replace(/^.*\(/, '').replace(/\)$/, '');
  const m = /^((?:[a-z][a-z0-9+.-]*:\/\/|\/)\S*):(\d+):(\d+)$/i.exec(rest);
  return m ? `${m[1]}:${m[2]}:${m[3]}` : null;
}

// The kind of a thrown value: an error's name, else the value's type.
export function kindOf(value: unknown): string {
  if (value !== null && typeof value === 'object') {
    const name = (value as { name?: unknown }).name;
    if (typeof name === 'string' && name.trim() !== '') return name;
  }
  return value === null ? 'null' : typeof value;
}

// The kind followed by up to five places of the stack, joined by " at "; `fallback` (the error
// event's own place) stands in when the stack gives none.
export function describeError(value: unknown, fallback: string | null = null): string {
  const stack = value !== null && typeof value === 'object' ? (value as { stack?: unknown }).stack : undefined;
  const places = typeof stack === 'string' ? stack.split('\n').map(placeOf).filter((p): p is string => p !== null).slice(0, kMaxPlaces) : [];
  if (places.length === 0 && fallback) places.push(fallback);
  return [kindOf(value), ...places].join(' at ');
}

// Writes one description into the log; a failed call (or no core at all) is let go.
export function logError(description: string): void {
  try {
    feedback.logError(description).catch(() => {});
  } catch {
    // no core to write to
  }
}

// The place an error event names, when it names a file.
function eventPlace(e: ErrorEvent): string | null {
  return e.filename ? `${e.filename}:${e.lineno}:${e.colno}` : null;
}

// Follows the window's uncaught errors and unhandled rejections; the returned function stops it.
export function installErrorLogging(target: Window = window): () => void {
  const onError = (e: ErrorEvent) => logError(describeError(e.error, eventPlace(e)));
  const onRejection = (e: PromiseRejectionEvent) => logError(`unhandled ${describeError(e.reason)}`);
  target.addEventListener('error', onError);
  target.addEventListener('unhandledrejection', onRejection);
  return () => {
    target.removeEventListener('error', onError);
    target.removeEventListener('unhandledrejection', onRejection);
  };
}

// A link that failed to open in the browser: its kind goes into the log, and the failure on to the caller.
export function linkFailed(error: unknown): void {
  logError(`opening a link in the browser failed (${kindOf(error)})`);
}
