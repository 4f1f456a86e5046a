// @vitest-environment happy-dom
// The Knowledge base page driven as a user would, on a fake core: adding files (previews, a kind
// changed, progress, the dataset opening), removing and leaving, a dataset's columns, notes with Undo,
// the local-only switch and delete, documents with the reader, search and queries with refusals; and
// from the chat, "Add to Knowledge base" and the Data choice with its note for a cloud model.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { Cell, Dataset, PendingData, QueryTable } from '../../src/core/commands';
import { Grid, visibleRows } from '../../src/data/Explore';
import { readTable, rowsOf, useSchedule } from '../../src/core/tableText';
import { createRoot } from 'react-dom/client';
import { deferred, FakeCore, RawReply, type Handler } from '../fake-core';
import { alerts, button, choose, click, field, mount, press, screen, settle, texts, typeIn, useScreen } from '../user';
import { chatCore } from '../chat/helpers';
import { dataset, doc, pendingTable, table } from './fixtures';

useScreen();

const region = (label: string) => screen.host.querySelector(`[aria-label="${label}"]`) as HTMLElement;

function kbCore(list: { value: Dataset[] }, extra: Record<string, Handler> = {}) {
  return new FakeCore({
    conversations_list: () => [],
    data_chat_prune: () => null,
    data_list: () => list.value,
    data_pending_forget: () => null,
    ...extra,
  });
}

async function openPage(core: FakeCore) {
  await mount(core);
  await click(button('Knowledge base'));
}

const documentFile: PendingData = {
  token: 'doc1',
  name: 'minutes.docx',
  kind: 'document',
  sheets: [],
  document: { pages: 3, unit: 'pages', chars: 1200, passages: 4, snippet: 'We met on Monday.' },
  image: null,
  error: null,
};
const bigPicture: PendingData = { token: 'pic1', name: 'scan.png', kind: 'image', sheets: [], document: null, image: null, error: null };
const tooBig: PendingData = { ...bigPicture, token: 'pic2', name: 'huge.png', error: 'This picture is too big (25 MB); the limit is 20 MB' };

describe('adding files', () => {
  it('previews each file, imports with a changed kind and its progress, and opens the dataset', async () => {
    const list = { value: [] as Dataset[] };
    const answer = deferred<Dataset>();
    const made = dataset(7, 'sales', { tables: [table(70, 'sheet1')] });
    const core = kbCore(list, { data_pick: () => [pendingTable('tok'), documentFile, bigPicture, tooBig], data_import: () => answer.promise });
    await openPage(core);
    expect(texts('.empty')).toContain('No datasets yet. Add files to make one.');
    await click(button('Add files'));
    const card = region('sales.xlsx');
    expect(texts('.hint', card)).toContain('100 rows, 1 left out');
    expect(texts('.unreadable', card)).toEqual(["2 don't fit", "2 don't fit"]);
    expect(texts('.sample td', card).slice(0, 2)).toEqual(['1', '2026-01-02']);
    expect(texts('.hint', region('minutes.docx'))).toEqual(['3 pages, 1,200 characters, 4 passages']);
    expect(texts('.hint', region('scan.png'))).toEqual(['No preview for pictures over 5 MB.']);
    expect(alerts(region('huge.png'))).toEqual(['This picture is too big (25 MB); the limit is 20 MB']);
    expect(button('Import', region('huge.png'))).toBeUndefined();

    const sheet1 = card.querySelector('[aria-label="Sheet Sheet1"]') as HTMLElement;
    await choose(sheet1.querySelector('select[aria-label="Kind of When"]')!, 'text');
    await click(button('Import', card));
    await act(async () => core.event('data-import-progress', { token: 'tok', rows: 40 }));
    expect(texts('[role="status"]', card)).toEqual(['40 of 150 rows']);
    expect(core.called('data_import')[0]).toMatchObject({ token: 'tok', into: null, name: 'sales', sheets: [{ index: 0, kinds: ['integer', 'text'] }, { index: 1, kinds: null }] });
    list.value = [made];
    await act(async () => answer.resolve(made));
    await settle();
    expect(region('sales.xlsx')).toBeNull();
    expect(region('Dataset sales')).not.toBeNull();
    expect(region('Table sheet1')).not.toBeNull();
  });

  it('lets go of a removed file at once and of the rest when the page is left', async () => {
    const core = kbCore({ value: [] }, { data_pick: () => [pendingTable('a', 'a.csv'), pendingTable('b', 'b.csv')] });
    await openPage(core);
    await click(button('Add files'));
    await click(button('Remove', region('a.csv')));
    expect(core.called('data_pending_forget')).toEqual([{ tokens: ['a'] }]);
    await click(button('Knowledge base'));
    expect(core.called('data_pending_forget')).toEqual([{ tokens: ['a'] }, { tokens: ['b'] }]);
  });

  it('shows why the dialog failed, and an import into an existing dataset', async () => {
    const list = { value: [dataset(5, 'Costs')] };
    let pick: Handler = () => Promise.reject('The file dialog could not open.');
    const core = kbCore(list, { data_pick: (a, c) => pick(a, c), data_import: () => list.value[0] });
    await openPage(core);
    await click(button('Add files'));
    expect(alerts()).toEqual(['The file dialog could not open.']);
    pick = () => [pendingTable('t', 'q3.csv')];
    await click(button('Add files'));
    await choose(field('Into', region('q3.csv')), '5');
    await click(button('Import', region('q3.csv')));
    expect(core.called('data_import')[0]).toMatchObject({ token: 't', into: 5 });
  });
});

