// @vitest-environment happy-dom
// Assistant calls through the local API's handler on a fake core with a scripted chat engine: the body
// rules, each call's refusals and lines, the answer followed while it is written, the pending
// question answered from outside, attachments, the files that answers made, and cancelling.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { kAttachLimit, kChatGone, kLoadFirst, kNothingAsked, kNotAvailable, kNotInstalled, kNotRunning, kStillAnswering } from '../../src/assistant/run';
import { storedAnswer, storedUser, emptyAnswer } from '../../src/chat/answer';
import { resetPermissions } from '../../src/chat/permissions';
import { chatSessions } from '../../src/chat/store';
import { chatTools, resetChatTools, type ChatTool } from '../../src/chat/tools';
import { useBridge } from '../../src/core/ipc';
import { localApiStore } from '../../src/localApi/settings';
import { kOneAtATime, modelManager } from '../../src/models/manager';
import type { Handler } from '../fake-core';
import { connection, server, until } from '../localApi/api-core';
import { useScreen } from '../user';
import { readPageFile } from '../chat/helpers';
import { assistantCore, head, ndjson } from './assistant-core';

useScreen();

beforeEach(() => {
  resetPermissions();
  resetChatTools();
});
afterEach(() => {
  vi.useRealTimers();
});

async function start(extra: Record<string, Handler> = {}) {
  const api = assistantCore(extra);
  useBridge(api.core.bridge());
  await localApiStore().load();
  return api;
}

const kNotUnderstood = 'The request was not understood: see /docs/local-api.';
const firstError = (status: number, message: string, code: string | null) => [{ first: { error: { status, message, code } } }, 'end'];
const chat = 'chat-0001';

describe('the body', () => {
  const refused: [string, unknown][] = [
    ['a body that is not an object counts as empty', ['status']],
    ['no call', {}],
    ['a call of no known kind', { call: 'dance' }],
    ['a chat id of 3 characters', { call: 'send', chatId: 'abc', text: 'Hi' }],
    ['a chat id of 65 characters', { call: 'open', chatId: 'a'.repeat(65) }],
    ['a chat id with a dot', { call: 'delete', chatId: 'chat.0001' }],
    ['a chat id that is a number', { call: 'open', chatId: 12345678 }],
    ['a send without text', { call: 'send', chatId: chat }],
    ['a send whose text is only white space', { call: 'send', chatId: chat, text: ' \n\t' }],
    ['a select without a model', { call: 'select' }],
    ['a load whose model id is no text', { call: 'load', modelId: 7 }],
    ['a decide answered yes', { call: 'decide', chatId: chat, answer: 'yes' }],
    ['a decide without an answer', { call: 'decide', chatId: chat }],
    ['an answer whose answers are no list', { call: 'answer', chatId: chat, answers: { chosen: ['A'] } }],
  ];
  it.each(refused)('refuses %s', async (_name, body) => {
    const api = await start();
    expect(await api.request('assistant', body)).toEqual(firstError(400, kNotUnderstood, 'BAD_REQUEST'));
  });

  it('cuts a message to its first 100,000 characters, and never inside a character', async () => {
    const api = await start();
    const done = api.request('assistant', { call: 'send', chatId: chat, text: `${'a'.repeat(99_999)}😀tail` });
    await until(() => api.writing.length === 1);
    api.writing[0].reply({ text: 'Ok.' });
    await done;
    const sent = api.writing[0].body.messages.at(-1).content;
    expect([sent.length, sent.endsWith('a😀')]).toEqual([100_001, true]);
  });
});

