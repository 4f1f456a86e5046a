// The local API as other programs meet it, through the real core: the official OpenAI and Anthropic
// client libraries call the server that the page's server control started, and the page's own request
// handler answers them, from a cloud connection (a fake provider in this process) or by forwarding to
// the fake llama-server of a local model.
import { createServer, type IncomingMessage, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import Anthropic from '@anthropic-ai/sdk';
import OpenAI from 'openai';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { accountState, resetAccountState } from '../../src/account/state';
import { resetModelChoices } from '../../src/chat/choices';
import { settingsFor } from '../../src/cloud/settings';
import { cloud } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { localApiStore, resetLocalApiStore } from '../../src/localApi/settings';
import { modelManager, resetModelManager } from '../../src/models/manager';
import { coreFolders } from './folders';
import { BatchBridge, placeEngineAndModel } from './real-core';

// The chat store hands answers to the screen once a frame; without a window a timer stands in.
globalThis.requestAnimationFrame ??= (run: FrameRequestCallback) => setTimeout(() => run(Date.now()), 16) as unknown as number;
globalThis.cancelAnimationFrame ??= (id: number) => clearTimeout(id as unknown as ReturnType<typeof setTimeout>);

const cli = process.env.VELMORAN_CLI;
const engine = process.env.VELMORAN_FAKE_ENGINE;
const engineLib = process.env.VELMORAN_FAKE_ENGINE_LIB;
const folders = coreFolders('velmoran-local-api-');

// The provider: an OpenAI-compatible server that streams "Hel", "lo" with some reasoning first, or a
// JSON text when structured output is asked for. Each request's body is kept.
const asked: any[] = [];
let closedEarly = 0;
function provider(): Server {
  return createServer((req: IncomingMessage, res) => {
    let text = '';
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      const body = JSON.parse(text || '{}');
      asked.push(body);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const chunk = (delta: unknown, finish: string | null = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      const last = body.messages?.at(-1)?.content;
      if (last === 'hang') {
        // Never ends: the client goes away first.
        res.write(chunk({ content: 'wait' }));
        res.on('close', () => closedEarly++);
        return;
      }
      if (body.response_format) {
        res.end(chunk({ content: '{"city":"Graz"}' }, 'stop') + 'data: [DONE]\n\n');
        return;
      }
      res.end(chunk({ reasoning_content: 'Hm.' }) + chunk({ content: 'Hel' }) + chunk({ content: 'lo' }, 'stop') + `data: ${JSON.stringify({ choices: [], usage: { prompt_tokens: 3, completion_tokens: 2 } })}\n\n` + 'data: [DONE]\n\n');
    });
  });
}

async function freePort(): Promise<number> {
  const s = createServer();
  await new Promise<void>((r) => s.listen(0, '127.0.0.1', r));
  const port = (s.address() as AddressInfo).port;
  await new Promise((r) => s.close(r));
  return port;
}

async function until(ready: () => boolean) {
  for (let i = 0; i < 2000 && !ready(); i++) await new Promise((r) => setTimeout(r, 10));
}