describe('a dataset', () => {
  const note = { id: 11, datasetId: 1, text: 'In euros', origin: 'model' as const, createdAt: 1, updatedAt: 1 };
  const withAll = () =>
    dataset(1, 'Shop', {
      tables: [table(10, 'orders', { links: [{ column: 'city', table: 'cities', refColumn: 'name' }] })],
      notes: [note],
      models: [{ id: 3, datasetId: 1, name: 'Churn', kind: 'logistic', target: 'churned', spec: {}, metrics: { auc: 0.81 }, dataVersion: 1, createdAt: 1 }],
      documents: [doc(20, 'a.pdf'), doc(21, 'b.pdf', { pinned: true })],
      version: 2,
    });

  it('shows its columns with profiles and links, and takes a description, notes and an Undo', async () => {
    const list = { value: [withAll()] };
    const core = kbCore(list, {
      data_describe_column: () => null,
      data_note_delete: () => {
        list.value = [{ ...withAll(), notes: [] }];
        return null;
      },
      data_note_add: (a) => ({ ...note, id: a.restoreId ?? 12, text: a.text, origin: a.origin }),
    });
    await openPage(core);
    await click(button('Shop'));
    const orders = region('Table orders');
    expect(texts('tbody tr', orders)).toEqual(['Ididintegerfilled: 3Describe', 'Citycitytext→ cities.nameDescribe']);
    await click(button('Describe City', orders));
    await typeIn(region('Description of City'), 'Where it was sent');
    await click(button('Save', orders));
    expect(core.called('data_describe_column')).toEqual([{ tableId: 10, position: 1, description: 'Where it was sent' }]);
    expect(texts('.note-origin')).toEqual(['Assistant']);
    expect(texts('.notice')).toContain('Made before the data last changed');
    expect(texts('.metrics div')).toEqual(['auc0.81']);

    await click(button('Delete note'));
    await click(button('Undo'));
    expect(core.called('data_note_add')).toEqual([{ datasetId: 1, text: 'In euros', origin: 'model', restoreId: 11 }]);
    await typeIn(field('New note'), 'Prices without VAT');
    await click(button('Add note'));
    expect(core.called('data_note_add')[1]).toEqual({ datasetId: 1, text: 'Prices without VAT', origin: 'user', restoreId: null });
  });

  it('keeps it on this computer, puts pinned documents first, and deletes only after asking', async () => {
    const list = { value: [withAll()] };
    const core = kbCore(list, {
      data_local_only: (a) => {
        list.value = [{ ...withAll(), localOnly: a.on }];
        return null;
      },
      data_delete: () => {
        list.value = [];
        return null;
      },
    });
    await openPage(core);
    await click(button('Shop'));
    expect(texts('.documents strong')).toEqual(['b.pdf', 'a.pdf']);
    await click(field('Kept on this computer') as unknown as HTMLElement);
    expect(core.called('data_local_only')).toEqual([{ id: 1, on: true }]);
    expect(texts('.hint')).toContain('Only local models can read this dataset.');
    await click(button('Delete dataset'));
    expect(texts('.confirm p')).toEqual(['Delete Shop with its tables, documents, notes and models?']);
    expect(core.called('data_delete')).toEqual([]);
    await click(button('Delete', region('Delete dataset')));
    expect(core.called('data_delete')).toEqual([{ id: 1 }]);
    expect(region('Dataset Shop')).toBeNull();
  });

  it('reads a document by pages, and describes a picture for the search', async () => {
    const passages = Array.from({ length: 40 }, (_, i) => ({ documentId: 20, document: 'a.pdf', page: i < 20 ? 1 : 2, unit: 'pages', text: `Passage ${i}` }));
    const list = { value: [dataset(1, 'Shop', { documents: [doc(20, 'a.pdf'), doc(22, 'p.png', { kind: 'image' })] })] };
    const core = kbCore(list, {
      data_read_document: (a) => ({ passages: passages.slice(0, 40), total: 85, from: a.from }),
      data_image: () => 'data:image/png;base64,AA==',
      data_document_text: () => null,
    });
    await openPage(core);
    await click(button('Shop'));
    await click(button('Read'));
    expect(texts('.reader h5')).toEqual(['Page 1', 'Page 2']);
    expect(texts('.reader-pages .hint')).toEqual(['1–40 of 85 passages']);
    await click(button('Next'));
    expect(core.called('data_read_document').at(-1)).toEqual({ documentId: 20, from: 40, limit: 40 });
    await click(button('Picture'));
    expect(screen.host.querySelector('.picture img')?.getAttribute('src')).toBe('data:image/png;base64,AA==');
    await typeIn(field('Describe this picture so it can be searched.'), 'A red bicycle');
    await click(button('Save description'));
    expect(core.called('data_document_text')).toEqual([{ documentId: 22, text: 'A red bicycle' }]);
  });
});

