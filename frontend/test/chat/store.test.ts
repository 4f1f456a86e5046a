// @vitest-environment happy-dom
// The chat-session store on a fake core, without a screen: turns in two conversations at once, each
// with its own model, the model a conversation answered with restored by its ids, and a model that is
// gone named instead of another being taken; and how often the answer being written goes to the screen.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readMeta, writeMeta, type Entry } from '../../src/chat/answer';
import { modelChoices, resetModelChoices } from '../../src/chat/choices';
import { chatSessions, goneText, kChooseFirst, resetChatSessions } from '../../src/chat/store';
import { chatTools, resetChatTools } from '../../src/chat/tools';
import type { StoredMessage } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { resetModelManager } from '../../src/models/manager';
import { modelLists } from '../../src/cloud/modelLists';
import { deferred, FakeCore, type Handler } from '../fake-core';
import { custom, sse } from './helpers';

const tick = () => new Promise<void>((r) => setTimeout(r, 20));
async function until(ready: () => boolean) {
  for (let i = 0; i < 200 && !ready(); i++) await tick();
  expect(ready()).toBe(true);
}

const user = (seq: number, text: string): StoredMessage => ({ seq, role: 'user', display: text, content: text, meta: writeMeta({}) });
const answer = (seq: number, text: string, meta: string): StoredMessage => ({ seq, role: 'assistant', display: text, content: text, meta });
const by = (model: string, connection = custom.id) => writeMeta({ model, connection });

// A core with one custom connection offering these models, these stored conversations, and chats that
// answer only when the test lets them (each by its model).
function core(models: { id: string; name: string }[], stored: Record<string, StoredMessage[]>, extra: Record<string, Handler> = {}) {
  const saved: { id: string; message: StoredMessage }[] = [];
  const waiting = new Map<string, { release: () => void; channel: string }>();
  const fake = new FakeCore({
    conversation_messages: (a) => stored[a.id] ?? [],
    conversation_save_message: (a) => {
      saved.push({ id: a.id, message: a.message });
      return null;
    },
    keychain_notice: () => null,
    cloud_connections: () => [custom],
    cloud_models: () => models,
    servers_list: () => [],
    memory_enabled: () => false,
    cloud_chat: (a, c) =>
      new Promise((resolve) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: `From ${a.model}` } }] }));
        waiting.set(a.requestId, { release: () => resolve(null), channel: a.onChunk });
      }),
    cloud_chat_cancel: (a) => {
      waiting.get(a.requestId)?.release();
      return null;
    },
    ...extra,
  });
  const finish = (requestId: string) => {
    const w = waiting.get(requestId);
    if (!w) throw new Error(`no chat ${requestId}`);
    fake.send(w.channel, sse({ choices: [{ delta: {}, finish_reason: 'stop' }] }));
    fake.send(w.channel, 'data: [DONE]\n\n');
    w.release();
  };
  useBridge(fake.bridge());
  return { fake, saved, finish };
}

beforeEach(() => {
  modelLists.reset();
  localStorage.clear();
});
afterEach(async () => {
  resetChatSessions();
  resetModelChoices();
  await resetModelManager();
  useBridge(null);
});

