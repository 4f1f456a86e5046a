// The start page: checks the bridge end to end and announces what it found, so the window's smoke test
// (a native listener of "velmoran://bridge-checked") can read it.
import '@fontsource/inter/latin-400.css';
import './style.css';
import { emit, invoke, listen } from './bridge';

const results: Record<string, string> = {};

function show(name: string, value: string) {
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
    return `refused: ${typeof e === 'string' ? e : String(e)}`;
  }
}

function workerAnswer(): Promise<string> {
  return new Promise((resolve) => {
    const worker = new Worker(new URL('./worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (e: MessageEvent<number>) => resolve(String(e.data));
    worker.onerror = () => resolve('failed');
    worker.postMessage(21);
  });
}

async function fontLoaded(): Promise<string> {
  const faces = await document.fonts.load('16px Inter');
  return faces.length > 0 ? 'loaded' : 'missing';
}

async function main() {
  // A deep link from a second launch is reported the same way, with what get_current says afterwards.
  await listen<string[]>('deep-link://new-url', async (e) => {
    show('deep link', e.payload.join(' '));
    show('current deep link', await settle(invoke<string[] | null>('plugin:deep-link|get_current')));
    await emit('velmoran://bridge-checked', results);
  });
  show('version', await settle(invoke<string>('plugin:app|version')));
  show('save dialog', await settle(invoke('plugin:dialog|save', {})));
  show('worker', await workerAnswer());
  show('font', await fontLoaded());
  const page = await fetch('/index.html');
  show('policy', page.headers.get('Content-Security-Policy') ?? 'none');
  await emit('velmoran://bridge-checked', results);
}

main().catch((e) => show('error', String(e)));
