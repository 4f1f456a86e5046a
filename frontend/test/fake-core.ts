// A stand-in for the window's bridge in screen tests: each command is answered by a handler of the test,
// every call is kept, and channel messages are delivered as the real bridge does, before the reply.
import type { Bridge, BridgeChannel } from '../src/core/bridge';

export type Handler = (args: any, core: FakeCore) => unknown | Promise<unknown>;

export interface Call {
  command: string;
  args: any;
  // The headers of a call whose body is bytes.
  headers?: Record<string, string>;
}

let nextId = 1;

// A reply given as the JSON text the core would write, for numbers JavaScript can't hold.
export class RawReply {
  constructor(readonly text: string) {}
}

export class FakeCore {
  calls: Call[] = [];
  channels = new Map<number, FakeChannel<unknown>>();
  handlers: Record<string, Handler> = {};
  listeners = new Map<string, Set<(e: { event: string; id: number; payload: unknown }) => void>>();
  private nextEvent = 1;

  constructor(handlers: Record<string, Handler>) {
    this.handlers = handlers;
  }

  called(command: string): any[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  send(channelText: string, message: unknown): void {
    const id = Number(channelText.slice('__CHANNEL__:'.length));
    this.channels.get(id)?.onmessage?.(message);
  }

  // Sends an event to the page as the core would.
  event(name: string, payload: unknown): void {
    const e = { event: name, id: this.nextEvent++, payload };
    for (const l of this.listeners.get(name) ?? []) l(e);
  }

  bridge(): Bridge {
    const core = this;
    class Channel<T> extends FakeChannel<T> {
      constructor(onmessage?: (m: T) => void) {
        super(onmessage);
        core.channels.set(this.id, this as FakeChannel<unknown>);
      }
    }
    return {
      invoke: async <T,>(cmd: string, args?: unknown, options?: { text?: boolean; headers?: Record<string, string> }) => {
        // What crosses is JSON (channels become their names, as they do on the way to the core), or bytes.
        const plain = args instanceof Uint8Array ? args : JSON.parse(JSON.stringify(args ?? {}));
        this.calls.push(options?.headers ? { command: cmd, args: plain, headers: options.headers } : { command: cmd, args: plain });
        const handler = this.handlers[cmd];
        if (!handler) throw `Command ${cmd} not found`;
        const reply = await handler(plain, this);
        // A caller that reads the reply's text gets it as the core writes it (a RawReply: exactly that).
        if (options?.text) return (reply instanceof RawReply ? reply.text : JSON.stringify(reply)) as T;
        return (reply instanceof RawReply ? JSON.parse(reply.text) : reply) as T;
      },
      listen: async (event, handler) => {
        const set = this.listeners.get(event) ?? new Set();
        this.listeners.set(event, set);
        const h = handler as (e: { event: string; id: number; payload: unknown }) => void;
        set.add(h);
        return async () => {
          set.delete(h);
        };
      },
      emit: async () => {},
      Channel: Channel as unknown as Bridge['Channel'],
    };
  }
}

export class FakeChannel<T> implements BridgeChannel<T> {
  readonly id = nextId++;
  onmessage: ((message: T) => void) | null;
  constructor(onmessage?: (m: T) => void) {
    this.onmessage = onmessage ?? null;
  }
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

// A promise the test settles when it wants to: a core answer held back.
export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (v: T) => void;
  reject: (e: unknown) => void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((a, b) => {
    resolve = a;
    reject = b;
  });
  return { promise, resolve, reject };
}
