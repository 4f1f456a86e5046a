// Datasets kept on this computer: a dataset marked local-only is read by local models alone. Every chat
// request passes `guardRequest` just before it is sent: for a cloud model it leaves out everything of a
// local-only dataset (the data tools' sources, the tables and notes described to the model) and refuses
// a chat whose earlier answers read such data. The flags are read afresh for every request; when they
// can't be read, every dataset counts as local-only.
import { data, kNoSources, type ChatSources, type Dataset, type DatasetTable } from '../core/commands';
import { routeOf, type ChatRequest, type ChatTarget } from '../chat/providers';
import { chatBindings, hasSources } from './bindings';

export const kSearchTool = 'search_documents';
export const kQueryTool = 'query_data';
const kDataTools = new Set([kSearchTool, kQueryTool]);

export const kKeptHere = 'This chat holds data kept on this computer. Pick a local model, or start a new chat.';
export const withheldText = (n: number, model: string) => `${n} of the chosen datasets stay on this computer and aren't shared with ${model}.`;

// The longest description of the chosen data that goes with a request.
export const kMaxPromptChars = 8000;

// Local models run on this computer: the app's own, and those an Ollama server lists. Everything else
// is a cloud model, custom connections to this computer's loopback included (what they forward to is
// not known).
export const isLocalTarget = (t: ChatTarget) => t.kind === 'local' || routeOf(t) === 'ollama';

export class DataRefusal extends Error {
  constructor(sentence: string) {
    super(sentence);
    this.name = 'DataRefusal';
  }
}

// What requests to one target may draw on.
export interface Reach {
  local: boolean;
  // null when the list could not be read.
  list: Dataset[] | null;
  datasetIds: number[];
  documentIds: number[];
  tableIds: number[];
  // The tables the model may query, with their datasets.
  tables: { table: DatasetTable; dataset: Dataset }[];
  // The datasets whose notes go with the tables.
  datasets: Dataset[];
  documents: boolean;
  // Chosen datasets left out because they stay on this computer.
  withheld: number;
}

const unique = (ids: number[]) => [...new Set(ids)];

// The sources that requests to a local or a cloud model may use, from the chat's choice and the list as
// just read (null: unreadable, so every dataset counts as local-only).
export function reachOf(local: boolean, sources: ChatSources, list: Dataset[] | null): Reach {
  const byId = new Map((list ?? []).map((d) => [d.id, d]));
  const ownerOfDocument = new Map<number, Dataset>();
  const ownerOfTable = new Map<number, Dataset>();
  for (const d of list ?? []) {
    for (const doc of d.documents) ownerOfDocument.set(doc.id, d);
    for (const t of d.tables) ownerOfTable.set(t.id, d);
  }
  // Without the list nothing is known to be shared, and nothing is known to exist.
  const readable = (d: Dataset | undefined) => (list === null ? local : d !== undefined && (local || !d.localOnly));
  const chosen = unique(sources.all ? (list ?? []).map((d) => d.id) : sources.datasets);
  const datasetIds = chosen.filter((id) => readable(byId.get(id)));
  const documentIds = unique(sources.documents).filter((id) => readable(ownerOfDocument.get(id)));
  const tableIds = unique(sources.tables).filter((id) => readable(ownerOfTable.get(id)));

  const owners = unique([
    ...chosen,
    ...sources.documents.flatMap((id) => (ownerOfDocument.has(id) ? [ownerOfDocument.get(id)!.id] : [])),
    ...sources.tables.flatMap((id) => (ownerOfTable.has(id) ? [ownerOfTable.get(id)!.id] : [])),
  ]);
  const withheld = local ? 0 : list === null ? owners.length : owners.filter((id) => byId.get(id)?.localOnly).length;

  const datasets = datasetIds.flatMap((id) => (byId.has(id) ? [byId.get(id)!] : []));
  const tables = datasets.flatMap((dataset) => dataset.tables.map((table) => ({ table, dataset })));
  for (const id of tableIds) {
    const dataset = ownerOfTable.get(id);
    const table = dataset?.tables.find((t) => t.id === id);
    if (dataset && table && !tables.some((x) => x.table.id === id)) tables.push({ table, dataset });
  }
  const noteDatasets = [...datasets];
  for (const { dataset } of tables) if (!noteDatasets.includes(dataset)) noteDatasets.push(dataset);
  const documents =
    list === null ? datasetIds.length + documentIds.length > 0 : documentIds.length > 0 || datasets.some((d) => d.documents.length > 0);
  return {
    local,
    list,
    datasetIds,
    documentIds,
    tableIds,
    tables: list === null ? [] : tables,
    datasets: noteDatasets,
    documents,
    withheld,
  };
}

