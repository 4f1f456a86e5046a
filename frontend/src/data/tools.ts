// The chat's data tools: passage search over the chosen documents and read-only SQL over the chosen
// tables. They only read what the user chose for the chat, so no question is asked; what they may read
// is worked out afresh for each call by the same rule that guards every request (local-only datasets
// stay with local models).
import { data, type PassageHit, type QueryResult } from '../core/commands';
import type { ChatTool, TurnInfo } from '../chat/tools';
import { chatTools } from '../chat/tools';
import type { Json } from '../chat/providers';
import { hasSources, chatBindings } from './bindings';
import { canQuery, kQueryTool, kSearchTool, reachFor, type Reach } from './privacy';

export const kMaxHits = 20;
export const kToolRows = 200;
// Cells longer than this are cut in a result the model reads.
const kMaxCellChars = 200;

export const kNoDocuments = 'No documents are chosen for this chat.';
export const kNoTables = 'No tables are chosen for this chat.';
export const kTermsRefusal = `${kSearchTool} needs "terms": one or more search words.`;
export const kSqlRefusal = `${kQueryTool} needs "sql": one SELECT statement.`;
export const kNoHits = 'No passage matches those terms.';

function readTerms(args: Json): string[] | null {
  if (!Array.isArray(args.terms)) return null;
  const terms = args.terms.filter((t): t is string => typeof t === 'string').flatMap((t) => t.split(/\s+/u)).filter((t) => t !== '');
  return terms.length > 0 ? terms : null;
}

function readLimit(args: Json): number {
  const n = typeof args.limit === 'number' && Number.isFinite(args.limit) ? Math.trunc(args.limit) : kMaxHits;
  return Math.min(kMaxHits, Math.max(1, n));
}

const singular = (unit: string | null) => (unit === 'slides' ? 'slide' : 'page');

// One hit as the model reads it: where it is, its text, and the context around it.
export function hitText(h: PassageHit): string {
  const where = h.page !== null ? `${h.document}, ${singular(h.unit)} ${h.page}` : h.document;
  const parts = [`${where}: ${h.text}`];
  if (h.before) parts.unshift(`(before) ${h.before}`);
  if (h.after) parts.push(`(after) ${h.after}`);
  return parts.join('\n');
}

const cellText = (v: unknown) => {
  const t = v === null ? '' : typeof v === 'string' ? v : String(v);
  const one = t.replace(/\s+/g, ' ');
  return one.length > kMaxCellChars ? `${one.slice(0, kMaxCellChars - 1)}…` : one;
};

// A result as a text table, one row a line.
export function resultText(r: QueryResult): string {
  const lines = [r.columns.join(' | '), ...r.rows.map((row) => row.map(cellText).join(' | '))];
  const count = `${r.rows.length} row${r.rows.length === 1 ? '' : 's'}`;
  lines.push(r.truncated ? `(${count} shown; the result is truncated: there are more rows)` : `(${count})`);
  return lines.join('\n');
}

// The datasets a result may have come from, kept with the answer.
function noteRead(turn: TurnInfo, ids: number[]): void {
  for (const id of ids) turn.data?.turn.add(id);
}

// Stands for data whose dataset could not be told (the list was unreadable): no dataset has this id, so
// a cloud model is refused the chat as if the dataset were gone.
export const kUnknownDataset = 0;

function ownersOf(reach: Reach, documentIds: number[]): number[] {
  if (!reach.list) return [...reach.datasetIds, kUnknownDataset];
  const owner = new Map<number, number>();
  for (const d of reach.list) for (const doc of d.documents) owner.set(doc.id, d.id);
  return [...new Set(documentIds.flatMap((id) => (owner.has(id) ? [owner.get(id)!] : [])))];
}

export const searchTool = (turn: TurnInfo): ChatTool => ({
  name: kSearchTool,
  description: 'Search the documents chosen for this chat. Gives the best passages with where they are.',
  parameters: {
    type: 'object',
    properties: {
      terms: { type: 'array', items: { type: 'string' }, minItems: 1, description: 'Words to look for.' },
      limit: { type: 'integer', minimum: 1, maximum: kMaxHits, description: 'How many passages at most.' },
    },
    required: ['terms'],
  },
  describe: (args) => (readTerms(args) ? { kind: 'run' } : { kind: 'refuse', text: kTermsRefusal }),
  run: async (args, context) => {
    const terms = readTerms(args);
    if (!terms || !turn.target) return { text: kTermsRefusal };
    const reach = await reachFor(turn.target, turn.chatId);
    if (!reach.documents) return { text: kNoDocuments };
    context.note('Searching the documents…');
    context.step(`Searched documents for ${terms.join(' ')}`);
    const hits = await data.search(terms, reach.datasetIds, readLimit(args), reach.documentIds);
    noteRead(turn, ownersOf(reach, hits.map((h) => h.documentId)));
    return { text: hits.length === 0 ? kNoHits : hits.map(hitText).join('\n\n') };
  },
});

export const queryTool = (turn: TurnInfo): ChatTool => ({
  name: kQueryTool,
  description: 'Run one read-only SQLite SELECT over the tables chosen for this chat. Gives at most 200 rows.',
  parameters: {
    type: 'object',
    properties: { sql: { type: 'string', description: 'One SELECT statement.' } },
    required: ['sql'],
  },
  describe: (args) => (typeof args.sql === 'string' && args.sql.trim() !== '' ? { kind: 'run' } : { kind: 'refuse', text: kSqlRefusal }),
  run: async (args, context) => {
    if (typeof args.sql !== 'string' || !turn.target) return { text: kSqlRefusal };
    const reach = await reachFor(turn.target, turn.chatId);
    if (!canQuery(reach)) return { text: kNoTables };
    context.note('Running a query…');
    // A refusal throws: the loop gives it to the model as the tool's error, and the step says so.
    const result = await data.query(args.sql, reach.datasetIds, kToolRows, reach.tableIds);
    const owners = new Set([...reach.datasetIds, ...reach.tables.filter((t) => reach.tableIds.includes(t.table.id)).map((t) => t.dataset.id)]);
    if (!reach.list) owners.add(kUnknownDataset);
    noteRead(turn, [...owners]);
    const text = resultText(result);
    context.step(`Ran a query: ${args.sql.trim()}\n${text}`);
    return { text };
  },
});

// Offered in a turn whose chat has data chosen; the guard leaves out the one whose sources are withheld.
export function registerDataTools(): () => void {
  const bound = (turn: TurnInfo) => turn.target !== undefined && turn.data !== undefined && hasSources(chatBindings().sourcesOf(turn.chatId));
  const out = [
    chatTools().register((turn) => (bound(turn) ? searchTool(turn) : null)),
    chatTools().register((turn) => (bound(turn) ? queryTool(turn) : null)),
  ];
  return () => out.forEach((f) => f());
}
