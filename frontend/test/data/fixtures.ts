// Small datasets and picked files as the core would list them, for the data tests.
import type { Dataset, DatasetDocument, DatasetTable, PendingData, SheetInfo } from '../../src/core/commands';

export function table(id: number, name: string, over: Partial<DatasetTable> = {}): DatasetTable {
  return {
    id,
    name,
    label: name,
    source: `${name}.csv`,
    rows: 3,
    skipped: 0,
    columns: [
      { position: 0, name: 'id', label: 'Id', kind: 'integer', description: null, unreadable: 0, profile: { filled: 3 } },
      { position: 1, name: 'city', label: 'City', kind: 'text', description: null, unreadable: 0, profile: null },
    ],
    links: [],
    ...over,
  };
}

export function doc(id: number, name: string, over: Partial<DatasetDocument> = {}): DatasetDocument {
  return { id, name, kind: 'pdf', pages: 2, unit: 'pages', chars: 900, passages: 3, described: false, preview: 'The start.', createdAt: 1, pinned: false, ...over };
}

export function dataset(id: number, name: string, over: Partial<Dataset> = {}): Dataset {
  return { id, name, localOnly: false, version: 1, createdAt: id, updatedAt: id, tables: [], notes: [], models: [], documents: [], ...over };
}

export function sheet(index: number, over: Partial<SheetInfo> = {}): SheetInfo {
  return {
    index,
    label: `Sheet${index + 1}`,
    headerRow: 1,
    columns: [
      { label: 'Id', kind: 'integer', unreadable: 0 },
      { label: 'When', kind: 'date', unreadable: 2 },
    ],
    sample: [
      ['1', '2026-01-02'],
      ['2', 'soon'],
    ],
    rows: 100,
    skipped: 1,
    dayFirst: true,
    ...over,
  };
}

export function pendingTable(token: string, name = 'sales.xlsx', sheets = [sheet(0), sheet(1, { rows: 50 })]): PendingData {
  return { token, name, kind: 'table', sheets, document: null, image: null, error: null };
}