// Whether the model may query tables: some are chosen and readable (without the list, some are bound).
export const canQuery = (r: Reach) => (r.list === null ? r.datasetIds.length + r.tableIds.length > 0 : r.tables.length > 0);

// The tables as the model reads them: SQL names, columns, links, and the datasets' notes.
export function dataPrompt(r: Reach): string {
  const lines: string[] = ['Data chosen for this chat is available through tools.'];
  if (r.documents) lines.push(`Documents: call ${kSearchTool} with search terms to read passages of them.`);
  if (canQuery(r)) {
    lines.push(`Tables: call ${kQueryTool} with one SQLite SELECT statement over these tables.`);
    for (const { table } of r.tables) {
      const columns = table.columns.map((c) => {
        const about = c.description ? `: ${c.description}` : '';
        return `  - ${c.name} ("${c.label}", ${c.kind})${about}`;
      });
      lines.push(`Table ${table.name} ("${table.label}", ${table.rows} rows):`, ...columns);
      for (const l of table.links) lines.push(`  ${l.column} refers to ${l.table}.${l.refColumn}`);
    }
  }
  for (const d of r.datasets) {
    if (d.notes.length === 0) continue;
    lines.push(`Notes on ${d.name}:`, ...d.notes.map((n) => `  - ${n.text}`));
  }
  const text = lines.join('\n');
  return text.length <= kMaxPromptChars ? text : `${Array.from(text).slice(0, kMaxPromptChars - 1).join('')}…`;
}

async function readList(): Promise<Dataset[] | null> {
  try {
    return await data.list();
  } catch {
    return null;
  }
}

// What this chat's requests to the target may read now: the binding, and the flags read afresh.
export async function reachFor(target: ChatTarget, chatId: string): Promise<Reach> {
  const local = isLocalTarget(target);
  const sources = chatBindings().sourcesOf(chatId);
  if (!hasSources(sources)) return reachOf(local, kNoSources, []);
  return reachOf(local, sources, await readList());
}

function withoutDataTools(request: ChatRequest, keep: (name: string) => boolean): ChatRequest {
  const tools = (request.tools ?? []).filter((t) => !kDataTools.has(t.name) || keep(t.name));
  const out: ChatRequest = { ...request, tools };
  if (tools.length === 0) {
    delete out.tools;
    delete out.toolChoice;
  }
  return out;
}

// The request as it may go to the target. Throws the refusal when the chat already holds data that the
// target may not have.
export async function guardRequest(target: ChatTarget, request: ChatRequest): Promise<ChatRequest> {
  const use = request.data;
  const { data: _use, ...plain } = request;
  const carries = (request.tools ?? []).some((t) => kDataTools.has(t.name));
  if (!use) return carries ? withoutDataTools(plain, () => false) : plain;
  const local = isLocalTarget(target);
  const sources = chatBindings().sourcesOf(use.chatId);
  const used = unique([...use.history, ...use.turn]);
  if (!hasSources(sources) && (local || used.length === 0)) return withoutDataTools(plain, () => false);
  const list = await readList();
  if (!local) {
    const known = new Map((list ?? []).map((d) => [d.id, d]));
    if (used.some((id) => list === null || !known.has(id) || known.get(id)!.localOnly)) throw new DataRefusal(kKeptHere);
  }
  const reach = reachOf(local, sources, list);
  const offered = new Set<string>();
  if (reach.documents) offered.add(kSearchTool);
  if (canQuery(reach)) offered.add(kQueryTool);
  const out = withoutDataTools(plain, (name) => offered.has(name));
  if (!(out.tools ?? []).some((t) => kDataTools.has(t.name))) return out;
  return { ...out, messages: [{ role: 'system', content: dataPrompt(reach) }, ...out.messages] };
}