describe.runIf(cli && engine && engineLib)('the local API through the real core', () => {
  let core: BatchBridge;
  let fake: Server;
  let openai: OpenAI;
  let anthropic: Anthropic;
  let cloudModel = '';

  beforeAll(async () => {
    placeEngineAndModel(folders.data, engine as string, engineLib as string);
    fake = provider();
    await new Promise<void>((r) => fake.listen(0, '127.0.0.1', r));
    core = new BatchBridge(cli as string, folders.env());
    useBridge(core.bridge());
    const saved = await cloud.save({
      id: '',
      kind: 'custom',
      name: 'Fake provider',
      settings: settingsFor('custom', { baseUrl: `http://127.0.0.1:${(fake.address() as AddressInfo).port}/v1`, region: '', bedrockAuth: '', accessKeyId: '', projectId: '', models: 'fake-1' }),
    });
    cloudModel = `cloud/${saved.connection.id}/fake-1`;
    const store = localApiStore();
    await store.load();
    await until(() => accountState().view().tokenRead);
    // The account's sign-in, as the core announces it.
    core.fire('account-signed-in', { user: { id: 'u1', name: 'Ada', email: 'ada@example.test' }, plan: { id: 'free', name: 'Free', status: 'active' } });
    const port = await freePort();
    await store.update({ on: true, port });
    await store.settled();
    expect(store.view()).toMatchObject({ running: { port, cors: false }, error: null });
    await store.showKey(false);
    const key = store.view().key as string;
    openai = new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
    anthropic = new Anthropic({ apiKey: key, baseURL: `http://127.0.0.1:${port}`, maxRetries: 0 });
  }, 60_000);

  afterAll(async () => {
    await localApiStore().update({ on: false });
    await resetLocalApiStore();
    resetModelChoices();
    await resetModelManager();
    await resetAccountState();
    useBridge(null);
    expect(await core.close()).toBe(0);
    await new Promise((r) => fake.close(r));
  });

  it('lists the local and the cloud models', async () => {
    const list = await openai.models.list();
    expect(list.data.map((m) => m.id)).toEqual(['local/qwen', cloudModel]);
  });

  it('answers a cloud chat whole and streamed in the OpenAI format', async () => {
    const whole = await openai.chat.completions.create({ model: cloudModel, messages: [{ role: 'user', content: 'Hi' }] });
    expect(whole.choices[0].message.content).toBe('Hello');
    expect(whole.usage).toMatchObject({ prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 });
    const stream = await openai.chat.completions.create({ model: cloudModel, messages: [{ role: 'user', content: 'Hi' }], stream: true });
    let text = '';
    let finish: string | null = null;
    for await (const chunk of stream) {
      text += chunk.choices[0]?.delta?.content ?? '';
      finish = chunk.choices[0]?.finish_reason ?? finish;
    }
    expect([text, finish]).toEqual(['Hello', 'stop']);
  });

  it('answers a cloud chat whole and streamed in the Anthropic format', async () => {
    const whole = await anthropic.messages.create({ model: cloudModel, max_tokens: 100, messages: [{ role: 'user', content: 'Hi' }] });
    expect(whole.content).toEqual([
      { type: 'thinking', thinking: 'Hm.' },
      { type: 'text', text: 'Hello' },
    ]);
    const stream = anthropic.messages.stream({ model: cloudModel, max_tokens: 100, messages: [{ role: 'user', content: 'Hi' }] });
    const final = await stream.finalMessage();
    expect(final.content.map((b) => b.type)).toEqual(['thinking', 'text']);
    expect(final.content[1]).toMatchObject({ type: 'text', text: 'Hello' });
    expect(final.stop_reason).toBe('end_turn');
  });

  it('gives structured output from a cloud model, and refuses a schema request without a schema', async () => {
    const r = await openai.chat.completions.create({
      model: cloudModel,
      messages: [{ role: 'user', content: 'Where?' }],
      response_format: { type: 'json_schema', json_schema: { name: 'place', schema: { type: 'object', properties: { city: { type: 'string' } } } } },
    });
    expect(JSON.parse(r.choices[0].message.content as string)).toEqual({ city: 'Graz' });
    expect(asked.at(-1).response_format).toBeDefined();
    const refused = await openai.chat.completions
      .create({ model: cloudModel, messages: [{ role: 'user', content: 'x' }], response_format: { type: 'json_schema' } as never })
      .then(
        () => null,
        (e) => e,
      );
    expect(refused).toBeInstanceOf(OpenAI.BadRequestError);
    expect(refused.message).toContain('Structured output needs a JSON Schema');
  });

  it('refuses a local model that is not running while "Load models when asked" is off', async () => {
    await localApiStore().update({ jit: false });
    const refused = await openai.chat.completions.create({ model: 'local/qwen', messages: [{ role: 'user', content: 'Hi' }] }).then(
      () => null,
      (e) => e,
    );
    await localApiStore().update({ jit: true });
    expect(refused).toBeInstanceOf(OpenAI.ConflictError);
    expect(refused.message).toContain('isn\'t loaded. Load it in Velmoran, or turn on "Load models when asked" in Settings → Local API.');
  });

  it('loads a local model when asked and forwards its chats, streamed and whole, in both formats', async () => {
    const stream = await openai.chat.completions.create({ model: 'local/qwen', messages: [{ role: 'user', content: 'Hello' }], stream: true });
    let text = '';
    for await (const chunk of stream) text += chunk.choices[0]?.delta?.content ?? '';
    expect(text).toBe('Hi from the fake');
    expect(modelManager().model('qwen')?.state.kind).toBe('ready');
    // Whole, and in the Anthropic format, the model's own server answers as it is.
    const whole = await openai.chat.completions.create({ model: 'local/qwen', messages: [{ role: 'user', content: 'Hello' }] });
    expect(whole.choices[0].message.content).toBe('Hi from the fake');
    const message = await anthropic.messages.create({ model: 'local/qwen', max_tokens: 64, messages: [{ role: 'user', content: 'Hello' }] });
    expect(message.content).toEqual([{ type: 'text', text: 'Hi from the fake' }]);
    const final = await anthropic.messages.stream({ model: 'local/qwen', max_tokens: 64, messages: [{ role: 'user', content: 'Hello' }] }).finalMessage();
    expect(final.content).toEqual([{ type: 'text', text: 'Hi from the fake' }]);
  }, 30_000);

  it('aborting a streamed call closes the provider\'s connection', async () => {
    const before = closedEarly;
    const abort = new AbortController();
    const stream = await openai.chat.completions.create({ model: cloudModel, messages: [{ role: 'user', content: 'hang' }], stream: true }, { signal: abort.signal });
    const seen: string[] = [];
    try {
      for await (const chunk of stream) {
        seen.push(chunk.choices[0]?.delta?.content ?? '');
        abort.abort();
      }
    } catch {
      // the client may end its loop or throw its abort error
    }
    expect(seen).toEqual(['wait']);
    await until(() => closedEarly > before);
    expect(closedEarly).toBe(before + 1);
  });

  // An assistant call as a program sends it; the answer's JSON lines as they come, until `stop` says so.
  async function assistant(body: unknown, stop: (lines: any[]) => boolean = () => false) {
    const { running, key } = localApiStore().view();
    const abort = new AbortController();
    const res = await fetch(`http://127.0.0.1:${running?.port}/api/v1/assistant`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal: abort.signal,
    });
    const lines: any[] = [];
    if (!(res.headers.get('content-type') ?? '').includes('ndjson')) return { status: res.status, type: res.headers.get('content-type'), json: await res.json(), lines };
    const reader = (res.body as ReadableStream<Uint8Array>).getReader();
    const decoder = new TextDecoder();
    let held = '';
    try {
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        held += decoder.decode(value, { stream: true });
        const cut = held.lastIndexOf('\n');
        if (cut < 0) continue;
        for (const l of held.slice(0, cut).split('\n')) lines.push(JSON.parse(l));
        held = held.slice(cut + 1);
        if (stop(lines)) {
          abort.abort();
          break;
        }
      }
    } catch {
      // the abort ends the read
    }
    return { status: res.status, type: res.headers.get('content-type'), json: null, lines };
  }

  it('takes assistant calls: the status, a chat sent, followed, listed, opened and deleted', async () => {
    const status = await assistant({ call: 'status' });
    expect([status.status, status.type]).toEqual([200, 'application/x-ndjson']);
    expect(status.lines).toHaveLength(1);
    expect(status.lines[0]).toMatchObject({ models: [{ id: 'qwen', name: expect.any(String) }], cloud: [{ name: 'Fake provider', kind: 'custom' }] });
    expect(status.lines[0]).not.toHaveProperty('chatId');

    const chatId = 'assistant-chat-1';
    const sent = await assistant({ call: 'send', chatId, text: 'Hi', model: cloudModel });
    expect(sent.lines[0]).toMatchObject({ chatId, chatModel: cloudModel.slice('cloud/'.length).replace('/', ':'), chatReady: true });
    expect(sent.lines.at(-2).entry).toMatchObject({ status: 'done', text: 'Hello', thinking: 'Hm.', model: 'fake-1' });
    expect(sent.lines.at(-1)).toMatchObject({ chatId });

    expect((await assistant({ call: 'chats' })).lines).toEqual([{ chats: [{ id: chatId, title: 'Hi', updatedAt: expect.any(Number) }] }]);
    const opened = await assistant({ call: 'open', chatId });
    expect(opened.lines.at(-1)).toEqual({ messages: [{ role: 'user', text: 'Hi' }, { role: 'assistant', entry: expect.objectContaining({ text: 'Hello' }) }] });
    expect((await assistant({ call: 'delete', chatId })).lines).toEqual([{ chats: [] }]);
    // A decision for a chat that asks nothing is a plain failure, before any line.
    const decided = await assistant({ call: 'decide', chatId, answer: true });
    expect(decided.status).toBe(502);
    expect(decided.json).toMatchObject({ error: { code: null, message: "That chat isn't waiting for an answer." } });
  }, 30_000);

  it('stops an assistant answer when the caller goes away, closing the provider\'s stream', async () => {
    const before = closedEarly;
    const { lines } = await assistant({ call: 'send', chatId: 'assistant-chat-2', text: 'hang', model: cloudModel }, (l) => l.some((x) => x.entry?.text === 'wait'));
    expect(lines.some((x) => x.entry?.text === 'wait')).toBe(true);
    await until(() => closedEarly > before);
    expect(closedEarly).toBe(before + 1);
  }, 30_000);

  it('a new key refuses the old one at once', async () => {
    await localApiStore().showKey(true);
    const key = localApiStore().view().key as string;
    const old = await openai.models.list().then(
      () => null,
      (e) => e,
    );
    expect(old).toBeInstanceOf(OpenAI.AuthenticationError);
    const renewed = new OpenAI({ apiKey: key, baseURL: openai.baseURL, maxRetries: 0 });
    expect((await renewed.models.list()).data.length).toBe(2);
  });
});
