// @vitest-environment happy-dom
// The chat's connector tools on a fake core: which tools are offered, under which names, the consent
// question, what the model reads back, and Stop during a call.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetModelChoices } from '../../src/chat/choices';
import { resetPermissions } from '../../src/chat/permissions';
import { chatSessions, resetChatSessions } from '../../src/chat/store';
import { resetChatTools, type ChatTool } from '../../src/chat/tools';
import { kStopped } from '../../src/connectors/github';
import { modelLists } from '../../src/cloud/modelLists';
import { connectorsState, resetConnectorsState } from '../../src/connectors/state';
import {
  connectorToolsFor,
  kAllowForChat,
  kBadArguments,
  kCutHere,
  kMaxResultChars,
  kNotRun,
  kNotAllowed,
  kToolName,
  nameTools,
  offeredTools,
  registerConnectorTools,
  resetConnectorChoices,
  setConnectorInChat,
  usedStep,
  wantsToRun,
} from '../../src/connectors/tools';
import type { ConnectorRecord, McpTool, StoredMessage } from '../../src/core/commands';
import { entryOf, readMeta } from '../../src/chat/answer';
import { useBridge } from '../../src/core/ipc';
import { resetModelManager } from '../../src/models/manager';
import { deferred, FakeCore, type Handler } from '../fake-core';
import { custom, modelCore, until, type Call } from '../chat/helpers';

const tool = (name: string, over: Partial<McpTool> = {}): McpTool => ({ name, description: `Does ${name}`, inputSchema: { type: 'object', properties: {} }, ...over });
const github: ConnectorRecord = { id: 'github', account: 'octocat', connectedAt: 1 };
const docs: ConnectorRecord = { id: 'c-docs', account: 'docs.example.com', name: 'Docs', url: 'https://docs.example.com/mcp', connectedAt: 1 };

describe('the tools offered', () => {
  const ghTools = [tool('get_me', { readOnly: true }), tool('create_branch'), tool('merge_pull_request'), tool('delete_file', { readOnly: true }), tool('list_gists', { readOnly: true })];
  const serverTools = [tool('echo', { readOnly: true }), tool('add'), tool('wipe', { destructive: true }), tool('odd', { inputSchema: { type: 'string' } })];
  const cases: [string, ConnectorRecord, McpTool[], string[]][] = [
    ['GitHub: only the app\'s tools, no risky pair', github, ghTools, ['get_me', 'create_branch']],
    ['GitHub with merging and deleting', { ...github, allowRisky: true }, ghTools, ['get_me', 'create_branch', 'merge_pull_request', 'delete_file']],
    ['GitHub read only: only those marked so', { ...github, allowRisky: true, readOnly: true }, ghTools, ['get_me', 'delete_file']],
    ['GitHub with a tool off', { ...github, offTools: ['get_me'] }, ghTools, ['create_branch']],
    ['a server: every tool whose arguments are an object', docs, serverTools, ['echo', 'add', 'wipe']],
    ['a server read only', { ...docs, readOnly: true }, serverTools, ['echo']],
    ['a server with tools off', { ...docs, offTools: ['add', 'wipe'] }, serverTools, ['echo']],
    ['allowRisky means nothing to a server', { ...docs, allowRisky: true, readOnly: true }, [tool('merge_pull_request')], []],
  ];
  it.each(cases)('%s', (_name, c, tools, offered) => {
    expect(offeredTools(c, tools).map((t) => t.name)).toEqual(offered);
  });
});

