// Datasets kept on this computer never reach a cloud model. The guard every request passes is tried over
// where the request goes (the app's local model, an Ollama server, a custom connection on loopback, the
// hosted models) × the dataset's flag × how the data is bound × whether earlier answers read it × a list
// that can't be read; and the sources the tools may use are checked beside it.
import { afterEach, describe, expect, it } from 'vitest';
import type { ChatRequest, ChatTarget, DataUse } from '../../src/chat/providers';
import type { ChatSources, Dataset } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { chatBindings, resetChatBindings } from '../../src/data/bindings';
import { guardRequest, isLocalTarget, kKeptHere, kQueryTool, kSearchTool, reachOf, withheldText } from '../../src/data/privacy';
import { FakeCore } from '../fake-core';
import { dataset, doc, table } from './fixtures';

const kMarker = 'ZEBRA-41';

// The marked dataset holds the marker in its name, a table's label, a column description and a note.
function marked(localOnly: boolean): Dataset {
  const t = table(30, 'visits', { label: `Visits ${kMarker}` });
  t.columns[1] = { ...t.columns[1], description: `Town ${kMarker}` };
  return dataset(3, `Clinic ${kMarker}`, {
    localOnly,
    tables: [t],
    documents: [doc(20, `Report ${kMarker}.pdf`)],
    notes: [{ id: 1, datasetId: 3, text: `Patients ${kMarker}`, origin: 'user', createdAt: 1, updatedAt: 1 }],
  });
}

const targets: [string, ChatTarget, boolean][] = [
  ['the local model', { kind: 'local', role: 'chat-q', modelId: 'q', vision: false }, true],
  ['an Ollama server', { kind: 'cloud', connectionId: 'custom-1', connectionKind: 'custom', model: 'llama3', server: 'ollama' }, true],
  ['a custom connection on loopback', { kind: 'cloud', connectionId: 'custom-2', connectionKind: 'custom', model: 'm1' }, false],
  ['the hosted models', { kind: 'cloud', connectionId: 'hosted', connectionKind: 'hosted', model: 'h1' }, false],
];

const bindings: [string, ChatSources, string[]][] = [
  ['all data', { all: true, datasets: [], documents: [], tables: [] }, [kSearchTool, kQueryTool]],
  ['the dataset', { all: false, datasets: [3], documents: [], tables: [] }, [kSearchTool, kQueryTool]],
  ['a document', { all: false, datasets: [], documents: [20], tables: [] }, [kSearchTool]],
  ['a table', { all: false, datasets: [], documents: [], tables: [30] }, [kQueryTool]],
];

const toolSpecs = [kSearchTool, kQueryTool, 'ask_questions'].map((name) => ({ name, description: name, parameters: {} }));

function setUp(list: () => Dataset[]) {
  const stored = new Map<string, ChatSources>();
  const core = new FakeCore({
    data_list: list,
    data_chat_set: (a) => void stored.set(a.conversationId, a.sources) ?? null,
    data_chat_get: (a) => stored.get(a.conversationId),
  });
  useBridge(core.bridge());
  return core;
}

function request(history: number[]): ChatRequest {
  const data: DataUse = { chatId: 'chat-1', history, turn: new Set() };
  return { model: 'm', messages: [{ role: 'user', content: 'How many visits?' }], stream: true, tools: toolSpecs, toolChoice: 'auto', data };
}

afterEach(() => {
  resetChatBindings();
  useBridge(null);
});

interface Case {
  name: string;
  target: ChatTarget;
  local: boolean;
  localOnly: boolean;
  sources: ChatSources;
  tools: string[];
  history: boolean;
  unreadable: boolean;
}

const cases: Case[] = targets.flatMap(([where, target, local]) =>
  [true, false].flatMap((localOnly) =>
    bindings.flatMap(([bound, sources, tools]) =>
      [false, true].flatMap((history) =>
        [false, true].map((unreadable) => ({
          name: `${where}, ${localOnly ? 'local-only' : 'shared'}, ${bound}${history ? ', read before' : ''}${unreadable ? ', list unreadable' : ''}`,
          target,
          local,
          localOnly,
          sources,
          tools,
          history,
          unreadable,
        })),
      ),
    ),
  ),
);

