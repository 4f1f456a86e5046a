// @vitest-environment happy-dom
// Data in the chat, through the chat store's turn loop on a fake core: the data tools run without a
// question and their results go back to the model (64-bit cells exact); a refused query is the tool's
// error; a local-only dataset never reaches the cloud model, and a chat that read one is refused there.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readMeta } from '../../src/chat/answer';
import { resetModelChoices } from '../../src/chat/choices';
import { resetPermissions } from '../../src/chat/permissions';
import { chatSessions, resetChatSessions } from '../../src/chat/store';
import { resetChatTools } from '../../src/chat/tools';
import { modelLists } from '../../src/cloud/modelLists';
import type { ChatSources, Dataset, StoredMessage } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { chatBindings, resetChatBindings } from '../../src/data/bindings';
import { kKeptHere, kQueryTool, kSearchTool } from '../../src/data/privacy';
import { hitText, registerDataTools, resultText } from '../../src/data/tools';
import { resetModelManager } from '../../src/models/manager';
import { FakeCore, RawReply, type Handler } from '../fake-core';
import { custom, events, until, type Reply } from '../chat/helpers';
import { dataset, doc, table } from './fixtures';

const kMarker = 'OTTER-88';

function clinic(localOnly: boolean): Dataset {
  return dataset(3, `Clinic ${kMarker}`, {
    localOnly,
    tables: [table(30, 'visits')],
    documents: [doc(20, 'report.pdf')],
    notes: [{ id: 1, datasetId: 3, text: `Ask ${kMarker}`, origin: 'user', createdAt: 1, updatedAt: 1 }],
  });
}

function core(replies: Reply[], list: { value: Dataset[] }, extra: Record<string, Handler> = {}) {
  const saved: StoredMessage[] = [];
  const bound = new Map<string, ChatSources>();
  let served = 0;
  const fake = new FakeCore({
    conversation_messages: () => [],
    conversation_save_message: (a) => {
      saved.push(a.message);
      return null;
    },
    keychain_notice: () => null,
    cloud_connections: () => [custom],
    cloud_models: () => [{ id: 'm1', name: 'One' }],
    memory_enabled: () => false,
    cloud_chat: (a, c) => {
      for (const piece of events(replies[Math.min(served++, replies.length - 1)])) c.send(a.onChunk, piece);
      return null;
    },
    cloud_chat_cancel: () => null,
    data_list: () => list.value,
    data_chat_set: (a) => {
      bound.set(a.conversationId, a.sources);
      return null;
    },
    data_chat_get: (a) => bound.get(a.conversationId) ?? { all: false, datasets: [], documents: [], tables: [] },
    ...extra,
  });
  useBridge(fake.bridge());
  const bodies = () => fake.called('cloud_chat').map((c) => c.body);
  return { fake, saved, bodies };
}

async function chatWith(sources: ChatSources) {
  const store = chatSessions();
  const key = store.open(null);
  await chatBindings().choose(key, null, sources);
  store.reachForModel(key);
  await until(() => store.view(key).choice !== null, 'a model');
  const send = async (text: string) => {
    expect(await store.send(key, { text, pictures: [], files: [] })).toBe(true);
    await until(() => store.view(key).phase !== 'answering', 'the end of the turn');
  };
  return { store, key, view: () => store.view(key), send };
}

const toolNames = (body: { tools?: { function: { name: string } }[] }) => (body.tools ?? []).map((t) => t.function.name);
const theDataset: ChatSources = { all: false, datasets: [3], documents: [], tables: [] };

beforeEach(() => {
  modelLists.reset();
  localStorage.clear();
  resetPermissions();
  resetChatTools();
  registerDataTools();
});
afterEach(async () => {
  resetChatSessions();
  resetModelChoices();
  resetChatBindings();
  await resetModelManager();
  useBridge(null);
});

