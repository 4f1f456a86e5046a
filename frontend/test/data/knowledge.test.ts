// The Knowledge base store on a fake core: the choices sent with an import (only what changed), the
// progress of an import, files let go on removal and on leaving, a note brought back under its own id,
// an expired pick, and the list read again after each change.
import { afterEach, describe, expect, it } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import { importTotal, kPendingLifeMs, kPickAgain, KnowledgeBase, sheetChoices, stemOf, type SheetEdit } from '../../src/data/knowledge';
import { deferred, FakeCore } from '../fake-core';
import { dataset, pendingTable, sheet } from './fixtures';

afterEach(() => useBridge(null));

function setUp(handlers: ConstructorParameters<typeof FakeCore>[0] = {}, now = () => 1000) {
  const core = new FakeCore({ data_list: () => [], data_pending_forget: () => null, ...handlers });
  useBridge(core.bridge());
  const kb = new KnowledgeBase(now);
  return { core, kb };
}

describe('sheet choices', () => {
  const sheets = [sheet(0), sheet(3, { headerRow: 0, dayFirst: false, label: 'Costs' })];
  const untouched = { include: true, headerRow: null, kinds: null, dayFirst: null, label: null };
  const cases: { name: string; edits: Record<number, SheetEdit>; expected: object[] }[] = [
    { name: 'untouched sheets send only their index', edits: {}, expected: [{ index: 0, ...untouched }, { index: 3, ...untouched }] },
    {
      name: 'a changed kind sends every kind',
      edits: { 0: { kinds: ['text', 'date'] } },
      expected: [{ index: 0, ...untouched, kinds: ['text', 'date'] }, { index: 3, ...untouched }],
    },
    { name: 'a kind changed back sends none', edits: { 0: { kinds: ['integer', 'date'] } }, expected: [{ index: 0, ...untouched }, { index: 3, ...untouched }] },
    {
      name: 'values set to what the preview shows stay null',
      edits: { 3: { headerRow: 0, dayFirst: false, label: 'Costs', include: true } },
      expected: [{ index: 0, ...untouched }, { index: 3, ...untouched }],
    },
    {
      name: 'changed values go as changed',
      edits: { 0: { include: false }, 3: { headerRow: 2, dayFirst: true, label: 'Costs 2026' } },
      expected: [
        { index: 0, ...untouched, include: false },
        { index: 3, include: true, headerRow: 2, kinds: null, dayFirst: true, label: 'Costs 2026' },
      ],
    },
  ];
  it.each(cases)('$name', ({ edits, expected }) => {
    expect(sheetChoices(sheets, edits)).toEqual(expected);
  });

  it('counts the rows of the included sheets as the import total', () => {
    const card = { pending: pendingTable('t'), edits: {} } as Parameters<typeof importTotal>[0];
    expect(importTotal(card)).toBe(150);
    expect(importTotal({ ...card, edits: { 1: { include: false } } })).toBe(100);
  });

  it.each([
    ['sales.xlsx', 'sales'],
    ['archive.tar.gz', 'archive.tar'],
    ['.hidden', '.hidden'],
    ['README', 'README'],
  ])('names a new dataset %s after its stem %s', (name, stem) => expect(stemOf(name)).toBe(stem));
});