describe('status and the chat list', () => {
  it('answers a status without a chat as one line, without the chat members', async () => {
    const api = await start({ servers_list: () => [server('qwen')] });
    const items = await api.request('assistant', { call: 'status' });
    expect(items[0]).toEqual(head);
    expect(ndjson(items)).toEqual([
      {
        models: [
          { id: 'qwen', name: 'Qwen 2.5 7B', sizeGB: 4.7, tokPerSec: 54 },
          { id: 'tiny', name: 'tiny', sizeGB: 0.1, tokPerSec: null, cannot: 'It is a test model (under 0.1 billion parameters), too small to hold a conversation.' },
        ],
        loaded: 'qwen',
        loading: null,
        cloud: [
          {
            name: 'My router',
            kind: 'custom',
            models: [
              { id: 'router-1a2b3c4d:gpt-4o', name: 'GPT-4o' },
              { id: 'router-1a2b3c4d:meta/llama-3/70b', name: 'Llama 3 70B' },
            ],
          },
        ],
        selected: null,
        running: [{ id: 'qwen', answering: false }],
      },
    ]);
  });

  it('names the chat, its model and whether it can answer when the call names one', async () => {
    const api = await start();
    const [status] = ndjson(await api.request('assistant', { call: 'status', chatId: chat }));
    expect(status).toMatchObject({ chatId: chat, chatModel: 'router-1a2b3c4d:gpt-4o', chatReady: true });
  });

  it('lists the saved chats, and deletes one', async () => {
    const api = await start();
    api.conversations.set('chat-a0000001', { id: 'chat-a0000001', title: 'Trip', updatedAt: 5, messages: [] });
    api.conversations.set('chat-b0000002', { id: 'chat-b0000002', title: 'Taxes', updatedAt: 6, messages: [] });
    expect(ndjson(await api.request('assistant', { call: 'chats' }))).toEqual([
      {
        chats: [
          { id: 'chat-a0000001', title: 'Trip', updatedAt: 5 },
          { id: 'chat-b0000002', title: 'Taxes', updatedAt: 6 },
        ],
      },
    ]);
    // The chat is on screen: the screen keeps a session, now a new chat, not the deleted one's state.
    const shown = chatSessions().open('chat-a0000001');
    await chatSessions().loaded(shown);
    expect(ndjson(await api.request('assistant', { call: 'delete', chatId: 'chat-a0000001' }))).toEqual([{ chats: [{ id: 'chat-b0000002', title: 'Taxes', updatedAt: 6 }] }]);
    expect(chatSessions().view(shown)).toMatchObject({ id: null, messages: [] });
    expect(chatSessions().open('chat-a0000001')).not.toBe(shown);
  });
});

describe('plain failures before any line', () => {
  const cases: [string, unknown, number, string, string | null][] = [
    ['a model that is not there', { call: 'select', model: 'router-1a2b3c4d:gpt-5' }, 502, kNotAvailable, null],
    ['a local model that is not running', { call: 'select', model: 'local:qwen' }, 502, kNotAvailable, null],
    ['loading a model not on this computer', { call: 'load', modelId: 'llama' }, 502, kNotInstalled, null],
    ['ejecting a model that is not running', { call: 'eject', modelId: 'qwen' }, 502, kNotRunning, null],
    ['opening a chat that is gone', { call: 'open', chatId: chat }, 502, kChatGone, null],
    ['a decision for a chat that asks nothing', { call: 'decide', chatId: chat, answer: true }, 502, kNothingAsked, null],
    ['answers for a chat that asks nothing', { call: 'answer', chatId: chat }, 502, kNothingAsked, null],
    ['a cloud model the app does not have', { call: 'send', chatId: chat, text: 'Hi', model: 'cloud/router-1a2b3c4d/gpt-5' }, 404, 'No model cloud/router-1a2b3c4d/gpt-5: see GET /v1/models.', 'MODEL_NOT_FOUND'],
  ];
  it.each(cases)('%s', async (_name, body, status, message, code) => {
    const api = await start();
    expect(await api.request('assistant', body)).toEqual(firstError(status, message, code));
  });

  it('refuses a load while a chat answers with that model, with the one-at-a-time code', async () => {
    const api = await start();
    await modelManager().load();
    modelManager().beginAnswer('qwen');
    expect(await api.request('assistant', { call: 'load', modelId: 'qwen' })).toEqual(firstError(409, kOneAtATime, 'ONE_AT_A_TIME'));
    modelManager().endAnswer('qwen');
  });
});

