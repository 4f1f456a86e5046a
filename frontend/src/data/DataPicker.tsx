// The composer's "Data" choice: all data, or datasets, documents and tables for this chat; and, for a
// cloud model, how many of the chosen datasets stay on this computer.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { kNoSources, type ChatSources, type Dataset } from '../core/commands';
import type { ChatTarget } from '../chat/providers';
import { Problem } from '../ui/Problem';
import { chatBindings, hasSources } from './bindings';
import { documentsInOrder } from './DatasetView';
import { knowledgeBase } from './knowledge';
import { isLocalTarget, reachOf, withheldText } from './privacy';

const modelOf = (t: ChatTarget) => (t.kind === 'cloud' ? t.model : t.modelId);

const flip = (list: number[], id: number, on: boolean) => (on ? [...new Set([...list, id])] : list.filter((x) => x !== id));

function Choices({ datasets, sources, onChange }: { datasets: Dataset[]; sources: ChatSources; onChange: (s: ChatSources) => void }) {
  return (
    <div className="data-choices" role="group" aria-label="Data for this chat">
      <label>
        <input type="checkbox" checked={sources.all} onChange={(e) => onChange({ ...sources, all: e.target.checked })} />
        All data
      </label>
      {datasets.length === 0 && <p className="empty">No datasets yet: add files in the Knowledge base.</p>}
      {datasets.map((d) => (
        <fieldset key={d.id} disabled={sources.all}>
          <legend>
            <label>
              <input type="checkbox" checked={sources.all || sources.datasets.includes(d.id)} onChange={(e) => onChange({ ...sources, datasets: flip(sources.datasets, d.id, e.target.checked) })} />
              {d.name}
            </label>
          </legend>
          {documentsInOrder(d.documents).map((doc) => (
            <label key={`d${doc.id}`}>
              <input type="checkbox" checked={sources.documents.includes(doc.id)} onChange={(e) => onChange({ ...sources, documents: flip(sources.documents, doc.id, e.target.checked) })} />
              {doc.name}
            </label>
          ))}
          {d.tables.map((t) => (
            <label key={`t${t.id}`}>
              <input type="checkbox" checked={sources.tables.includes(t.id)} onChange={(e) => onChange({ ...sources, tables: flip(sources.tables, t.id, e.target.checked) })} />
              {t.label}
            </label>
          ))}
        </fieldset>
      ))}
    </div>
  );
}

export function DataPicker({ session, chatId, target }: { session: string; chatId: string | null; target: ChatTarget | null }) {
  const bindings = chatBindings();
  const kb = knowledgeBase();
  const binding = useSyncExternalStore(
    (l) => bindings.subscribe(l),
    () => bindings.view(session),
  );
  const list = useSyncExternalStore(
    (l) => kb.subscribe(l),
    () => kb.view(),
  );
  const [open, setOpen] = useState(false);
  useEffect(() => void bindings.open(session, chatId), [bindings, session, chatId]);
  const bound = hasSources(binding.sources);
  // The list is read only once the chat has data chosen or the user reaches for it.
  useEffect(() => {
    if (open || bound) void kb.load();
  }, [kb, open, bound]);
  const withheld = target && bound && !isLocalTarget(target) ? reachOf(false, binding.sources, list.listError ? null : list.datasets).withheld : 0;
  return (
    <div className="data-picker">
      <button type="button" aria-expanded={open} aria-pressed={bound} onClick={() => setOpen(!open)}>
        {bound ? (binding.sources.all ? 'Data: all' : 'Data: chosen') : 'Data'}
      </button>
      {open && (
        <>
          <Choices datasets={list.datasets} sources={binding.sources} onChange={(s) => void bindings.choose(session, chatId, s)} />
          {bound && (
            <button type="button" onClick={() => void bindings.choose(session, chatId, kNoSources)}>
              No data
            </button>
          )}
          <Problem text={binding.error ?? list.listError} />
        </>
      )}
      {withheld > 0 && target && <p className="hint data-withheld">{withheldText(withheld, modelOf(target))}</p>}
    </div>
  );
}
