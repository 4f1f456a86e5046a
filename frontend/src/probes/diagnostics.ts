// The window's own checks, kept in a hidden list and announced as "velmoran://bridge-checked" for the
// window test to read: a module worker, the font, whether the page may make request ids and keep
// storage, and the page's completed policy.
import { emit, errorText } from '../core/ipc';

const results: Record<string, string> = {};

function record(name: string, value: string) {
  results[name] = value;
  const list = document.getElementById('checks');
  if (!list) return;
  const dt = document.createElement('dt');
  dt.textContent = name;
  const dd = document.createElement('dd');
  dd.textContent = value;
  list.append(dt, dd);
}

async function settle<T>(p: Promise<T>): Promise<string> {
  try {
    return `ok: ${JSON.stringify(await p)}`;
  } catch (e) {
    return `refused: ${errorText(e)}`;
  }
}

function workerAnswer(): Promise<string> {
  return new Promise((resolve) => {
    const worker = new Worker(new URL('./worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (e: MessageEvent<number>) => {
      resolve(String(e.data));
      worker.terminate();
    };
    worker.onerror = () => resolve('failed');
    worker.postMessage(21);
  });
}

async function fontLoaded(): Promise<string> {
  const faces = await document.fonts.load('16px Inter');
  return faces.length > 0 ? 'loaded' : 'missing';
}

export async function runDiagnostics(): Promise<void> {
  record('worker', await workerAnswer());
  record('font', await fontLoaded());
  // Request ids need a secure context, and nothing the page keeps may live in an opaque origin.
  record('secure context', String(window.isSecureContext && typeof crypto.randomUUID === 'function'));
  record('origin', location.origin);
  record('local storage', await settle(Promise.resolve().then(() => window.localStorage.length >= 0)));
  const page = await fetch('/index.html');
  record('policy', page.headers.get('Content-Security-Policy') ?? 'none');
  await emit('velmoran://bridge-checked', results);
}
