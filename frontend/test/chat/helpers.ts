// What the chat screens' tests share: a fake core that has a connection with one model and saves what
// the chat sends it, a chat started by typing, an answer piece as the server streams it, and the app
// with files dropped on its window.
import { act } from 'react';
import { FakeCore, type Handler } from '../fake-core';
import { mount, press, screen, settle, type } from '../user';

export const custom = {
  id: 'custom-1a2b3c4d',
  kind: 'custom',
  name: 'My server',
  settings: { baseUrl: 'http://127.0.0.1:8080/v1', region: '', bedrockAuth: '', accessKeyId: '', projectId: '', clientEmail: '', privateKeyId: '', models: [] },
  hasKey: false,
};
export const keyless = { ...custom, id: 'openai', kind: 'openai', name: 'OpenAI' };

export function chatCore(extra: Record<string, Handler> = {}) {
  const saved: any[] = [];
  const core = new FakeCore({
    conversations_list: () => [],
    conversation_messages: () => [],
    conversation_save_message: (a) => {
      saved.push(a);
      return null;
    },
    keychain_notice: () => null,
    cloud_connections: () => [keyless, custom],
    cloud_models: (a) => (a.id === custom.id ? [{ id: 'm1', name: 'Model one', context: 32000 }] : []),
    memory_enabled: () => false,
    memory_with_cloud: () => false,
    attachments_from_phone: (a) => a.files.map(readPageFile),
    ...extra,
  });
  return { core, saved };
}

export async function startChat(core: FakeCore, text: string) {
  await mount(core);
  const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
  await act(async () => box.focus());
  await settle();
  await act(async () => type(box, text));
  await press(box, 'Enter');
  await settle();
}

export const sse = (obj: unknown) => `data: ${JSON.stringify(obj)}\n\n`;

// A cloud answer that says `text` and then waits; its cancel lets it end as the core does, with null.
export function waitingAnswer(text: string): Record<string, Handler> {
  let release: () => void = () => {};
  return {
    cloud_chat: (a, c) => {
      c.send(a.onChunk, sse({ choices: [{ delta: { content: text } }] }));
      return new Promise((r) => (release = () => r(null)));
    },
    cloud_chat_cancel: () => {
      release();
      return null;
    },
  };
}

const tick = () => new Promise<void>((r) => setTimeout(r, 5));
// Waits for a condition that the page reaches on its own, polling; fails naming `what`.
export async function until(ready: () => boolean, what = 'the condition') {
  for (let i = 0; i < 400 && !ready(); i++) await tick();
  if (!ready()) throw new Error(`${what} never came`);
}

// `args` as text is sent as it is (arguments that are not JSON), anything else as its JSON.
export type Call = { id: string; name: string; args: unknown };
// One answer of the model: words, then the tools it calls.
export type Reply = { text?: string; calls?: Call[] };

// The answer's events as an OpenAI-style server streams them; `final` goes into the last chunk.
export function events({ text, calls = [] }: Reply, final: Record<string, unknown> = {}): string[] {
  const out: string[] = [];
  if (text) out.push(sse({ choices: [{ delta: { content: text } }] }));
  calls.forEach((c, index) =>
    out.push(sse({ choices: [{ delta: { tool_calls: [{ index, id: c.id, type: 'function', function: { name: c.name, arguments: typeof c.args === 'string' ? c.args : JSON.stringify(c.args) } }] } }] })),
  );
  out.push(sse({ choices: [{ delta: {}, finish_reason: calls.length ? 'tool_calls' : 'stop' }], ...final }));
  out.push('data: [DONE]\n\n');
  return out;
}

// A core with one connection and its model, which gives `replies` to the chat's requests in turn (the
// last one repeating), each ending with `final`'s members; `extra` answers the other commands.
export function modelCore(replies: Reply[], extra: Record<string, Handler> = {}, final: Record<string, unknown> = {}): FakeCore {
  let served = 0;
  return new FakeCore({
    conversation_messages: () => [],
    conversation_save_message: () => null,
    keychain_notice: () => null,
    cloud_connections: () => [custom],
    cloud_models: () => [{ id: 'm1', name: 'One' }],
    servers_list: () => [],
    memory_enabled: () => false,
    cloud_chat: (a, c) => {
      for (const piece of events(replies[Math.min(served++, replies.length - 1)], final)) c.send(a.onChunk, piece);
      return null;
    },
    cloud_chat_cancel: () => null,
    ...extra,
  });
}

// The app on a core whose "attachments-dropped" event the test sends, with the composer in use.
export async function dropTarget(core: FakeCore) {
  let drop: ((e: { payload: unknown }) => void) | null = null;
  const bridge = core.bridge();
  bridge.listen = async (event: string, handler: any) => {
    if (event === 'attachments-dropped') drop = handler;
    return async () => {
      if (drop === handler) drop = null;
    };
  };
  await mount(core, bridge);
  const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
  await act(async () => box.focus());
  await settle();
  return {
    box,
    drop: async (payload: unknown[]) => {
      await act(async () => drop?.({ payload }));
      await settle();
    },
  };
}
export const file = { size: 3, truncated: false, fileId: null, pages: null };

// The core's per-file step for files the page hands over, as far as these tests need it: pictures by
// their extension, everything else as text.
export function readPageFile(f: { name: string; data: string }) {
  const bytes = atob(f.data);
  const picture = /\.(png|jpe?g|gif|webp|bmp)$/i.exec(f.name);
  const size = bytes.length;
  if (picture) return { ...file, size, name: f.name, kind: 'image', text: null, image: `data:image/${picture[1].toLowerCase().replace('jpg', 'jpeg')};base64,${f.data}`, error: null };
  return { ...file, size, name: f.name, kind: 'text', text: bytes, image: null, error: null };
}