describe('loading, selecting and ejecting', () => {
  it('loads a model with its progress, each text once, then the status with the chat on that model', async () => {
    let release: (v: unknown) => void = () => {};
    let installed: (v: unknown) => void = () => {};
    const api = await start({ runtime_ensure: () => new Promise((r) => (installed = r)), server_start: () => new Promise((r) => (release = r)) });
    const done = api.request('assistant', { call: 'load', modelId: 'qwen', chatId: chat }, 'load-1');
    await until(() => api.core.called('runtime_ensure').length === 1);
    for (const receivedBytes of [10, 20]) api.core.event('runtime-progress', { backend: 'cuda-12', phase: 'downloading', receivedBytes, totalBytes: 100, error: null });
    installed(null);
    await until(() => api.core.called('server_start').length === 1);
    for (const loaded of [0, 0, 2_341_537_120, 2_341_537_120])
      api.core.event('server-progress', { role: 'chat-qwen', modelId: 'qwen', loadedBytes: loaded, totalBytes: 4_683_074_240 });
    api.servers.push(server('qwen'));
    release(server('qwen'));
    const lines = ndjson(await done);
    expect(lines.slice(0, -1)).toEqual([
      { progress: 'Loading Qwen 2.5 7B… 0%' },
      { progress: 'Getting the engine ready (first time only)…' },
      { progress: 'Loading Qwen 2.5 7B… 0%' },
      { progress: 'Loading Qwen 2.5 7B… 50%' },
    ]);
    expect(lines.at(-1)).toMatchObject({ loaded: 'qwen', running: [{ id: 'qwen', answering: false }], chatId: chat, chatModel: 'local:qwen', chatReady: true });
  });

  it('selects a cloud model for the app and a chat, and ejects the engine\'s model', async () => {
    const api = await start({ servers_list: () => [...api.servers] });
    api.servers.push(server('qwen'));
    const [status] = ndjson(await api.request('assistant', { call: 'select', model: 'router-1a2b3c4d:meta/llama-3/70b', chatId: chat }));
    expect(status).toMatchObject({ selected: 'router-1a2b3c4d:meta/llama-3/70b', chatModel: 'router-1a2b3c4d:meta/llama-3/70b' });
    api.core.handlers.server_stop = () => {
      api.servers.splice(0);
      return null;
    };
    const [after] = ndjson(await api.request('assistant', { call: 'eject' }));
    expect(after).toMatchObject({ loaded: null, running: [] });
    expect(api.core.called('server_stop').map((a) => a.role)).toEqual(['chat-qwen']);
  });
});