describe('the names', () => {
  it('are valid for every provider, cut when long, unique when they clash', () => {
    const other: ConnectorRecord = { ...docs, id: 'c-other', account: 'other.example.com' };
    const long = 'a'.repeat(80);
    const named = nameTools([
      { connection: docs, tool: tool('search.files') },
      { connection: docs, tool: tool(long) },
      { connection: { ...docs, name: 'Ünïcode Docs!' }, tool: tool('x') },
      { connection: docs, tool: tool('search_files') },
      { connection: other, tool: tool('search.files') },
      { connection: github, tool: tool('get_me') },
    ]).map((o) => o.name);
    expect(named.every((n) => kToolName.test(n))).toBe(true);
    expect(new Set(named).size).toBe(named.length);
    expect(named[0]).toBe('docs__search_files');
    expect(named[1]).toMatch(/^docs__a+_[0-9a-f]{6}$/);
    expect(named[1]).toHaveLength(64);
    expect(named[2]).toBe('n_code_docs__x');
    expect(named[3]).toMatch(/^docs__search_files_[0-9a-f]{6}$/);
    expect(named[5]).toBe('github__get_me');
  });
});

// A core whose model makes the calls given, then answers; the connector's tools answer as given.
function chatCore(replies: (Call[] | string)[], handlers: Record<string, Handler> = {}) {
  const fake = modelCore(
    replies.map((r) => (typeof r === 'string' ? { text: r } : { calls: r })),
    {
      cloud_connections: () => [custom],
      connectors_list: () => [docs],
      connector_tools: () => [tool('echo', { readOnly: true }), tool('add'), tool('wipe', { destructive: true })],
      connector_call: (a) => ({ text: `${a.name}: ${JSON.stringify(a.arguments)}`, isError: false }),
      connector_call_cancel: () => null,
      ...handlers,
    },
  );
  useBridge(fake.bridge());
  const bodies = () => fake.called('cloud_chat').map((c) => c.body);
  return { fake, bodies };
}

async function turn(text = 'Go') {
  const store = chatSessions();
  const key = store.open(null);
  store.reachForModel(key);
  await until(() => store.view(key).choice !== null, 'a model');
  await connectorsState().load();
  await until(() => connectorsState().toolsOf(docs).tools !== null, 'the tool list');
  expect(await store.send(key, { text, pictures: [], files: [] })).toBe(true);
  return { store, key, view: () => store.view(key) };
}

const finished = (view: () => { phase: string }) => until(() => view().phase !== 'answering', 'the end of the turn');
const toolMessages = (body: { messages: { role: string; content?: unknown }[] }) => body.messages.filter((m) => m.role === 'tool').map((m) => m.content);