describe('data tools in a turn', () => {
  it('query without asking, hand the model exact cells, and keep the dataset with the answer', async () => {
    const list = { value: [clinic(false)] };
    const { bodies, saved, fake } = core([{ calls: [{ id: 'q1', name: kQueryTool, args: { sql: 'SELECT id FROM visits' } }] }, { text: 'One visit.' }], list, {
      data_query: () => new RawReply('{"columns":["id","city"],"rows":[[9007199254740993,null]],"truncated":true,"millis":4}'),
    });
    const { view, send } = await chatWith(theDataset);
    await send('How many visits?');
    expect(fake.called('data_chat_set')).toEqual([{ conversationId: expect.any(String), sources: theDataset }]);
    expect(toolNames(bodies()[0])).toEqual([kSearchTool, kQueryTool]);
    // The tables and notes are described in the request's system text.
    expect(JSON.stringify(bodies()[0].messages[0])).toContain('Table visits');
    expect(fake.called('data_query')).toEqual([{ sql: 'SELECT id FROM visits', datasetIds: [3], tableIds: [], maxRows: 200 }]);
    const result = bodies()[1].messages.at(-1);
    expect(result).toEqual({ role: 'tool', tool_call_id: 'q1', content: 'id | city\n9007199254740993 | \n(1 row shown; the result is truncated: there are more rows)' });
    expect(view().messages.at(-1)?.display).toBe('One visit.');
    const meta = readMeta((saved.at(-1) as StoredMessage).meta);
    expect(meta.dataSources).toEqual([3]);
    expect(meta.steps?.[0]).toMatch(/^Ran a query: SELECT id FROM visits\nid \| city/);
  });

  it('give a refused query to the model as the tool\'s error', async () => {
    const list = { value: [clinic(false)] };
    const refusal = 'Only reading statements can run here. The tables are: visits.';
    const { bodies } = core([{ calls: [{ id: 'q1', name: kQueryTool, args: { sql: 'DELETE FROM visits' } }] }, { text: 'Sorry.' }], list, {
      data_query: () => Promise.reject(refusal),
    });
    const { send } = await chatWith(theDataset);
    await send('Delete them');
    expect(bodies()[1].messages.at(-1).content).toBe(`${kQueryTool} failed: ${refusal}`);
  });

  it('search the bound documents and say where each passage is', async () => {
    const list = { value: [clinic(false), dataset(4, 'Other', { documents: [doc(40, 'other.pdf')] })] };
    const hits = [
      { documentId: 20, document: 'report.pdf', page: 2, unit: 'pages', text: 'Visits rose.', before: 'In spring', after: 'Then fell.' },
      { documentId: 20, document: 'report.pdf', page: null, unit: null, text: 'Summary.' },
    ];
    const { bodies, fake, saved } = core([{ calls: [{ id: 's1', name: kSearchTool, args: { terms: ['visits rose'], limit: 50 } }] }, { text: 'Rose.' }], list, {
      data_search: () => hits,
    });
    const { send } = await chatWith({ all: false, datasets: [], documents: [20], tables: [] });
    await send('Did visits rise?');
    expect(toolNames(bodies()[0])).toEqual([kSearchTool]);
    expect(fake.called('data_search')).toEqual([{ terms: ['visits', 'rose'], datasetIds: [], documentIds: [20], limit: 20 }]);
    expect(bodies()[1].messages.at(-1).content).toBe(hits.map(hitText).join('\n\n'));
    expect(hitText(hits[0])).toBe('(before) In spring\nreport.pdf, page 2: Visits rose.\n(after) Then fell.');
    const meta = readMeta((saved.at(-1) as StoredMessage).meta);
    expect(meta).toMatchObject({ steps: ['Searched documents for visits rose'], dataSources: [3] });
  });
});

describe('a local-only dataset and a cloud model', () => {
  it('gets neither tools nor anything of the dataset, and the user is not asked', async () => {
    const list = { value: [clinic(true)] };
    const { bodies, fake } = core([{ text: 'I see no data.' }], list);
    const { send } = await chatWith({ all: true, datasets: [], documents: [], tables: [] });
    await send('What is in my data?');
    expect(bodies()).toHaveLength(1);
    expect(bodies()[0].tools).toBeUndefined();
    expect(JSON.stringify(bodies()[0])).not.toContain(kMarker);
    expect(fake.called('data_query')).toEqual([]);
  });

  it('refuses a chat whose answer read the dataset once it is marked, and sends again once the mark is off', async () => {
    const list = { value: [clinic(false)] };
    const { bodies } = core([{ calls: [{ id: 'q1', name: kQueryTool, args: { sql: 'SELECT 1' } }] }, { text: 'Done.' }], list, {
      data_query: () => ({ columns: ['1'], rows: [[1]], truncated: false, millis: 1 }),
    });
    const { view, send } = await chatWith(theDataset);
    await send('First');
    const sent = bodies().length;
    list.value = [clinic(true)];
    await send('Second');
    expect(bodies()).toHaveLength(sent);
    expect(view().messages.at(-1)?.meta).toContain(kKeptHere);
    list.value = [clinic(false)];
    await send('Third');
    expect(bodies().length).toBeGreaterThan(sent);
  });

  it('reads the flags again for each request: a mark set between two rounds stops the second', async () => {
    const list = { value: [clinic(false)] };
    const { bodies, fake } = core([{ calls: [{ id: 'q1', name: kQueryTool, args: { sql: 'SELECT 1' } }] }, { text: 'Done.' }], list, {
      data_query: () => {
        list.value = [clinic(true)];
        return { columns: ['1'], rows: [[1]], truncated: false, millis: 1 };
      },
    });
    const { view, send } = await chatWith(theDataset);
    await send('Go');
    expect(fake.called('data_query')).toHaveLength(1);
    expect(bodies()).toHaveLength(1);
    expect(view().messages.at(-1)?.meta).toContain(kKeptHere);
  });
});

describe('result text', () => {
  it('says how many rows there are, and cuts long cells', () => {
    expect(resultText({ columns: ['a'], rows: [], truncated: false, millis: 0 })).toBe('a\n(0 rows)');
    const long = 'x'.repeat(300);
    expect(resultText({ columns: ['a', 'b'], rows: [[long, true]], truncated: false, millis: 0 }).split('\n')[1]).toBe(`${'x'.repeat(199)}… | true`);
  });
});
