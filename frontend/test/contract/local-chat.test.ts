// A local model from the model folder to an answer in the chat, through the real core: the manager
// starts the fake llama-server as an installed engine, the picker offers the running model, the chat
// streams its answer through local_chat, and the manager stops it again. The core runs as one
// `velmoran-cli batch` child that the page's bridge talks to line by line.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { describe, expect, it } from 'vitest';
import type { Bridge, BridgeChannel, BridgeEvent } from '../../src/core/bridge';
import { useBridge } from '../../src/core/ipc';
import { modelManager, resetModelManager } from '../../src/models/manager';
import { modelChoices, resetModelChoices } from '../../src/chat/choices';
import { runChat } from '../../src/chat/session';
import type { ChatEvent } from '../../src/chat/providers';
import { coreFolders } from './folders';

const cli = process.env.VELMORAN_CLI;
const engine = process.env.VELMORAN_FAKE_ENGINE;
const engineLib = process.env.VELMORAN_FAKE_ENGINE_LIB;
const folders = coreFolders('velmoran-local-');

// The page bridge over a batch child: each call is one background line, answered by its line number.
class BatchBridge {
  private child: ChildProcessWithoutNullStreams;
  private line = 0;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private channels = new Map<number, BridgeChannel<unknown>>();
  private listeners = new Map<string, Set<(e: BridgeEvent<unknown>) => void>>();
  private nextChannel = 1;
  readonly exited: Promise<number | null>;

  constructor(program: string) {
    this.child = spawn(program, ['batch'], { env: folders.env() });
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

  close(): Promise<number | null> {
    this.child.stdin.end();
    return this.exited;
  }
}

// The fake engine answers a chat with the pieces its model file's head names.
function placeEngineAndModel() {
  const data = folders.data;
  const bin = join(data, 'runtime', 'b12110', 'cpu', 'bin');
  mkdirSync(bin, { recursive: true });
  copyFileSync(engine as string, join(bin, 'llama-server'));
  chmodSync(join(bin, 'llama-server'), 0o755);
  copyFileSync(engineLib as string, join(bin, basename(engineLib as string)));
  writeFileSync(join(data, 'runtime', 'b12110', 'cpu', 'ready-signed'), '');
  const sse = (content: string) => `data: {"choices":[{"delta":{"content":"${content}"}}]}\\x0a\\x0a`;
  const folder = join(data, 'models', 'qwen');
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, 'qwen-7B-Q4_K_M.gguf'), `piece=${sse('Hi ')}\npiece=${sse('from the fake')}\npiece=data: [DONE]\\x0a\\x0a\nend\n`);
  writeFileSync(join(folder, 'model.json'), JSON.stringify({ name: 'Qwen 7B', contextLength: 32768 }));
}

describe.runIf(cli && engine && engineLib)('a local model through the real core', () => {
  it('starts from the models manager, answers the chat through the picker and stops', async () => {
    placeEngineAndModel();
    const core = new BatchBridge(cli as string);
    useBridge(core.bridge());
    try {
      const manager = modelManager();
      await manager.load();
      expect(manager.view().models.map((m) => [m.id, m.name, m.file])).toEqual([['qwen', 'Qwen 7B', 'qwen-7B-Q4_K_M.gguf']]);
      const started = await manager.start('qwen');
      expect(started.state).toMatchObject({ kind: 'ready', server: { role: 'chat-qwen', modelId: 'qwen', contextSize: 8192 } });

      await modelChoices().activate();
      const option = modelChoices().view().options.find((o) => o.target.kind === 'local');
      expect([option?.group, option?.label]).toEqual(['Local', 'Qwen 7B']);

      const events: ChatEvent[] = [];
      const chat = runChat(option!.target, { model: 'qwen', messages: [{ role: 'user', content: 'Hello' }], stream: true }, (e) => events.push(...e));
      await chat.done;
      const text = events.flatMap((e) => (e.type === 'text' ? [e.text] : [])).join('');
      expect(text).toBe('Hi from the fake');

      await manager.stop('qwen');
      expect(manager.view().servers).toEqual([]);
      expect(manager.model('qwen')?.state).toEqual({ kind: 'off' });
    } finally {
      resetModelChoices();
      await resetModelManager();
      useBridge(null);
      expect(await core.close()).toBe(0);
    }
  }, 60_000);
});
