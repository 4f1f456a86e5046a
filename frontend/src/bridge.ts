// Typed access to the bridge the window host injects into the main page.
export interface Channel<T> {
  id: number;
  onmessage: ((message: T) => void) | null;
}

interface Bridge {
  invoke<T>(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<T>;
  listen<T>(event: string, handler: (event: { event: string; id: number; payload: T }) => void): Promise<() => Promise<void>>;
  emit(event: string, payload?: unknown): Promise<void>;
  Channel: new <T>(onmessage?: (message: T) => void) => Channel<T>;
}

declare global {
  interface Window {
    __VELMORAN__?: Bridge;
  }
}

function bridge(): Bridge {
  const b = window.__VELMORAN__;
  if (!b) throw new Error('the page runs outside the Velmoran window');
  return b;
}

export const invoke = <T>(cmd: string, args?: unknown): Promise<T> => bridge().invoke<T>(cmd, args);
export const listen = <T>(event: string, handler: (event: { event: string; id: number; payload: T }) => void) =>
  bridge().listen<T>(event, handler);
export const emit = (event: string, payload?: unknown) => bridge().emit(event, payload);
