// @vitest-environment happy-dom
// The turn loop on a fake core: a model that calls tools, the user's answers to the permission question,
// the results that go back under the call's id, Stop during a run, results that end the turn, the round
// limit, failing and unknown tools, the choice questions; and what a stored answer reads back as.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { entryOf, readMeta, replay, storedAnswer, emptyAnswer, writeMeta } from '../../src/chat/answer';
import { kNoAnswers, kQuestionsTool, kTestToolKey, questionsTool, registerBuiltInTools, testTool, testToolResult } from '../../src/chat/builtins';
import { resetModelChoices } from '../../src/chat/choices';
import { kPermissionsKey, permissions, resetPermissions } from '../../src/chat/permissions';
import { chatSessions, resetChatSessions } from '../../src/chat/store';
import { chatTools, resetChatTools, type ChatTool } from '../../src/chat/tools';
import { failedToolResult, kStoppedResult, unknownToolResult } from '../../src/chat/turn';
import type { StoredMessage } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { modelLists } from '../../src/cloud/modelLists';
import { resetModelManager } from '../../src/models/manager';
import { FakeCore, type Handler } from '../fake-core';
import { custom, events, modelCore, sse, until, type Reply } from './helpers';

// A core whose model gives `replies` in turn (the last one repeats).
function core(replies: Reply[]) {
  const saved: StoredMessage[] = [];
  const save: Handler = (a) => {
    saved.push(a.message);
    return null;
  };
  const fake = modelCore(replies, { conversation_save_message: save }, { usage: { prompt_tokens: 2, completion_tokens: 3 } });
  useBridge(fake.bridge());
  const bodies = () => fake.called('cloud_chat').map((c) => c.body);
  return { fake, saved, bodies };
}

// A tool that records what happens to it; `run` may be replaced.
function probe(over: Partial<ChatTool> = {}) {
  const seen = { runs: [] as unknown[], settled: 0, aborted: false };
  const tool: ChatTool = {
    name: 'look',
    description: 'Looks a thing up.',
    parameters: { type: 'object', properties: { q: { type: 'string' } } },
    describe: () => ({ kind: 'ask', question: 'Look it up?', always: { key: 'look', label: 'Always allow looking up' }, declined: 'The user said no.' }),
    run: async (args, context) => {
      seen.runs.push(args);
      context.step('Looked it up');
      return { text: `found ${(args as { q?: string }).q}` };
    },
    settle: () => {
      seen.settled++;
    },
    ...over,
  };
  chatTools().register(() => tool);
  return seen;
}

const look = (id = 'c1', q = 'x'): Call => ({ id, name: 'look', args: { q } });

async function turn(text = 'Find x') {
  const store = chatSessions();
  const key = store.open(null);
  store.reachForModel(key);
  await until(() => store.view(key).choice !== null, 'a model');
  expect(await store.send(key, { text, pictures: [], files: [] })).toBe(true);
  return { store, key, view: () => store.view(key) };
}

const finished = (view: () => { phase: string }) => until(() => view().phase !== 'answering', 'the end of the turn');
const toolMessages = (body: { messages: { role: string }[] }) => body.messages.filter((m) => m.role === 'tool');

beforeEach(() => {
  modelLists.reset();
  localStorage.clear();
  resetPermissions();
  resetChatTools();
});
afterEach(async () => {
  resetChatSessions();
  resetModelChoices();
  await resetModelManager();
  useBridge(null);
});