describe('send', () => {
  it('sends the status, the answer as it is written, the stored entry and the status, never a line twice in a row', async () => {
    const api = await start();
    const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Hello' }, 's1');
    await until(() => api.writing.length === 1);
    // The entry as it begins goes out at once; a piece sent before it has would fold into it.
    await until(() => ndjson(api.journal('s1')).some((l) => l.entry?.text === ''));
    api.writing[0].piece('Hel');
    // The answer is followed while it is written.
    await until(() => ndjson(api.journal('s1')).some((l) => l.entry?.text === 'Hel'));
    api.writing[0].reply({ text: 'lo' });
    const items = await done;
    const lines = ndjson(items);
    expect(items[0]).toEqual(head);
    expect(lines[0]).toMatchObject({ chatId: chat, chatReady: true });
    expect(lines.at(-2)).toEqual({
      entry: expect.objectContaining({ status: 'done', text: 'Hello', model: 'gpt-4o', error: null, ask: null, pictures: [], videos: [], files: [] }),
    });
    expect(lines.at(-1)).toMatchObject({ chatId: chat });
    const texts = lines.map((l) => JSON.stringify(l));
    expect(texts.filter((t, i) => i > 0 && t === texts[i - 1])).toEqual([]);
    expect(lines.filter((l) => l.entry).map((l) => l.entry.text)).toEqual(['', 'Hel', 'Hello']);
    // The chat is the app's: saved under the caller's id, with the message and its answer.
    expect(api.conversations.get(chat)?.messages.map((m) => [m.role, m.display])).toEqual([
      ['user', 'Hello'],
      ['assistant', 'Hello'],
    ]);
  });

  it('keeps a chat that is not saved yet temporary with save false', async () => {
    const api = await start();
    const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Off the record', save: false });
    await until(() => api.writing.length === 1);
    api.writing[0].reply({ text: 'Sure.' });
    expect(ndjson(await done).at(-2)).toMatchObject({ entry: { text: 'Sure.' } });
    expect(api.core.called('conversation_save_message')).toEqual([]);
  });

  it('turns on the chat\'s thinking with think exactly true', async () => {
    const api = await start({ cloud_connections: () => [{ ...connection, id: 'openai', kind: 'openai', name: 'OpenAI', hasKey: true }] });
    for (const think of [true, 'yes']) {
      const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Why?', think, web: true });
      await until(() => api.writing.length === (think === true ? 1 : 2));
      api.writing.at(-1)?.reply({ text: 'Because.' });
      await done;
    }
    expect(api.writing.map((w) => w.body.reasoning_effort ?? null)).toEqual(['medium', null]);
  });

  it('fails after the status when no model can answer', async () => {
    const api = await start({ cloud_models: () => [] });
    const lines = ndjson(await api.request('assistant', { call: 'send', chatId: chat, text: 'Hi' }));
    expect(lines.map((l) => l.error ?? 'status')).toEqual(['status', kLoadFirst]);
  });

  it('refuses a second message while the chat answers, and a delete of it', async () => {
    const api = await start();
    const first = api.request('assistant', { call: 'send', chatId: chat, text: 'One' }, 's1');
    await until(() => api.writing.length === 1);
    expect(ndjson(await api.request('assistant', { call: 'send', chatId: chat, text: 'Two' })).at(-1)).toEqual({ error: kStillAnswering });
    expect(await api.request('assistant', { call: 'delete', chatId: chat })).toEqual(firstError(502, kStillAnswering, null));
    api.writing[0].reply({ text: 'Done.' });
    await first;
  });

  it('stops the answer when the request is cancelled, and still ends the request', async () => {
    const api = await start();
    const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Go on' }, 's1');
    await until(() => api.writing.length === 1);
    api.writing[0].piece('Once upon');
    api.core.event('local-api-cancel', 's1');
    const items = await done;
    expect(api.writing[0].cancelled).toBe(true);
    expect(ndjson(items).filter((l) => l.entry).at(-1).entry).toMatchObject({ status: 'stopped', text: 'Once upon' });
    expect(items.at(-1)).toBe('end');
  });

  const attachments: [string, unknown[], Record<string, Handler>, string][] = [
    ['eleven files', Array.from({ length: 11 }, (_, i) => ({ name: `f${i}.txt`, data: 'aGk=' })), {}, kAttachLimit],
    // 13,981,016 characters of base64 count as 10,485,762 bytes: over, though nothing is decoded.
    ['more than 10 MB in all', [{ name: 'a.bin', data: 'A'.repeat(6_990_508) }, { name: 'b.bin', data: 'A'.repeat(6_990_508) }], {}, kAttachLimit],
    [
      'a file the core could not read',
      [{ name: 'notes.txt', data: 'aGk=' }],
      { attachments_from_phone: ({ files }) => files.map((f: { name: string }) => ({ name: f.name, kind: 'text', size: 0, text: null, image: null, truncated: false, error: 'The file is damaged.', fileId: null, pages: null })) },
      'notes.txt: The file is damaged.',
    ],
    ['a refusal of the whole list', [{ name: 'notes.txt', data: 'aGk=' }], { attachments_from_phone: () => Promise.reject('Files from the phone could not be kept.') }, 'Files from the phone could not be kept.'],
  ];
  it.each(attachments)('fails %s after the status, and sends no message', async (_name, list, extra, sentence) => {
    const api = await start(extra);
    const lines = ndjson(await api.request('assistant', { call: 'send', chatId: chat, text: 'See attached', attachments: list }));
    expect(lines.map((l) => l.error ?? 'status')).toEqual(['status', sentence]);
    expect(api.writing).toEqual([]);
  });

  it('refuses a picture for a model that can\'t see, as the composer does, naming the file', async () => {
    const api = await start({ servers_list: () => [server('qwen')], attachments_from_phone: ({ files }) => files.map(readPageFile) });
    const body = { call: 'send', chatId: chat, text: 'What is this?', model: 'local/qwen', attachments: [{ name: 'cat.png', data: 'iVBORw0KGgo=' }] };
    const lines = ndjson(await api.request('assistant', body));
    expect(lines.map((l) => l.error ?? l.chatModel)).toEqual(['local:qwen', "cat.png: This model can't read pictures."]);
    expect(api.core.called('local_chat')).toEqual([]);
  });

  it('attaches up to ten files as the chat attaches them, keeping only named files with data', async () => {
    const api = await start({
      attachments_from_phone: ({ files }) => files.map((f: { name: string; data: string }) => ({ name: f.name, kind: 'text', size: 2, text: atob(f.data), image: null, truncated: false, error: null, fileId: null, pages: null })),
    });
    const list = [{ name: 'a.txt', data: 'aGk=' }, { name: ' ', data: 'aGk=' }, { name: 'b.txt', data: '' }, { name: 'c.txt' }, 'd.txt', ...Array.from({ length: 9 }, (_, i) => ({ name: `n${i}.txt`, data: 'b2s=' }))];
    const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Read these', attachments: list });
    await until(() => api.writing.length === 1);
    api.writing[0].reply({ text: 'Read.' });
    await done;
    expect(api.core.called('attachments_from_phone')[0].files.map((f: { name: string }) => f.name)).toEqual(['a.txt', ...Array.from({ length: 9 }, (_, i) => `n${i}.txt`)]);
    expect(api.writing[0].body.messages.at(-1).content).toContain('File a.txt:\n\nhi');
  });
});

