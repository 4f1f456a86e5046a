// The data workspace: picked files waiting to be imported, datasets with their tables, documents, notes
// and saved models, the chat's bindings, the passage search and read-only queries. Arguments to commands
// are built in this folder and nowhere else (see index.ts).
import { invoke, invokeExact, invokeText } from '../ipc';
import { readTable, type RowList } from '../tableText';

// A value that may be a 64-bit integer: read with exact integers, so one beyond what a number holds
// exactly comes as its decimal text.
export type Exact = number | string;

// The eight column kinds an import knows.
export const kColumnKinds = ['integer', 'number', 'money', 'percent', 'date', 'datetime', 'bool', 'text'] as const;
export type ColumnKind = (typeof kColumnKinds)[number];

export interface SheetColumn {
  label: string;
  kind: string;
  // Cells of the sample that don't fit the guessed kind.
  unreadable: number;
}

export interface SheetInfo {
  index: number;
  label: string;
  // 1-based; 0 when the sheet has no header row.
  headerRow: number;
  columns: SheetColumn[];
  sample: string[][];
  rows: number;
  skipped: number;
  dayFirst: boolean;
}

export interface DocumentStats {
  pages: number | null;
  unit: string;
  chars: number;
  passages: number;
  snippet: string;
}

export interface PendingData {
  token: string;
  name: string;
  kind: 'table' | 'document' | 'image';
  sheets: SheetInfo[];
  document: DocumentStats | null;
  image: string | null;
  error: string | null;
}

// How one sheet is imported; a null choice leaves the import's own reading of it.
export interface SheetChoice {
  index: number;
  include: boolean;
  headerRow: number | null;
  kinds: string[] | null;
  dayFirst: boolean | null;
  label: string | null;
}

export interface ImportProgress {
  token: string;
  rows: number;
}

export interface DatasetColumn {
  position: number;
  name: string;
  label: string;
  kind: string;
  description: string | null;
  unreadable: number;
  // Figures of the column's values (filled, distinct, min, max, top…), as the import found them.
  profile: Record<string, unknown> | null;
}

export interface ColumnLink {
  column: string;
  table: string;
  refColumn: string;
}

export interface DatasetTable {
  id: number;
  name: string;
  label: string;
  source: string;
  rows: number;
  skipped: number;
  columns: DatasetColumn[];
  links: ColumnLink[];
}

export interface DatasetNote {
  id: number;
  datasetId: number;
  text: string;
  origin: 'user' | 'model';
  createdAt: number;
  updatedAt: number;
}

export interface DatasetModel {
  id: number;
  datasetId: number;
  name: string;
  kind: string;
  target: string;
  spec: unknown;
  metrics: unknown;
  dataVersion: number;
  createdAt: number;
}

export interface DatasetDocument {
  id: number;
  name: string;
  kind: string;
  pages: number | null;
  unit: string | null;
  chars: number;
  passages: number;
  described: boolean;
  preview: string;
  createdAt: number;
  pinned: boolean;
}

export interface Dataset {
  id: number;
  name: string;
  localOnly: boolean;
  version: number;
  createdAt: number;
  updatedAt: number;
  tables: DatasetTable[];
  notes: DatasetNote[];
  models: DatasetModel[];
  documents: DatasetDocument[];
}

export interface ChatSources {
  all: boolean;
  datasets: number[];
  documents: number[];
  tables: number[];
}

export interface PassageHit {
  documentId: number;
  document: string;
  page: number | null;
  unit: string | null;
  text: string;
  before?: string | null;
  after?: string | null;
}

export interface PassagePage {
  passages: PassageHit[];
  total: number;
}

export type Cell = Exact | boolean | null;

export interface QueryResult {
  columns: string[];
  rows: Cell[][];
  truncated: boolean;
  millis: number;
}

// A query's answer for the grid: the rows are found in the reply's text as they are needed, so a large
// answer is not built up front (see tableText.ts).
export interface QueryTable {
  columns: string[];
  rows: RowList<Cell>;
  truncated: boolean;
  millis: number;
}