describe('the turn loop', () => {
  it('asks before a call, runs it on allow and sends the result back under the call id', async () => {
    const { saved, bodies } = core([{ text: 'Let me look.', calls: [look('call_7', 'x')] }, { text: 'It is x.' }]);
    const seen = probe();
    const { store, key, view } = await turn();
    await until(() => view().live?.entry.ask === 'Look it up?', 'the question');
    expect(view().live?.entry).toMatchObject({ status: 'asking', askAllowLabel: 'Allow', askAlways: 'Always allow looking up' });
    expect(seen.runs).toEqual([]);
    expect(bodies()[0].tools.map((t: { function: { name: string } }) => t.function.name)).toEqual(['look']);
    expect(bodies()[0].tool_choice).toBe('auto');

    expect(store.decide(key, 'allow')).toBe(true);
    await finished(view);
    expect(seen).toMatchObject({ runs: [{ q: 'x' }], settled: 1 });
    const second = bodies()[1];
    expect(second.messages.at(-2)).toMatchObject({ role: 'assistant', content: 'Let me look.', tool_calls: [{ id: 'call_7', function: { name: 'look' } }] });
    expect(second.messages.at(-1)).toEqual({ role: 'tool', tool_call_id: 'call_7', content: 'found x' });
    const stored = saved.at(-1) as StoredMessage;
    expect(stored.display).toBe('Let me look.\n\nIt is x.');
    expect(entryOf(stored)).toMatchObject({ status: 'done', steps: ['Looked it up'], stats: { promptTokens: 4, completionTokens: 6 } });
    // Replayed, the conversation holds the call and its result in the order the model saw them.
    expect(replay(saved).map((m) => [m.role, m.toolCallId ?? m.toolCalls?.[0]?.id ?? null])).toEqual([
      ['user', null],
      ['assistant', 'call_7'],
      ['tool', 'call_7'],
      ['assistant', null],
    ]);
  });

  // The user's answer, and what the model gets and the tool sees for it.
  const decisions: { name: string; decision: 'refuse' | 'allow'; result: string; runs: number }[] = [
    { name: 'a refusal reaches the model as the tool says it', decision: 'refuse', result: 'The user said no.', runs: 0 },
    { name: 'an allow runs it once', decision: 'allow', result: 'found x', runs: 1 },
  ];
  it.each(decisions)('$name', async ({ decision, result, runs }) => {
    const { bodies } = core([{ calls: [look()] }, { text: 'Done.' }]);
    const seen = probe();
    const { store, key, view } = await turn();
    await until(() => view().live?.entry.ask !== null && view().live?.entry.ask !== undefined, 'the question');
    store.decide(key, decision);
    await finished(view);
    expect(seen.runs.length).toBe(runs);
    expect(seen.settled).toBe(1);
    expect(toolMessages(bodies()[1])).toEqual([{ role: 'tool', tool_call_id: 'c1', content: result }]);
  });

  it('keeps "Always allow" past a restart, asks no more, and asks again once it is taken back', async () => {
    const { bodies } = core([{ calls: [look()] }, { text: 'Done.' }, { calls: [look('c2')] }, { text: 'Again.' }, { calls: [look('c3')] }]);
    const seen = probe();
    let t = await turn();
    await until(() => !!t.view().live?.entry.ask, 'the question');
    t.store.decide(t.key, 'always');
    await finished(t.view);
    expect(JSON.parse(localStorage.getItem(kPermissionsKey) ?? '{}')).toEqual({ look: { label: 'Always allow looking up', at: expect.any(Number) } });

    // The page starts again: the choice is read back from the storage.
    resetChatSessions();
    resetPermissions();
    t = await turn('Find it again');
    const asked: (string | null)[] = [];
    const stopWatching = t.store.subscribe(() => asked.push(t.view().live?.entry.ask ?? null));
    await finished(t.view);
    stopWatching();
    expect(asked.filter((a) => a !== null)).toEqual([]);
    expect(seen.runs.length).toBe(2);
    expect(toolMessages(bodies()[3])).toEqual([{ role: 'tool', tool_call_id: 'c2', content: 'found x' }]);

    permissions().revoke('look');
    expect(permissions().view().allowed).toEqual([]);
    t = await turn('Once more');
    await until(() => !!t.view().live?.entry.ask, 'the question asked again');
    await t.store.stop(t.key);
    await finished(t.view);
  });

  it('keeps "Always allow" where the tool keeps its choices, not in the app\'s list', async () => {
    const { bodies } = core([{ calls: [look()] }, { text: 'Done.' }, { calls: [look('c2')] }, { text: 'Again.' }]);
    // A tool that remembers its choices for this chat only.
    const mine = new Map<string, string>();
    const kept = { allows: (k: string) => mine.has(k), allow: (k: string, label: string) => void mine.set(k, label) };
    const seen = probe({ describe: () => ({ kind: 'ask', question: 'Look here?', always: { key: 'look-here', label: 'Always look here', kept }, declined: 'no' }) });
    const t = await turn();
    await until(() => !!t.view().live?.entry.ask, 'the question');
    t.store.decide(t.key, 'always');
    await finished(t.view);
    expect([...mine]).toEqual([['look-here', 'Always look here']]);
    expect(permissions().view().allowed).toEqual([]);
    expect(localStorage.getItem(kPermissionsKey)).toBeNull();

    const asked: (string | null)[] = [];
    const stopWatching = t.store.subscribe(() => asked.push(t.view().live?.entry.ask ?? null));
    expect(await t.store.send(t.key, { text: 'And again', pictures: [], files: [] })).toBe(true);
    await finished(t.view);
    stopWatching();
    expect(asked.filter((a) => a !== null)).toEqual([]);
    expect(seen.runs.length).toBe(2);
    expect(toolMessages(bodies()[3]).at(-1)).toEqual({ role: 'tool', tool_call_id: 'c2', content: 'found x' });
  });

  it('aborts the running tool on Stop, settles it, and sends nothing more', async () => {
    const { bodies, saved } = core([{ text: 'Looking.', calls: [look('c1'), look('c2')] }, { text: 'never asked' }]);
    let started = false;
    const seen = probe({
      describe: () => ({ kind: 'ask', question: 'Look?', declined: 'no' }),
      run: (_args, context) =>
        new Promise((_resolve, reject) => {
          started = true;
          context.note('Looking it up…');
          context.signal.addEventListener('abort', () => {
            seen.aborted = true;
            reject(new Error('aborted'));
          });
        }),
    });
    const { store, key, view } = await turn();
    await until(() => !!view().live?.entry.ask, 'the question');
    expect(view().live?.entry.askAlways).toBeNull();
    store.decide(key, 'allow');
    await until(() => started && view().live?.entry.note === 'Looking it up…', 'the run');
    await store.stop(key);
    await finished(view);
    expect(seen).toMatchObject({ aborted: true, settled: 1 });
    expect(view().phase).toBe('stopped');
    expect(bodies().length).toBe(1);
    const meta = readMeta((saved.at(-1) as StoredMessage).meta);
    expect(meta.stopped).toBe(true);
    // Both calls are kept with a result, so the conversation replays whole.
    expect(meta.rounds?.[0].results).toEqual([
      { id: 'c1', text: kStoppedResult },
      { id: 'c2', text: kStoppedResult },
    ]);
  });

  it('ends a stopped turn even when the running tool does not heed its signal', async () => {
    permissions().allow('look', 'Always allow looking up');
    const { saved } = core([{ calls: [look()] }]);
    let started = false;
    const seen = probe({
      run: () => {
        started = true;
        return new Promise(() => {});
      },
    });
    const { store, key, view } = await turn();
    await until(() => started, 'the run');
    await store.stop(key);
    await finished(view);
    expect(seen.settled).toBe(1);
    expect(readMeta((saved.at(-1) as StoredMessage).meta).rounds?.[0].results).toEqual([{ id: 'c1', text: kStoppedResult }]);
  });

  it('settles when stopped while the question waits, and runs nothing', async () => {
    core([{ calls: [look()] }]);
    const seen = probe();
    const { store, key, view } = await turn();
    await until(() => !!view().live?.entry.ask, 'the question');
    await store.stop(key);
    await finished(view);
    expect(seen).toMatchObject({ runs: [], settled: 1 });
    expect(store.decide(key, 'allow')).toBe(false);
  });

  // Turns the user lets run: how many requests go out, what each call's result is, how the turn ends.
  const allowed: {
    name: string;
    replies: Reply[];
    tool: Partial<ChatTool>;
    requests: number;
    results: string[];
    text: string;
    steps?: string[];
  }[] = [
    {
      name: 'a result that ends the turn ends it',
      replies: [{ text: 'Making it.', calls: [look()] }, { text: 'never asked' }],
      tool: { run: async () => ({ text: 'made', endsTurn: true, pictures: ['p1'], sources: [{ title: 'A', url: 'https://a.test/' }] }) },
      requests: 1,
      results: ['made'],
      text: 'Making it.',
    },
    {
      name: 'the round limit holds: once spent, the model may call no more',
      replies: [{ calls: [look('a')] }, { calls: [look('b')] }, { calls: [look('c')] }, { text: 'unused' }],
      tool: { rounds: 2 },
      requests: 3,
      results: ['found x', 'found x'],
      text: '',
    },
    {
      name: 'a throwing tool: its failure is the result, and the turn goes on',
      replies: [{ calls: [look()] }, { text: 'It failed.' }],
      tool: {
        run: async () => {
          throw new Error('disk full');
        },
      },
      requests: 2,
      results: [failedToolResult('look', 'disk full')],
      text: 'It failed.',
      steps: [failedToolResult('look', 'disk full')],
    },
    {
      name: 'an unknown tool is answered with the tools there are',
      replies: [{ calls: [{ id: 'u1', name: 'rm_rf', args: {} }] }, { text: 'Sorry.' }],
      tool: {},
      requests: 2,
      results: [unknownToolResult('rm_rf', [{ name: 'look' } as ChatTool])],
      text: 'Sorry.',
    },
    {
      name: 'a refusal by the tool itself asks nothing',
      replies: [{ calls: [look()] }, { text: 'Cannot.' }],
      tool: { describe: () => ({ kind: 'refuse', text: 'look needs a "q".' }) },
      requests: 2,
      results: ['look needs a "q".'],
      text: 'Cannot.',
    },
  ];
  it.each(allowed)('$name', async ({ replies, tool, requests, results, text, steps }) => {
    permissions().allow('look', 'Always allow looking up');
    const { bodies, saved } = core(replies);
    const seen = probe(tool);
    const { view } = await turn();
    await finished(view);
    expect(bodies().length).toBe(requests);
    expect(seen.settled).toBe(1);
    expect(replay(saved).filter((m) => m.role === 'tool').map((m) => m.content)).toEqual(results);
    const stored = saved.at(-1) as StoredMessage;
    expect(stored.display).toBe(text);
    if (steps) expect(entryOf(stored).steps).toEqual(steps);
    if (requests === 1) expect(entryOf(stored)).toMatchObject({ pictures: ['p1'], sources: [{ title: 'A', url: 'https://a.test/' }] });
    if (requests === 3) expect(bodies().map((b) => b.tool_choice)).toEqual(['auto', 'auto', 'none']);
  });

  it('is one request without tools when no tool is registered', async () => {
    const { bodies } = core([{ text: 'Hi.' }]);
    // The question tool only rides along with other tools.
    registerBuiltInTools('app.velmoran.desktop');
    const { view } = await turn();
    await finished(view);
    expect(bodies().length).toBe(1);
    expect(bodies()[0].tools).toBeUndefined();
  });

  it('puts the model\'s choice questions to the user and sends back what was chosen', async () => {
    const questions = [
      { question: 'Which size?', options: ['Small', 'Large', 'Large'] },
      { question: 'Which colours?', options: ['Red', 'Blue'], multiple: true },
    ];
    const { bodies } = core([
      { calls: [{ id: 'q1', name: kQuestionsTool, args: { intro: 'Two things first.', questions } }] },
      { calls: [{ id: 'q2', name: kQuestionsTool, args: { questions: questions.slice(0, 1) } }] },
      { text: 'Thanks.' },
    ]);
    chatTools().register(() => ({ ...testTool(), rounds: 2 }));
    chatTools().register(() => questionsTool(), { companion: true });
    const { store, key, view } = await turn();
    await until(() => !!view().live?.entry.questions, 'the questions');
    expect(view().live?.entry.questionsIntro).toBe('Two things first.');
    expect(view().live?.entry.questions).toEqual([
      { question: 'Which size?', options: ['Small', 'Large'], multiple: false },
      { question: 'Which colours?', options: ['Red', 'Blue'], multiple: true },
    ]);
    store.answerQuestions(key, [{ chosen: ['Large'] }, { chosen: ['Red', 'Green'] }]);
    await until(() => bodies().length === 2 && !!view().live?.entry.questions, 'the second questions');
    store.answerQuestions(key, null);
    await finished(view);
    expect(toolMessages(bodies()[2]).map((m) => (m as { content: string }).content)).toEqual([
      'The user answered:\n1. Which size? Large\n2. Which colours? Red',
      kNoAnswers,
    ]);
  });

  it('offers the test tool in the test build only, and it echoes', async () => {
    registerBuiltInTools('app.velmoran.desktop');
    expect(chatTools().forTurn({ question: '', chatId: 'c' }).map((t) => t.name)).toEqual([]);
    resetChatTools();
    registerBuiltInTools('app.velmoran.desktop.test');
    const tools = chatTools().forTurn({ question: '', chatId: 'c' });
    expect(tools.map((t) => t.name)).toEqual(['test_tool', kQuestionsTool]);
    expect(tools[0].rounds).toBe(1);
    expect(chatTools().forTurn({ question: 'with tool rounds 20 please', chatId: 'c' })[0].rounds).toBe(20);
    const described = await tools[0].describe({ text: 'ping' }, { id: 'c', name: 'test_tool', arguments: '' });
    expect(described).toMatchObject({ kind: 'ask', question: 'Run the test tool with “ping”?', always: { key: kTestToolKey } });
  });
});

