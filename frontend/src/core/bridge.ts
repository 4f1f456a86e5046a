// The page script that the window host injects before any of ours: its shape, as the core layer uses it.
// The script itself settles a call only once every channel message sent before the reply has arrived.
export interface BridgeChannel<T> {
  readonly id: number;
  onmessage: ((message: T) => void) | null;
  toJSON(): string;
}

export interface BridgeEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export interface Bridge {
  // With `text`, a JSON reply comes as its text, for a reader that keeps what JSON.parse would round.
  invoke<T>(cmd: string, args?: unknown, options?: { headers?: Record<string, string>; text?: boolean }): Promise<T>;
  listen<T>(event: string, handler: (event: BridgeEvent<T>) => void): Promise<() => Promise<void>>;
  emit(event: string, payload?: unknown): Promise<void>;
  Channel: new <T>(onmessage?: (message: T) => void) => BridgeChannel<T>;
}

declare global {
  interface Window {
    __VELMORAN__?: Bridge;
  }
}

export function windowBridge(): Bridge {
  const b = typeof window === 'undefined' ? undefined : window.__VELMORAN__;
  if (!b) throw new Error('This page runs outside the Velmoran window, so it cannot reach the app.');
  return b;
}