describe('chat sessions', () => {
  it('answers in two conversations at once, each with its own model, and stops one without the other', async () => {
    const { fake, saved, finish } = core(
      [
        { id: 'm1', name: 'One' },
        { id: 'm2', name: 'Two' },
      ],
      { a: [user(0, 'Hi'), answer(1, 'Hello', by('m1'))], b: [user(0, 'Yo'), answer(1, 'Hey', by('m2'))] },
    );
    const store = chatSessions();
    const a = store.open('a');
    const b = store.open('b');
    expect(store.open('a')).toBe(a);
    await until(() => store.view(a).choice?.key === `cloud:${custom.id}:m1` && store.view(b).choice?.key === `cloud:${custom.id}:m2`);

    expect(await store.send(a, { text: 'More', pictures: [], files: [] })).toBe(true);
    expect(await store.send(b, { text: 'Again', pictures: [], files: [] })).toBe(true);
    await until(() => fake.called('cloud_chat').length === 2);
    const [chatA, chatB] = fake.called('cloud_chat');
    expect([chatA.model, chatB.model]).toEqual(['m1', 'm2']);
    expect(store.view(a).phase).toBe('answering');
    // A second message while one is answering is not taken.
    expect(await store.send(a, { text: 'Twice', pictures: [], files: [] })).toBe(false);
    await until(() => store.view(a).live?.answer.text === 'From m1');

    await store.stop(a);
    await until(() => store.view(a).phase === 'stopped');
    expect(store.view(b).phase).toBe('answering');
    const stoppedA = store.view(a).messages.at(-1) as StoredMessage;
    expect([stoppedA.seq, stoppedA.display, readMeta(stoppedA.meta).stopped]).toEqual([3, 'From m1', true]);

    finish(chatB.requestId);
    await until(() => store.view(b).phase === 'ready');
    expect(saved.filter((s) => s.message.role === 'assistant').map((s) => [s.id, s.message.display, readMeta(s.message.meta).model])).toEqual([
      ['a', 'From m1', 'm1'],
      ['b', 'From m2', 'm2'],
    ]);

    // Regenerate writes the last answer again under its own number, with the conversation's model.
    store.regenerate(b);
    await until(() => fake.called('cloud_chat').length === 3);
    expect(fake.called('cloud_chat')[2].model).toBe('m2');
    expect(fake.called('cloud_chat')[2].body.messages).toEqual([
      { role: 'user', content: 'Yo' },
      { role: 'assistant', content: 'Hey' },
      { role: 'user', content: 'Again' },
    ]);
    finish(fake.called('cloud_chat')[2].requestId);
    await until(() => store.view(b).phase === 'ready');
    expect(store.view(b).messages.map((m) => m.seq)).toEqual([0, 1, 2, 3]);
  });

  // What a reopened conversation answers with, from the model its last answer names.
  const restoreCases: { name: string; stored: StoredMessage[]; models: { id: string; name: string }[]; choice: string | null; gone: string | null }[] = [
    {
      name: 'the model that answered, not the first one',
      stored: [user(0, 'Hi'), answer(1, 'Hello', by('m2'))],
      models: [
        { id: 'm1', name: 'One' },
        { id: 'm2', name: 'Two' },
      ],
      choice: 'm2',
      gone: null,
    },
    {
      name: 'by its id when two models share a name',
      stored: [user(0, 'Hi'), answer(1, 'Hello', by('m2'))],
      models: [
        { id: 'm1', name: 'Same' },
        { id: 'm2', name: 'Same' },
      ],
      choice: 'm2',
      gone: null,
    },
    {
      name: 'the last answer that names one, over an older model',
      stored: [user(0, 'Hi'), answer(1, 'Hello', by('m1')), user(2, 'And'), answer(3, 'So', by('m2')), user(4, 'Then')],
      models: [
        { id: 'm1', name: 'One' },
        { id: 'm2', name: 'Two' },
      ],
      choice: 'm2',
      gone: null,
    },
    {
      name: 'a model of the same id on another connection is not it',
      stored: [user(0, 'Hi'), answer(1, 'Hello', by('m1', 'openai'))],
      models: [{ id: 'm1', name: 'One' }],
      choice: null,
      gone: goneText({ connection: 'openai', model: 'm1' }),
    },
    {
      name: 'a model that is gone is named, and none is taken',
      stored: [user(0, 'Hi'), answer(1, 'Hello', by('m9'))],
      models: [{ id: 'm1', name: 'One' }],
      choice: null,
      gone: goneText({ connection: custom.id, model: 'm9' }),
    },
    {
      name: 'an older answer without a model: the first one',
      stored: [user(0, 'Hi'), answer(1, 'Hello', '')],
      models: [
        { id: 'm1', name: 'One' },
        { id: 'm2', name: 'Two' },
      ],
      choice: 'm1',
      gone: null,
    },
  ];
  it.each(restoreCases)('restores $name', async ({ stored, models, choice, gone }) => {
    core(models, { c: stored });
    const store = chatSessions();
    const c = store.open('c');
    // A conversation whose answers name no model reads the list only when the user reaches for one.
    await until(() => !store.view(c).loading);
    if (store.view(c).wanted === null) store.reachForModel(c);
    await until(() => !modelChoices().view().idle && !modelChoices().view().loading);
    await tick();
    expect(store.view(c).choice?.key ?? null).toBe(choice === null ? null : `cloud:${custom.id}:${choice}`);
    expect(store.view(c).gone).toBe(gone);
  });

  it('regenerates with a gone model only after another is chosen, and says which one is gone', async () => {
    const { fake, finish } = core([{ id: 'm1', name: 'One' }], { c: [user(0, 'Hi'), answer(1, 'Hello', by('m9'))] });
    const store = chatSessions();
    const c = store.open('c');
    await until(() => store.view(c).gone !== null);
    store.regenerate(c);
    await tick();
    expect(fake.called('cloud_chat')).toEqual([]);
    expect(store.view(c).notes).toEqual([goneText({ connection: custom.id, model: 'm9' })]);
    expect(store.view(c).picking).toBe(true);
    expect(store.view(c).messages).toHaveLength(2);

    store.choose(c, modelChoices().view().options[0]);
    expect(store.view(c).notes).toEqual([]);
    store.regenerate(c);
    await until(() => fake.called('cloud_chat').length === 1);
    expect(fake.called('cloud_chat')[0].model).toBe('m1');
    finish(fake.called('cloud_chat')[0].requestId);
    await until(() => store.view(c).phase === 'ready');
    expect(readMeta((store.view(c).messages.at(-1) as StoredMessage).meta).model).toBe('m1');
  });

  it('starts a new chat on the last model used, also after the page loads again', async () => {
    const { fake, finish } = core(
      [
        { id: 'm1', name: 'One' },
        { id: 'm2', name: 'Two' },
      ],
      {},
    );
    let store = chatSessions();
    const first = store.open(null);
    store.reachForModel(first);
    await until(() => store.view(first).choice?.key === `cloud:${custom.id}:m1`);
    store.choose(first, modelChoices().find({ connection: custom.id, model: 'm2' }) ?? null);
    await store.send(first, { text: 'Hi', pictures: [], files: [] });
    await until(() => fake.called('cloud_chat').length === 1);
    finish(fake.called('cloud_chat')[0].requestId);
    await until(() => store.view(first).phase === 'ready');

    const second = store.open(null);
    expect(second).not.toBe(first);
    await until(() => store.view(second).choice !== null);
    expect(store.view(second).choice?.key).toBe(`cloud:${custom.id}:m2`);

    // A new page (after a reload) remembers it too.
    resetChatSessions();
    resetModelChoices();
    store = chatSessions();
    const third = store.open(null);
    store.reachForModel(third);
    await until(() => store.view(third).choice !== null);
    expect(store.view(third).choice?.key).toBe(`cloud:${custom.id}:m2`);
  });

  // What surrounds the answer (the conversation, the picker, the composer) is drawn from the outline,
  // which must not change while only the answer grows, and must once anything else does.
  it('keeps its outline while the answer grows, and changes it for everything else', async () => {
    const { fake, finish } = core([{ id: 'm1', name: 'One' }], { a: [user(0, 'Hi'), answer(1, 'Hello', by('m1'))] });
    const store = chatSessions();
    const a = store.open('a');
    await until(() => store.view(a).choice !== null);
    await store.send(a, { text: 'More', pictures: [], files: [] });
    await until(() => store.view(a).live?.answer.text === 'From m1');
    const outline = store.outline(a);
    expect([outline.phase, outline.live?.seq, outline.messages.length]).toEqual(['answering', 3, 3]);
    const chat = fake.called('cloud_chat')[0];
    for (const piece of [' and', ' more']) fake.send(chat.onChunk, sse({ choices: [{ delta: { content: piece } }] }));
    await until(() => store.view(a).live?.answer.text === 'From m1 and more');
    expect(store.outline(a)).toBe(outline);

    finish(chat.requestId);
    await until(() => store.view(a).phase === 'ready');
    const after = store.outline(a);
    expect(after).toBe(store.view(a));
    expect([after.live, after.messages.at(-1)?.display]).toEqual([null, 'From m1 and more']);
  });

  it('asks for a model before sending without one, and saves nothing', async () => {
    const { fake, saved } = core([], {});
    const store = chatSessions();
    const s = store.open(null);
    expect(await store.send(s, { text: 'Hi', pictures: [], files: [] })).toBe(false);
    expect(store.view(s).notes).toEqual([kChooseFirst]);
    expect(store.view(s).picking).toBe(true);
    expect(saved).toEqual([]);
    expect(fake.called('cloud_chat')).toEqual([]);
  });
});