describe('the data guard', () => {
  it.each(cases)('$name', async (c) => {
    const core = setUp(() => {
      if (c.unreadable) throw 'data storage is unavailable';
      return [marked(c.localOnly), dataset(4, 'Open data')];
    });
    await chatBindings().choose('session', 'chat-1', c.sources);
    const guarded = guardRequest(c.target, request(c.history ? [3] : []));
    const withheld = c.localOnly || c.unreadable;
    if (!c.local && c.history && withheld) {
      await expect(guarded).rejects.toThrow(kKeptHere);
      return;
    }
    const out = await guarded;
    const text = JSON.stringify(out);
    // Without the list a local model still gets the ids bound one by one, but "all" names nothing.
    const offered = !c.local && withheld ? [] : c.unreadable && c.sources.all ? [] : c.tools;
    expect((out.tools ?? []).map((t) => t.name).filter((n) => n !== 'ask_questions')).toEqual(offered);
    // The tables (with their notes) are described to the model; a document is only searched.
    expect(text.includes(kMarker)).toBe(offered.includes(kQueryTool) && !c.unreadable);
    expect(out).not.toHaveProperty('data');
    expect(core.called('data_list')).toHaveLength(1);
  });

  it('refuses a cloud model a chat that read a dataset since deleted, and lets a local one go on', async () => {
    setUp(() => [dataset(4, 'Open data')]);
    await chatBindings().choose('session', 'chat-1', { all: false, datasets: [4], documents: [], tables: [] });
    await expect(guardRequest(targets[3][1], request([3]))).rejects.toThrow(kKeptHere);
    await expect(guardRequest(targets[0][1], request([3]))).resolves.toBeTruthy();
  });

  it('leaves a request without data as it is, and takes data tools out of one that names no chat', async () => {
    const core = setUp(() => []);
    const plain: ChatRequest = { model: 'm', messages: [{ role: 'user', content: 'Hi' }], tools: toolSpecs, toolChoice: 'auto' };
    expect((await guardRequest(targets[2][1], plain)).tools?.map((t) => t.name)).toEqual(['ask_questions']);
    const bare: ChatRequest = { model: 'm', messages: [{ role: 'user', content: 'Hi' }] };
    expect(await guardRequest(targets[2][1], bare)).toEqual(bare);
    expect(core.calls).toEqual([]);
  });

  it('counts as local only the app\'s models and Ollama servers', () => {
    expect(targets.map(([, t]) => isLocalTarget(t))).toEqual(targets.map(([, , local]) => local));
  });
});

describe('the sources a tool may use', () => {
  const list = [marked(true), dataset(4, 'Open data', { documents: [doc(21, 'open.pdf')], tables: [table(31, 'trips')] })];
  const everything: ChatSources = { all: false, datasets: [3, 4], documents: [20, 21], tables: [30, 31] };
  it.each([
    ['a cloud model gets the shared ones only', false, list, { datasetIds: [4], documentIds: [21], tableIds: [31], withheld: 1 }],
    ['a local model gets all of them', true, list, { datasetIds: [3, 4], documentIds: [20, 21], tableIds: [30, 31], withheld: 0 }],
    ['without the list a cloud model gets none', false, null, { datasetIds: [], documentIds: [], tableIds: [], withheld: 2 }],
    ['without the list a local model gets the bound ids', true, null, { datasetIds: [3, 4], documentIds: [20, 21], tableIds: [30, 31], withheld: 0 }],
  ] as const)('%s', (_name, local, known, expected) => {
    expect(reachOf(local, everything, known ? [...known] : null)).toMatchObject(expected);
  });

  it('names the datasets that stay on this computer under the composer', () => {
    expect(withheldText(2, 'gpt-4o')).toBe("2 of the chosen datasets stay on this computer and aren't shared with gpt-4o.");
  });
});
