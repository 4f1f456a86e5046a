// The real core for the page's code: the bridge over a `velmoran-cli batch` child (each call one
// background line, answered by its line number; channel messages and events come as lines of their own),
// and the fake engine with a model in the data folder.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Bridge, BridgeChannel, BridgeEvent } from '../../src/core/bridge';

export class BatchBridge {
  private child: ChildProcessWithoutNullStreams;
  private line = 0;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private channels = new Map<number, BridgeChannel<unknown>>();
  private listeners = new Map<string, Set<(e: BridgeEvent<unknown>) => void>>();
  private nextChannel = 1;
  readonly exited: Promise<number | null>;

  constructor(program: string, env: NodeJS.ProcessEnv) {
    this.child = spawn(program, ['batch'], { env });
    this.exited = new Promise((r) => this.child.on('exit', (code) => r(code)));
    createInterface({ input: this.child.stdout }).on('line', (text) => this.take(JSON.parse(text)));
  }

  private take(out: { line?: number; reply?: unknown; error?: string; channel?: number; message?: unknown; event?: string; payload?: unknown }) {
    if (out.channel !== undefined) this.channels.get(out.channel)?.onmessage?.(out.message);
    else if (out.event !== undefined) for (const l of this.listeners.get(out.event) ?? []) l({ event: out.event, id: 0, payload: out.payload });
    else if (out.line !== undefined) {
      const p = this.pending.get(out.line);
      this.pending.delete(out.line);
      if (out.error !== undefined) p?.reject(out.error);
      else p?.resolve(out.reply ?? null);
    }
  }

  bridge(): Bridge {
    const self = this;
    class Channel<T> implements BridgeChannel<T> {
      readonly id = self.nextChannel++;
      onmessage: ((m: T) => void) | null;
      constructor(onmessage?: (m: T) => void) {
        this.onmessage = onmessage ?? null;
        self.channels.set(this.id, this as BridgeChannel<unknown>);
      }
      toJSON() {
        return `__CHANNEL__:${this.id}`;
      }
    }
    return {
      invoke: <T,>(cmd: string, args?: unknown) =>
        new Promise<T>((resolve, reject) => {
          const n = ++this.line;
          this.pending.set(n, { resolve: resolve as (v: unknown) => void, reject });
          this.child.stdin.write(`${cmd} ${JSON.stringify(args ?? {})} &\n`);
        }),
      listen: async <T,>(event: string, handler: (e: BridgeEvent<T>) => void) => {
        const set = this.listeners.get(event) ?? new Set();
        this.listeners.set(event, set);
        set.add(handler as (e: BridgeEvent<unknown>) => void);
        return async () => void set.delete(handler as (e: BridgeEvent<unknown>) => void);
      },
      emit: async () => {},
      Channel: Channel as unknown as Bridge['Channel'],
    };
  }

  // An event as the core would send it, for what a test's core cannot do itself (an account's sign-in
  // needs the account website).
  fire(event: string, payload: unknown): void {
    for (const l of this.listeners.get(event) ?? []) l({ event, id: 0, payload });
  }

  close(): Promise<number | null> {
    this.child.stdin.end();
    return this.exited;
  }
}

// The fake engine answers a streamed chat with the pieces its model file's head names, and a whole one
// or a Messages call with its `answer`.
export function placeEngineAndModel(data: string, engine: string, engineLib: string) {
  const bin = join(data, 'runtime', 'b12110', 'cpu', 'bin');
  mkdirSync(bin, { recursive: true });
  copyFileSync(engine, join(bin, 'llama-server'));
  chmodSync(join(bin, 'llama-server'), 0o755);
  copyFileSync(engineLib, join(bin, basename(engineLib)));
  writeFileSync(join(data, 'runtime', 'b12110', 'cpu', 'ready-signed'), '');
  const sse = (content: string) => `data: {"choices":[{"delta":{"content":"${content}"}}]}\\x0a\\x0a`;
  const folder = join(data, 'models', 'qwen');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'qwen-7B-Q4_K_M.gguf'), `answer=Hi from the fake\npiece=${sse('Hi ')}\npiece=${sse('from the fake')}\npiece=data: [DONE]\\x0a\\x0a\nend\n`);
  writeFileSync(join(folder, 'model.json'), JSON.stringify({ name: 'Qwen 7B', contextLength: 32768 }));
}