describe('sending a message', () => {
  const memory = { id: 7, text: 'Prefers metric units', origin: 'user', conversationId: null, pinned: false, createdAt: 1, updatedAt: 1, lastUsedAt: null };

  // The turn waits for both the save and the memories; neither waits for the other.
  it('reads the memories while the message is saved, and sends nothing when the save fails', async () => {
    for (const outcome of ['saved', 'refused'] as const) {
      const save = deferred<null>();
      const { fake } = core([{ id: 'm1', name: 'One' }], {}, {
        conversation_save_message: () => save.promise,
        memory_enabled: () => true,
        memory_with_cloud: () => true,
        memory_search: () => [7],
        memory_list: () => [memory],
        memory_mark_used: () => null,
      });
      const store = chatSessions();
      const s = store.open(null);
      store.reachForModel(s);
      await until(() => store.view(s).choice !== null);
      const sent = store.send(s, { text: 'How far is it?', pictures: [], files: [] });
      await until(() => fake.called('memory_list').length === 1);
      expect(fake.called('cloud_chat')).toEqual([]);
      if (outcome === 'saved') {
        save.resolve(null);
        expect(await sent).toBe(true);
        await until(() => fake.called('cloud_chat').length === 1);
        expect(fake.called('cloud_chat')[0].body.messages[0]).toEqual({
          role: 'system',
          content: 'What you remember about the user:\n- Prefers metric units',
        });
      } else {
        save.reject('The message could not be saved.');
        expect(await sent).toBe(false);
        await tick();
        expect(fake.called('cloud_chat')).toEqual([]);
        expect(fake.called('memory_mark_used')).toEqual([]);
        expect(store.view(s).notes).toEqual(['The message could not be saved.']);
        expect(store.view(s).phase).toBe('ready');
      }
      resetChatSessions();
      resetModelChoices();
    }
  });
});

