// Every core command the interface calls, called with the arguments the interface itself builds, through
// the real core (velmoran-cli on fresh data folders). A reply may be any result or any sentence of the
// command's own, but never a refusal of the arguments and never an unknown command. Commands whose core
// half has not landed yet are listed as awaited: for them the core must still say it has no such
// command, so the list cannot outlive the need for it.
//
// To cover a new call, add a line to `calls` that goes through the interface's own function.
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { storedAnswer, storedUser, emptyAnswer } from '../../src/chat/answer';
import { prepareChat, type ChatRequest, type ChatTarget } from '../../src/chat/providers';
import { app, cancelStream, cloud, conversations, local, memories, startStream } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import type { Bridge, BridgeChannel } from '../../src/core/bridge';

const awaited = new Set<string>([]);

interface Recorded {
  command: string;
  payload: string;
}

const recorded: Recorded[] = [];
let nextChannel = 1;

class RecordingChannel<T> implements BridgeChannel<T> {
  readonly id = nextChannel++;
  onmessage: ((message: T) => void) | null = null;
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

const recorder: Bridge = {
  invoke: async <T,>(cmd: string, args?: unknown) => {
    recorded.push({ command: cmd, payload: JSON.stringify(args ?? {}) });
    return null as T;
  },
  listen: async () => async () => {},
  emit: async () => {},
  Channel: RecordingChannel as unknown as Bridge['Channel'],
};

const request: ChatRequest = {
  model: 'model-1',
  messages: [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: [{ type: 'text', text: 'Hello' }, { type: 'image', dataUrl: 'data:image/png;base64,iVBORw0KGgo=' }] },
  ],
  stream: true,
  maxTokens: 64,
};

const cloudTarget = (connectionKind: string, model: string, extra: Record<string, unknown> = {}) =>
  ({ kind: 'cloud', connectionId: connectionKind, connectionKind, model, ...extra }) as ChatTarget;

const chatTargets: ChatTarget[] = [
  cloudTarget('openai', 'gpt-4o-mini'),
  cloudTarget('anthropic', 'claude-sonnet-4-5'),
  cloudTarget('custom', 'llama3', { server: 'ollama', context: 8192 }),
  cloudTarget('bedrock', 'anthropic.claude-3'),
  cloudTarget('vertex', 'claude-sonnet-4@20250514'),
  { kind: 'local', role: 'chat-qwen', modelId: 'qwen', vision: false },
];

const calls: (() => Promise<unknown>)[] = [
  () => app.version(),
  () => conversations.list(),
  () => conversations.saveMessage('0123456789abcdef01234567', 'Hello', storedUser(0, 'Hello', ['data:image/png;base64,AA=='], [{ name: 'a.txt', text: 'x' }])),
  () => conversations.saveMessage('0123456789abcdef01234567', 'Hello', storedAnswer(1, { ...emptyAnswer(), text: 'Hi', stopped: true }, 'm', 'openai')),
  () => conversations.messages('0123456789abcdef01234567'),
  () => conversations.rename('0123456789abcdef01234567', 'Renamed'),
  () => conversations.remove('0123456789abcdef01234567'),
  () => memories.list(),
  () => memories.add('Likes tea'),
  () => memories.add('Lives in Graz', '0123456789abcdef01234567'),
  () => memories.update(1, { text: 'Likes green tea' }),
  () => memories.update(1, { pinned: true }),
  () => memories.search(['tea', 'coffee'], 8),
  () => memories.markUsed([1, 2]),
  () => memories.remove(2),
  () => memories.clear(),
  () => memories.enabled(),
  () => memories.setEnabled(false),
  () => memories.withCloud(),
  () => memories.setWithCloud(true),
  () => cloud.connections(),
  () => cloud.models('openai'),
  () => cloud.keychainNotice(),
  () => local.servers(),
  ...chatTargets.flatMap((t) => {
    const { call } = prepareChat(t, request);
    return [() => startStream(call, '6f1c1b7e-2b1f-4d6a-9a55-0c7a1e1d2f3a', () => {}), () => cancelStream(call, '6f1c1b7e-2b1f-4d6a-9a55-0c7a1e1d2f3a')];
  }),
];

const cli = process.env.VELMORAN_CLI;
const root = mkdtempSync(join(tmpdir(), 'velmoran-contract-'));
afterAll(() => rmSync(root, { recursive: true, force: true }));

function runCore(lines: Recorded[]): Map<number, { reply?: unknown; error?: string }> {
  for (const d of ['home', 'data', 'state', 'cache', 'config', 'run']) mkdirSync(join(root, d), { recursive: true });
  chmodSync(join(root, 'run'), 0o700);
  const input = lines.map((l) => `${l.command} ${l.payload}`).join('\n') + '\n';
  const out = execFileSync(cli as string, ['batch'], {
    input,
    encoding: 'utf8',
    timeout: 120_000,
    env: {
      PATH: process.env.PATH,
      HOME: join(root, 'home'),
      XDG_DATA_HOME: join(root, 'data'),
      XDG_STATE_HOME: join(root, 'state'),
      XDG_CACHE_HOME: join(root, 'cache'),
      XDG_CONFIG_HOME: join(root, 'config'),
      XDG_RUNTIME_DIR: join(root, 'run'),
    },
  });
  const replies = new Map<number, { reply?: unknown; error?: string }>();
  for (const text of out.split('\n')) {
    if (!text.startsWith('{"line"')) continue;
    const r = JSON.parse(text) as { line: number; reply?: unknown; error?: string };
    replies.set(r.line - 1, r);
  }
  return replies;
}

describe.runIf(cli)('the interface against the core', () => {
  it('calls only commands that exist, with arguments the core reads', async () => {
    useBridge(recorder);
    for (const call of calls) await call();
    useBridge(null);
    const replies = runCore(recorded);
    const problems: string[] = [];
    recorded.forEach((r, i) => {
      const reply = replies.get(i);
      if (!reply) return problems.push(`${r.command}: no reply`);
      const error = reply.error ?? '';
      const missing = error === `Command ${r.command} not found`;
      if (awaited.has(r.command)) {
        if (!missing) problems.push(`${r.command} is in the core now (${error || 'it replied'}): take it off the awaited list`);
      } else if (missing || error.startsWith('invalid args') || error.startsWith('invalid channel value')) {
        problems.push(`${r.command} ${r.payload}: ${error}`);
      }
    });
    expect(problems).toEqual([]);
    expect(new Set(recorded.map((r) => r.command)).size).toBeGreaterThanOrEqual(25);
  });
});