describe('asking the datasets', () => {
  it('searches the chosen ones and opens a hit in the reader at its page', async () => {
    const list = { value: [dataset(2, 'B'), dataset(1, 'A')] };
    const core = kbCore(list, {
      data_search: () => [{ documentId: 20, document: 'a.pdf', page: 3, unit: 'slides', text: 'Revenue grew.', before: 'Before.', after: 'After.' }],
      data_read_document: (a) => ({ passages: [{ documentId: 20, document: 'a.pdf', page: a.from === 0 ? 3 : 9, unit: 'slides', text: 'Revenue grew.' }], total: 1 }),
    });
    await openPage(core);
    await click(region('Ask B'));
    await typeIn(field('Search the documents'), ' revenue\u00a0grew ');
    await click(button('Search', region('Search')));
    expect(core.called('data_search')).toEqual([{ terms: ['revenue', 'grew'], datasetIds: [1], documentIds: null, limit: 20 }]);
    expect(texts('.hits .context')).toEqual(['Before.', 'After.']);
    await click(button('Open'));
    expect(texts('.reader h5')).toEqual(['Slide 3']);
  });

  it('runs a query into the grid, says when it is cut, and shows a refusal', async () => {
    const list = { value: [dataset(1, 'A')] };
    let answer: Handler = () => ({ columns: ['id', 'blob'], rows: [[1, '(binary)'], [null, 'x']], truncated: true, millis: 12 });
    const core = kbCore(list, { data_query: (a, c) => answer(a, c) });
    await openPage(core);
    await click(button('Query'));
    await typeIn(field('SQL'), 'SELECT * FROM t');
    await click(button('Run'));
    expect(core.called('data_query')).toEqual([{ sql: 'SELECT * FROM t', datasetIds: [1], tableIds: null, maxRows: 1000 }]);
    expect(texts('.query .hint')).toEqual(['Showing the first 2 rows. 12 ms']);
    expect(texts('[role="gridcell"]')).toEqual(['1', '(binary)', '', 'x']);
    answer = () => Promise.reject('Only reading statements can run here. The tables are: t.');
    await typeIn(field('SQL'), 'DELETE FROM t');
    await click(button('Run'));
    expect(alerts()).toEqual(['Only reading statements can run here. The tables are: t.']);
    expect(screen.host.querySelector('[role="grid"]')).toBeNull();
  });

  it('draws only the rows in view of a long answer', async () => {
    expect(visibleRows(50000, 0, 0)).toEqual([0, 40]);
    expect(visibleRows(50000, 28 * 1000, 280)).toEqual([990, 1020]);
    expect(visibleRows(50000, 28 * 49990, 280)).toEqual([49980, 50000]);
    const rows = Array.from({ length: 50000 }, (_, i) => [i, `r${i}`]);
    const root = createRoot(screen.host);
    screen.root = root;
    await act(async () => root.render(<Grid result={{ columns: ['n', 's'], rows: rowsOf(rows), truncated: false, millis: 1 }} />));
    expect(screen.host.querySelectorAll('[role="row"]').length).toBe(41);
  });

  // 3,000 rows found in the reply's text: the first batch at once, the others in tasks the test runs.
  const longAnswer = JSON.stringify({ columns: ['n', 's'], rows: Array.from({ length: 3000 }, (_, i) => [i, `r${i}`]), truncated: true, millis: 4 });

  it('keeps its row elements through scrolls, and counts the rows once all are found', async () => {
    const queue: (() => void)[] = [];
    const restore = useSchedule((work) => queue.push(work));
    const height = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight');
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
      configurable: true,
      get(this: HTMLElement) {
        return this.getAttribute('role') === 'grid' ? 280 : 0;
      },
    });
    try {
      const root = createRoot(screen.host);
      screen.root = root;
      await act(async () => root.render(<Grid result={readTable<Cell>(longAnswer) as unknown as QueryTable} />));
      const grid = screen.host.querySelector('[role="grid"]') as HTMLElement;
      const lines = () => Array.from(grid.querySelectorAll('.grid-line'));
      const shown = () => lines().map((r) => [r.getAttribute('aria-rowindex'), r.firstElementChild?.textContent]);
      expect(grid.getAttribute('aria-rowcount')).toBe('-1');
      expect(shown()).toEqual(Array.from({ length: 20 }, (_, i) => [String(i + 2), String(i)]));
      const scrollTo = async (top: number) => {
        grid.scrollTop = top;
        await act(async () => grid.dispatchEvent(new Event('scroll')));
      };
      const atTop = lines();
      await scrollTo(28 * 1000);
      expect(shown()).toEqual(Array.from({ length: 30 }, (_, i) => [String(990 + i + 2), String(990 + i)]));
      // A long jump writes into the elements there were.
      expect(atTop.every((r) => r.isConnected)).toBe(true);
      const before = new Map(lines().map((r) => [r.getAttribute('aria-rowindex'), r]));
      await scrollTo(28 * 1003);
      expect(shown()[0]).toEqual(['995', '993']);
      // A short one leaves the rows that stay where they are.
      expect(lines().filter((r) => before.get(r.getAttribute('aria-rowindex')) === r)).toHaveLength(27);
      await act(async () => {
        while (queue.length > 0) queue.shift()!();
      });
      expect(grid.getAttribute('aria-rowcount')).toBe('3001');
    } finally {
      if (height) Object.defineProperty(HTMLElement.prototype, 'clientHeight', height);
      restore();
    }
  });

  it('says each answer is cut once all its rows are found', async () => {
    const queue: (() => void)[] = [];
    const restore = useSchedule((work) => queue.push(work));
    try {
      const core = kbCore({ value: [dataset(1, 'A')] }, { data_query: () => new RawReply(longAnswer) });
      await openPage(core);
      await click(button('Query'));
      await typeIn(field('SQL'), 'SELECT * FROM t');
      await click(button('Run'));
      expect(texts('.query .hint')).toEqual(['4 ms']);
      expect(texts('[role="gridcell"]').slice(0, 4)).toEqual(['0', 'r0', '1', 'r1']);
      await act(async () => {
        while (queue.length > 0) queue.shift()!();
      });
      expect(texts('.query .hint')).toEqual(['Showing the first 3,000 rows. 4 ms']);
      // And so with the next answer.
      await typeIn(field('SQL'), 'SELECT * FROM t ORDER BY n DESC');
      await click(button('Run'));
      expect(texts('.query .hint')).toEqual(['4 ms']);
      await act(async () => {
        while (queue.length > 0) queue.shift()!();
      });
      expect(texts('.query .hint')).toEqual(['Showing the first 3,000 rows. 4 ms']);
    } finally {
      restore();
    }
  });
});