describe('showing a sent message', () => {
  // The page draws the saved message and the answer's start while the model works, not before it is
  // asked; a request that still waits (here for the memories) holds the message back no longer than
  // the next frame. Either way the send is taken only once the message shows.
  it('shows it once the request is out, or at the next frame while the request waits', async () => {
    for (const memoriesWait of [false, true]) {
      const search = deferred<number[]>();
      const { fake } = core([{ id: 'm1', name: 'One' }], {}, {
        memory_enabled: () => memoriesWait,
        memory_with_cloud: () => true,
        memory_search: () => search.promise,
        memory_list: () => [],
      });
      const store = chatSessions();
      const s = store.open(null);
      store.reachForModel(s);
      await until(() => store.view(s).choice !== null);
      const listed: string[] = [];
      store.onSaved((id) => listed.push(id));
      let askedWhenShown: boolean | null = null;
      store.subscribe(() => {
        if (askedWhenShown === null && store.view(s).messages.length === 1) askedWhenShown = fake.called('cloud_chat').length === 1;
      });
      expect(await store.send(s, { text: 'How far is it?', pictures: [], files: [] })).toBe(true);
      const shown = store.view(s);
      expect(shown.messages.map((m) => m.display)).toEqual(['How far is it?']);
      expect([shown.phase, shown.live?.seq, shown.id]).toEqual(['answering', 1, listed[0]]);
      expect(askedWhenShown).toBe(!memoriesWait);
      search.resolve([]);
      await until(() => fake.called('cloud_chat').length === 1);
      expect(fake.called('cloud_chat')[0].body.messages).toEqual([{ role: 'user', content: 'How far is it?' }]);
      resetChatSessions();
      resetModelChoices();
    }
  });

  it('refuses a send while a regenerated answer is about to be asked for', async () => {
    const { fake, finish } = core([{ id: 'm1', name: 'One' }], { c: [user(0, 'Hi'), answer(1, 'Hello', by('m1'))] });
    const store = chatSessions();
    const c = store.open('c');
    await until(() => store.view(c).choice !== null);
    store.regenerate(c);
    expect(await store.send(c, { text: 'And more?', pictures: [], files: [] })).toBe(false);
    await until(() => fake.called('cloud_chat').length === 1);
    finish(fake.called('cloud_chat')[0].requestId);
    await until(() => store.view(c).phase === 'ready');
    expect(fake.called('cloud_chat')).toHaveLength(1);
    expect(store.view(c).messages.map((m) => m.display)).toEqual(['Hi', 'From m1']);
  });
});