describe('the store', () => {
  it('imports with the changed kind, follows the progress of its own token and opens the dataset', async () => {
    const answer = deferred<unknown>();
    const made = dataset(9, 'sales');
    let lists = 0;
    const { core, kb } = setUp({
      data_pick: () => [pendingTable('tok1'), pendingTable('tok2', 'other.csv')],
      data_import: () => answer.promise,
      data_list: () => (lists++ === 0 ? [] : [made]),
    });
    await kb.load();
    await kb.pick();
    expect(kb.view().cards.map((c) => [c.pending.token, c.name, c.into])).toEqual([
      ['tok1', 'sales', null],
      ['tok2', 'other', null],
    ]);
    kb.setKind('tok1', 0, 1, 'text');
    const importing = kb.import('tok1');
    for (const [token, rows] of [['tok1', 40], ['tok2', 99], ['tok1', 120], ['tok1', 80]] as const) core.event('data-import-progress', { token, rows });
    // Rows only go up, and another file's events are not this one's.
    expect(kb.view().cards.map((c) => [c.importing, c.rows])).toEqual([
      [true, 120],
      [false, 0],
    ]);
    answer.resolve(made);
    expect(await importing).toBe(true);
    expect(core.called('data_import')).toEqual([
      {
        token: 'tok1',
        into: null,
        name: 'sales',
        sheets: [
          { index: 0, include: true, headerRow: null, kinds: ['integer', 'text'], dayFirst: null, label: null },
          { index: 1, include: true, headerRow: null, kinds: null, dayFirst: null, label: null },
        ],
      },
    ]);
    expect(kb.view()).toMatchObject({ opened: 9, datasets: [made] });
    expect(kb.view().cards.map((c) => c.pending.token)).toEqual(['tok2']);
  });

  it('lets the core forget files on removal and on leaving, but not one being imported', async () => {
    const answer = deferred<unknown>();
    const { core, kb } = setUp({ data_pick: () => [pendingTable('a'), pendingTable('b'), pendingTable('c')], data_import: () => answer.promise });
    await kb.pick();
    await kb.remove('a');
    void kb.import('b');
    await kb.leave();
    expect(core.called('data_pending_forget')).toEqual([{ tokens: ['a'] }, { tokens: ['c'] }]);
    expect(kb.view().cards.map((c) => c.pending.token)).toEqual(['b']);
    await kb.leave();
    expect(core.called('data_pending_forget')).toHaveLength(2);
  });

  it('says to pick again for a file past its time, and for the core saying so, without importing', async () => {
    let now = 0;
    const { core, kb } = setUp({ data_pick: () => [pendingTable('old'), pendingTable('gone')], data_import: () => Promise.reject(kPickAgain) }, () => now);
    await kb.pick();
    now = kPendingLifeMs;
    expect(await kb.import('old')).toBe(false);
    expect(core.called('data_import')).toEqual([]);
    now = kPendingLifeMs - 1;
    expect(await kb.import('gone')).toBe(false);
    expect(kb.view().cards.map((c) => [c.expired, c.error, c.importing])).toEqual([
      [true, kPickAgain, false],
      [true, kPickAgain, false],
    ]);
  });

  it('keeps the card with the refusal when an import fails, and does not import a file that could not be read', async () => {
    const unreadable = { ...pendingTable('bad'), sheets: [], error: 'This picture is too big (25 MB); the limit is 20 MB' };
    const { core, kb } = setUp({ data_pick: () => [pendingTable('t'), unreadable], data_import: () => Promise.reject('The file changed since it was picked.') });
    await kb.pick();
    expect(await kb.import('t')).toBe(false);
    expect(await kb.import('bad')).toBe(false);
    expect(core.called('data_import').map((a) => a.token)).toEqual(['t']);
    expect(kb.view().cards[0]).toMatchObject({ importing: false, error: 'The file changed since it was picked.', expired: false });
  });

  it('brings a deleted note back under its own id, text and origin', async () => {
    const note = { id: 41, datasetId: 3, text: 'Amounts in euros', origin: 'model' as const, createdAt: 5, updatedAt: 6 };
    const { core, kb } = setUp({ data_note_delete: () => null, data_note_add: (a) => ({ ...note, id: a.restoreId }) });
    expect(await kb.removeNote(note)).toBeNull();
    expect(kb.view().deletedNote).toEqual(note);
    expect(await kb.undoNote()).toBeNull();
    expect(core.called('data_note_add')).toEqual([{ datasetId: 3, text: 'Amounts in euros', origin: 'model', restoreId: 41 }]);
    expect(kb.view().deletedNote).toBeNull();
  });

  it('reads the list again after every change, also a refused one, and keeps the refusal', async () => {
    const { core, kb } = setUp({ data_rename: () => null, data_delete: () => Promise.reject('data storage is unavailable') });
    expect(await kb.rename(1, 'New')).toBeNull();
    expect(await kb.removeDataset(1)).toBe('data storage is unavailable');
    expect(kb.view().actionError).toBe('data storage is unavailable');
    expect(core.calls.map((c) => c.command)).toEqual(['data_rename', 'data_list', 'data_delete', 'data_list']);
  });

  it('sends a column description cleared to nothing as null', async () => {
    const { core, kb } = setUp({ data_describe_column: () => null });
    await kb.describeColumn(4, 2, '  ');
    await kb.describeColumn(4, 2, 'Order number');
    expect(core.called('data_describe_column')).toEqual([
      { tableId: 4, position: 2, description: null },
      { tableId: 4, position: 2, description: 'Order number' },
    ]);
  });

  it('closes a dataset that is no longer listed', async () => {
    let list = [dataset(2, 'a'), dataset(1, 'b')];
    const { kb } = setUp({ data_list: () => list, data_delete: () => null });
    await kb.load();
    kb.open(2);
    list = [dataset(1, 'b')];
    await kb.removeDataset(2);
    expect(kb.view().opened).toBeNull();
  });
});