describe('from the chat', () => {
  it('adds a sent attachment to the Knowledge base as a card', async () => {
    const sent = { seq: 0, role: 'user', display: 'See file', content: 'See file', meta: JSON.stringify({ v: 2, attachments: [{ name: 'q3.csv', kind: 'text', size: 10, fileId: 'ab'.repeat(12) }] }) };
    const { core } = chatCore({
      conversations_list: () => [{ id: 'c1', title: 'Q3', updatedAt: 1 }],
      conversation_messages: () => [sent],
      data_chat_prune: () => null,
      data_chat_get: () => ({ all: false, datasets: [], documents: [], tables: [] }),
      data_list: () => [],
      data_preview_attachment: (a) => pendingTable('att', a.name),
      data_pending_forget: () => null,
    });
    await mount(core);
    await click(screen.host.querySelector('.conversation button, .conversations li button') as HTMLElement);
    await click(button('Add q3.csv to the Knowledge base'));
    expect(core.called('data_preview_attachment')).toEqual([{ id: 'ab'.repeat(12), name: 'q3.csv' }]);
    expect(region('q3.csv')).not.toBeNull();
  });

  it('binds data to a new chat with its first message, and says what a cloud model does not get', async () => {
    const list = [dataset(1, 'Private', { localOnly: true }), dataset(2, 'Open')];
    const { core } = chatCore({
      data_list: () => list,
      data_chat_prune: () => null,
      data_chat_set: () => null,
      data_chat_get: () => ({ all: true, datasets: [], documents: [], tables: [] }),
      cloud_chat: () => null,
    });
    await mount(core);
    await act(async () => (screen.host.querySelector('.picker select') as HTMLSelectElement).focus());
    await settle();
    await click(button('Data'));
    await click(field('All data') as unknown as HTMLElement);
    expect(texts('.data-withheld')).toEqual(["1 of the chosen datasets stay on this computer and aren't shared with m1."]);
    expect(core.called('data_chat_set')).toEqual([]);
    const box = screen.host.querySelector('#composer-text') as HTMLTextAreaElement;
    await typeIn(box, 'Hello');
    await press(box, 'Enter');
    await settle();
    expect(core.called('data_chat_set')).toEqual([{ conversationId: expect.any(String), sources: { all: true, datasets: [], documents: [], tables: [] } }]);
    expect(core.called('cloud_chat')).toHaveLength(1);
  });
});