describe('a conversation whose answer was cut off', () => {
  it('opens with that answer stopped and saved, so Regenerate can write it', async () => {
    const { fake, saved, finish } = core([{ id: 'm1', name: 'One' }], { c: [user(0, 'Hi'), answer(1, 'Hello', by('m1')), user(2, 'And then?')] });
    const store = chatSessions();
    const c = store.open('c');
    await until(() => saved.length === 1);
    expect(saved[0].id).toBe('c');
    expect(saved[0].message).toMatchObject({ seq: 3, role: 'assistant', display: '' });
    expect(readMeta(saved[0].message.meta)).toMatchObject({ stopped: true, model: 'm1', connection: custom.id });
    expect(store.view(c).messages.map((m) => m.seq)).toEqual([0, 1, 2, 3]);
    await until(() => store.view(c).choice !== null);
    store.regenerate(c);
    await until(() => fake.called('cloud_chat').length === 1);
    expect(fake.called('cloud_chat')[0].body.messages.at(-1)).toEqual({ role: 'user', content: 'And then?' });
    finish(fake.called('cloud_chat')[0].requestId);
    await until(() => store.view(c).phase === 'ready');
    expect(saved.at(-1)?.message).toMatchObject({ seq: 3, display: 'From m1' });
  });
});

describe('the answer being written, as drawn', () => {
  afterEach(() => {
    resetChatTools();
    vi.useRealTimers();
  });

  it('draws a tool step at most once a step frame, and the words that follow at the next frame', async () => {
    const after = async (ready: () => boolean) => {
      for (let i = 0; i < 500 && !ready(); i++) await vi.advanceTimersByTimeAsync(1);
      expect(ready()).toBe(true);
    };
    let release = () => {};
    chatTools().register(() => ({
      name: 'step_tool',
      description: 'Takes a step.',
      parameters: { type: 'object', properties: {} },
      describe: () => ({ kind: 'run' }),
      run: async (_args, context) => {
        context.step('Took a step');
        await new Promise<void>((r) => (release = r));
        return { text: 'done' };
      },
    }));
    let asked = 0;
    const { fake } = core([{ id: 'm1', name: 'One' }], { a: [user(0, 'Hi'), answer(1, 'Hello', by('m1'))] }, {
      cloud_chat: (a, c) => {
        if (asked++ > 0) {
          c.send(a.onChunk, sse({ choices: [{ delta: { content: 'Words' } }] }));
          return new Promise(() => {});
        }
        c.send(a.onChunk, sse({ choices: [{ delta: { tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'step_tool', arguments: '{}' } }] } }] }));
        c.send(a.onChunk, sse({ choices: [{ delta: {}, finish_reason: 'tool_calls' }] }));
        c.send(a.onChunk, 'data: [DONE]\n\n');
        return null;
      },
    });
    const store = chatSessions();
    const a = store.open('a');
    await until(() => store.view(a).choice !== null);
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame', 'performance'] });
    // Each live entry the screen is handed, with the time it was handed over.
    const draws: { at: number; entry: Entry }[] = [];
    store.subscribe(() => {
      const entry = store.view(a).live?.entry;
      if (entry && entry !== draws.at(-1)?.entry) draws.push({ at: performance.now(), entry });
    });
    await store.send(a, { text: 'Go', pictures: [], files: [] });
    await after(() => draws.some((d) => d.entry.steps.length === 1));
    const stepAt = draws.findIndex((d) => d.entry.steps.length === 1);
    expect(stepAt).toBeGreaterThan(0);
    expect(draws[stepAt].at - draws[stepAt - 1].at).toBeGreaterThanOrEqual(33);

    // The next request starts (no words yet: that waits its step frame) and its words come at once.
    const madeAt = performance.now();
    release();
    await after(() => fake.called('cloud_chat').length === 2);
    await after(() => draws.at(-1)?.entry.text === 'Words');
    expect(performance.now() - madeAt).toBeLessThanOrEqual(17);
    expect(draws.at(-1)?.entry.steps).toEqual(['Took a step']);
  });
});