// A tool that asks before it runs, or one that runs at once and shows what it made.
function tool(over: Partial<ChatTool>) {
  const seen = { runs: 0 };
  chatTools().register(() => ({
    name: 'look',
    description: 'Looks.',
    parameters: { type: 'object', properties: {} },
    describe: () => ({ kind: 'ask', question: 'Look it up?', declined: 'The user said no.' }),
    run: async () => {
      seen.runs++;
      return { text: 'found' };
    },
    ...over,
  }));
  return seen;
}

describe('the pending question', () => {
  it('takes a decision from another call, which answers only {"ok": true}', async () => {
    const api = await start();
    const seen = tool({});
    const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Find it' }, 's1');
    await until(() => api.writing.length === 1);
    api.writing[0].reply({ calls: [{ id: 'c1', name: 'look', args: {} }] });
    await until(() => ndjson(api.journal('s1')).some((l) => l.entry?.ask === 'Look it up?'));
    expect(seen.runs).toBe(0);
    expect(await api.request('assistant', { call: 'decide', chatId: chat, answer: true })).toEqual([{ first: { json: { ok: true } } }, 'end']);
    await until(() => api.writing.length === 2);
    api.writing[1].reply({ text: 'It was found.' });
    expect(ndjson(await done).at(-2).entry).toMatchObject({ status: 'done', text: 'It was found.', ask: null });
    expect(seen.runs).toBe(1);
  });

  it('passes the chosen answers to the questions, at most ten options each', async () => {
    const api = await start();
    let got: unknown = null;
    tool({
      describe: () => ({ kind: 'questions', intro: 'Pick.', questions: [{ question: 'Which?', options: ['A', 'B'], multiple: true }] }),
      run: async (_args, context) => {
        got = context.answers;
        return { text: 'ok' };
      },
    });
    const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Ask me' }, 's1');
    await until(() => api.writing.length === 1);
    api.writing[0].reply({ calls: [{ id: 'c1', name: 'look', args: {} }] });
    await until(() => ndjson(api.journal('s1')).some((l) => l.entry?.questionsIntro === 'Pick.'));
    const chosen = ['A', 'B', 3, 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K'];
    expect(await api.request('assistant', { call: 'answer', chatId: chat, answers: [{ chosen }, 'x'] })).toEqual([{ first: { json: { ok: true } } }, 'end']);
    await until(() => api.writing.length === 2);
    api.writing[1].reply({ text: 'Thanks.' });
    await done;
    expect(got).toEqual([{ chosen: ['A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J'] }, { chosen: [] }]);
  });
});

describe('files that answers made', () => {
  const doc = 'ab'.repeat(12);
  const bytes = (n: number, fill = 1) => new Uint8Array(n).fill(fill).buffer;
  const fileCore = () => ({
    image_file: ({ id }: { id: string }) => bytes(3, id === 'p1' ? 7 : 8),
    video_file: ({ id }: { id: string }) => (id === 'vbig' ? bytes(41_943_041) : bytes(2)),
    document_file: ({ name }: { name: string }) => (name === 'big.bin' ? bytes(41_943_040) : bytes(4)),
  });

  it('sends each picture, video and file once per call, and leaves out videos and files over 41,943,040 bytes or unreadable', async () => {
    const api = await start({ ...fileCore(), image_file: ({ id }) => (id === 'gone' ? Promise.reject('No such picture.') : bytes(3)) });
    tool({
      describe: () => ({ kind: 'run' }),
      run: async () => ({ text: 'made', pictures: ['p1', 'gone'], videos: ['v1', 'vbig'], files: [`${doc}/notes.txt`, `${doc}/big.bin`] }),
    });
    const done = api.request('assistant', { call: 'send', chatId: chat, text: 'Make things' }, 's1');
    await until(() => api.writing.length === 1);
    api.writing[0].reply({ calls: [{ id: 'c1', name: 'look', args: {} }] });
    await until(() => api.writing.length === 2);
    api.writing[1].piece('Here');
    await new Promise((r) => setTimeout(r, 300));
    api.writing[1].reply({ text: ' they are.' });
    const lines = ndjson(await done);
    const made = lines.filter((l) => l.picture || l.video || l.file).map((l) => l.picture?.id ?? l.video?.id ?? `${l.file.id}/${l.file.name}`);
    expect(made).toEqual(['p1', 'v1', `${doc}/notes.txt`, `${doc}/big.bin`]);
    expect(lines.find((l) => l.picture).picture.url).toBe('data:image/png;base64,AQEB');
    expect(lines.find((l) => l.video).video.url).toBe('data:video/webm;base64,AQE=');
    expect(lines.find((l) => l.file?.name === 'notes.txt').file.url).toBe('data:application/octet-stream;base64,AQEBAQ==');
    expect(lines.find((l) => l.file?.name === 'big.bin').file.url.length).toBe('data:application/octet-stream;base64,'.length + 55_924_056);
    // Each file comes before the entry that shows it.
    expect(lines.findIndex((l) => l.picture)).toBeLessThan(lines.findIndex((l) => l.entry?.pictures.length > 0));
  });

  it('opens a chat: its status, the files its answers made, then its messages', async () => {
    const api = await start(fileCore());
    const user = storedUser(0, 'Draw', [], [], 1, [{ name: 'logo.png', kind: 'image', size: 3, fileId: null }]);
    const answer = storedAnswer(1, { ...emptyAnswer(), text: 'Drawn.' }, 'gpt-4o', 'router-1a2b3c4d', 2, { steps: [], sources: [], rounds: [], shown: { pictures: ['p1'], videos: [], files: [] } });
    api.conversations.set(chat, { id: chat, title: 'Draw', updatedAt: 2, messages: [user, answer] });
    const lines = ndjson(await api.request('assistant', { call: 'open', chatId: chat }));
    expect(lines[0]).toMatchObject({ chatId: chat, chatModel: 'router-1a2b3c4d:gpt-4o' });
    expect(lines[1]).toEqual({ picture: { id: 'p1', url: 'data:image/png;base64,BwcH' } });
    expect(lines[2]).toEqual({
      messages: [
        { role: 'user', text: 'Draw', attachments: ['logo.png'] },
        { role: 'assistant', entry: expect.objectContaining({ status: 'done', text: 'Drawn.', pictures: ['p1'], model: 'gpt-4o' }) },
      ],
    });
  });
});

describe('the pace of entries', () => {
  it('sends the answer at most every 250 ms: the first change at once, the rest at the end of each interval', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
    const api = await start();
    const tick = async (ms: number) => {
      for (let i = 0; i < ms; i++) await vi.advanceTimersByTimeAsync(1);
    };
    const entries = () => ndjson(api.journal('s1')).filter((l) => l.entry).map((l) => l.entry.text);
    void api.request('assistant', { call: 'send', chatId: chat, text: 'Count' }, 's1');
    for (let i = 0; i < 200 && api.writing.length === 0; i++) await tick(1);
    // The empty entry went when the answer began; the pieces start well after that.
    await tick(300);
    expect(entries()).toEqual(['']);
    const at = Date.now();
    for (let i = 1; i <= 20; i++) {
      api.writing[0].piece(`${i} `);
      await tick(20);
    }
    // 20 pieces over 400 ms: the first at once, then one more at 250 ms with all that came meanwhile.
    expect(Date.now() - at).toBe(400);
    expect(entries()).toEqual(['', '1 ', Array.from({ length: 13 }, (_, i) => `${i + 1} `).join('')]);
    await tick(100);
    expect(entries().length).toBe(4);
    expect(entries()[3]).toBe(Array.from({ length: 20 }, (_, i) => `${i + 1} `).join(''));
    api.writing[0].end();
    await tick(50);
  });
});