export const kNoSources: ChatSources = { all: false, datasets: [], documents: [], tables: [] };

export const data = {
  // The file dialog; one entry per picked file, [] when it was cancelled.
  pick: () => invoke<PendingData[]>('data_pick'),
  // A chat attachment's kept copy, by its file id.
  previewAttachment: (fileId: string, name: string) => invoke<PendingData>('data_preview_attachment', { id: fileId, name }),
  forget: (tokens: string[]) => invoke<null>('data_pending_forget', { tokens }),
  // Into an existing dataset (`into`) or a new one named `name`.
  import: (token: string, into: number | null, name: string, sheets: SheetChoice[]) =>
    invoke<Dataset>('data_import', { token, into, name, sheets }),
  list: () => invokeExact<Dataset[]>('data_list'),
  rename: (id: number, name: string) => invoke<null>('data_rename', { id, name }),
  setLocalOnly: (id: number, on: boolean) => invoke<null>('data_local_only', { id, on }),
  remove: (id: number) => invoke<null>('data_delete', { id }),
  removeTable: (tableId: number) => invoke<null>('data_delete_table', { tableId }),
  // null clears the description.
  describeColumn: (tableId: number, position: number, description: string | null) =>
    invoke<null>('data_describe_column', { tableId, position, description }),
  removeDocument: (documentId: number) => invoke<null>('data_delete_document', { documentId }),
  pinDocument: (documentId: number, on: boolean) => invoke<null>('data_document_pin', { documentId, on }),
  // The description a picture is searched by.
  describePicture: (documentId: number, text: string) => invoke<null>('data_document_text', { documentId, text }),
  // The picture as a data address.
  image: (documentId: number) => invoke<string>('data_image', { documentId }),
  read: (documentId: number, from: number, limit: number) => invoke<PassagePage>('data_read_document', { documentId, from, limit }),
  // `documentIds` null searches every document of the datasets.
  search: (terms: string[], datasetIds: number[], limit: number, documentIds: number[] | null = null) =>
    invoke<PassageHit[]>('data_search', { terms, datasetIds, documentIds, limit }),
  // `tableIds` null reads every table of the datasets.
  query: (sql: string, datasetIds: number[], maxRows: number, tableIds: number[] | null = null) =>
    invokeExact<QueryResult>('data_query', { sql, datasetIds, tableIds, maxRows }),
  // The same call, its answer for the grid.
  queryTable: (sql: string, datasetIds: number[], maxRows: number, tableIds: number[] | null = null) =>
    invokeText('data_query', { sql, datasetIds, tableIds, maxRows }).then((text) => readTable<Cell>(text) as unknown as QueryTable),
  addNote: (datasetId: number, text: string, origin: 'user' | 'model' = 'user') =>
    invoke<DatasetNote>('data_note_add', { datasetId, text, origin, restoreId: null }),
  // A deleted note back under its own id.
  restoreNote: (note: DatasetNote) =>
    invoke<DatasetNote>('data_note_add', { datasetId: note.datasetId, text: note.text, origin: note.origin, restoreId: note.id }),
  updateNote: (id: number, text: string) => invoke<DatasetNote>('data_note_update', { id, text }),
  removeNote: (id: number) => invoke<null>('data_note_delete', { id }),
  saveModel: (datasetId: number, name: string, kind: string, target: string, spec: unknown, metrics: unknown) =>
    invoke<DatasetModel>('data_model_save', { datasetId, name, kind, target, spec, metrics }),
  removeModel: (id: number) => invoke<null>('data_model_delete', { id }),
  setChatSources: (conversationId: string, sources: ChatSources) =>
    invoke<null>('data_chat_set', { conversationId, sources }),
  chatSources: (conversationId: string) => invoke<ChatSources>('data_chat_get', { conversationId }),
  // `keep` must be every conversation there is: the bindings of the others go.
  pruneChats: (keep: string[]) => invoke<null>('data_chat_prune', { keep }),
};