describe('stored answers', () => {
  const v2 = storedAnswer(3, { ...emptyAnswer(), text: 'Here.', reasoning: 'Hm.' }, 'm1', 'c', 5, {
    steps: ['Ran it'],
    sources: [{ title: 'A', url: 'https://a.test/' }],
    shown: { pictures: ['p1'], videos: [], files: ['f.csv'] },
    rounds: [{ text: 'First.', calls: [{ id: 'k1', name: 'look', arguments: '{}' }], results: [{ id: 'k1', text: 'found' }] }],
  });
  const cases: { name: string; meta: string; display?: string; entry: object; replayed: [string, string][] }[] = [
    {
      name: 'version 1 reads as before',
      meta: JSON.stringify({ v: 1, model: 'm1', connection: 'c', usage: { promptTokens: 1, completionTokens: 2 }, reasoning: { text: 'Why' } }),
      entry: { status: 'done', model: 'm1', thinking: 'Why', steps: [], stats: { promptTokens: 1, completionTokens: 2 } },
      replayed: [['assistant', 'Hello']],
    },
    {
      name: 'version 1 with calls but no results drops the calls',
      meta: JSON.stringify({ v: 1, model: 'm1', toolCalls: [{ id: 'x', name: 'look', arguments: '{}' }] }),
      entry: { status: 'done', steps: [] },
      replayed: [['assistant', 'Hello']],
    },
    {
      name: 'version 2 with its steps, sources, things shown and rounds',
      meta: v2.meta,
      display: v2.display,
      entry: { status: 'done', text: 'First.\n\nHere.', thinking: 'Hm.', steps: ['Ran it'], sources: [{ title: 'A', url: 'https://a.test/' }], pictures: ['p1'], files: ['f.csv'] },
      replayed: [
        ['assistant', 'First.'],
        ['tool', 'found'],
        ['assistant', 'Hello'],
      ],
    },
    {
      name: 'members of the wrong type and rounds missing a result are left out',
      meta: JSON.stringify({
        v: 2,
        model: 7,
        stopped: 'yes',
        steps: [1, 'x'],
        shown: { pictures: 'p' },
        rounds: [{ text: 'a', calls: [{ id: 'k', name: 'n', arguments: '{}' }], results: [] }],
      }),
      entry: { status: 'done', model: '', steps: [], pictures: [] },
      replayed: [['assistant', 'Hello']],
    },
    { name: 'text that is not JSON', meta: '{not json', entry: { status: 'done', steps: [] }, replayed: [['assistant', 'Hello']] },
  ];
  it.each(cases)('$name', ({ meta, display, entry, replayed }) => {
    const m: StoredMessage = { seq: 1, role: 'assistant', display: display ?? 'Hello', content: 'Hello', meta };
    expect(entryOf(m)).toMatchObject(entry);
    expect(replay([m]).map((x) => [x.role, x.content])).toEqual(replayed);
  });

  it('writes version 2', () => {
    expect(readMeta(v2.meta).v).toBe(2);
    expect(readMeta(writeMeta({})).v).toBe(2);
  });
});