describe('calls in the chat', () => {
  beforeEach(() => {
    modelLists.reset();
    localStorage.clear();
    resetPermissions();
    resetChatTools();
    registerConnectorTools();
  });
  afterEach(async () => {
    resetChatSessions();
    resetModelChoices();
    resetConnectorChoices();
    await resetConnectorsState();
    await resetModelManager();
    useBridge(null);
  });

  it('runs a read-only tool at once, asks for one that changes things, and sends the refusal', async () => {
    const { fake, bodies } = chatCore([[{ id: 'c1', name: 'docs__echo', args: { m: 1 } }, { id: 'c2', name: 'docs__add', args: { a: 2 } }], 'Done.']);
    const { store, key, view } = await turn();
    await until(() => !!view().live?.entry.ask, 'the question');
    expect(view().live?.entry).toMatchObject({ ask: `${wantsToRun('Docs', 'add')}\n{\n  "a": 2\n}`, askAllowLabel: 'Allow', askRefuseLabel: "Don't allow", askAlways: kAllowForChat });
    expect(fake.called('connector_call').map((a) => a.name)).toEqual(['echo']);
    store.decide(key, 'refuse');
    await finished(view);
    expect(toolMessages(bodies()[1])).toEqual(['echo: {"m":1}', kNotAllowed]);
    expect(entryOf(view().messages.at(-1) as StoredMessage).steps).toContain(usedStep('echo', 'Docs'));
    const call = fake.called('connector_call')[0];
    expect(call).toMatchObject({ id: 'c-docs', account: 'docs.example.com', name: 'echo', arguments: { m: 1 } });
    expect(bodies()[0].tools.map((t: { function: { name: string; description: string } }) => t.function.description)).toEqual(['Docs: Does echo', 'Docs: Does add', 'Docs: Does wipe']);
  });

  it('keeps "Allow for this chat" for the chat, never for a tool that deletes', async () => {
    const { fake } = chatCore([[{ id: 'c1', name: 'docs__add', args: {} }], 'One.', [{ id: 'c2', name: 'docs__add', args: {} }, { id: 'c3', name: 'docs__wipe', args: {} }], 'Two.']);
    const t = await turn();
    await until(() => !!t.view().live?.entry.ask, 'the question');
    t.store.decide(t.key, 'always');
    await finished(t.view);
    expect(await t.store.send(t.key, { text: 'Again', pictures: [], files: [] })).toBe(true);
    await until(() => !!t.view().live?.entry.ask, 'the question for wipe');
    expect(t.view().live?.entry.ask).toContain(wantsToRun('Docs', 'wipe'));
    expect(t.view().live?.entry.askAlways).toBeNull();
    t.store.decide(t.key, 'allow');
    await finished(t.view);
    expect(fake.called('connector_call').map((a) => a.name)).toEqual(['add', 'add', 'wipe']);
    expect(new Set(fake.called('connector_call').map((a) => a.requestId)).size).toBe(3);
    expect(localStorage.getItem('vm.permissions')).toBeNull();
  });

  it('answers bad arguments, errors, rejections and long results as the model should read them', async () => {
    const { bodies } = chatCore([[{ id: 'c1', name: 'docs__echo', args: '{not json' }, { id: 'c2', name: 'docs__echo', args: { fail: true } }, { id: 'c3', name: 'docs__echo', args: { long: true } }, { id: 'c4', name: 'docs__echo', args: { empty: true } }], 'Done.'], {
      connector_call: (a) => {
        if (a.arguments.fail) throw 'Docs has no tool named echo.';
        if (a.arguments.long) return { text: 'x'.repeat(kMaxResultChars + 10), isError: false };
        return { text: '', structured: { ok: true }, isError: false };
      },
    });
    const { view } = await turn();
    await finished(view);
    const results = toolMessages(bodies()[1]) as string[];
    expect(results[0]).toBe(kBadArguments);
    expect(results[1]).toContain('Docs has no tool named echo.');
    expect(results[2]).toBe(`${'x'.repeat(kMaxResultChars)}\n${kCutHere}`);
    expect(results[3]).toBe('{"ok":true}');
  });

  it('leaves out a connector turned off for the chat', async () => {
    chatCore(['Hi.']);
    const t = await turn();
    await finished(t.view);
    const chatId = 'chat-1';
    expect(connectorToolsFor({ question: '', chatId }).map((x: ChatTool) => x.name)).toEqual(['docs__echo', 'docs__add', 'docs__wipe']);
    setConnectorInChat(chatId, docs, false);
    expect(connectorToolsFor({ question: '', chatId })).toEqual([]);
    expect(connectorToolsFor({ question: '', chatId: 'chat-2' })).toHaveLength(3);
  });

  it('on Stop cancels the running call by its own id and runs none of the rest', async () => {
    const held = deferred<unknown>();
    const { fake, bodies } = chatCore([[{ id: 'c1', name: 'docs__echo', args: {} }, { id: 'c2', name: 'docs__echo', args: {} }], 'never'], { connector_call: () => held.promise });
    const { store, key, view } = await turn();
    await until(() => fake.called('connector_call').length === 1, 'the call');
    await store.stop(key);
    await finished(view);
    const id = fake.called('connector_call')[0].requestId;
    expect(fake.called('connector_call_cancel')).toEqual([{ requestId: id }]);
    expect(fake.called('connector_call')).toHaveLength(1);
    expect(bodies()).toHaveLength(1);
    // Both calls are answered as stopped in what is kept of the turn.
    const rounds = readMeta((view().messages.at(-1) as StoredMessage).meta).rounds as { results: { id: string; text: string }[] }[];
    expect(rounds.at(-1)?.results).toEqual([
      { id: 'c1', text: kStopped },
      { id: 'c2', text: kNotRun },
    ]);
    held.resolve({ text: 'late', isError: false });
  });
});
