// The Knowledge base page: adding files, the datasets, the one open, and searching and querying the
// chosen ones. Files picked but not imported are let go when the page is left.
import { useEffect, useState } from 'react';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { DatasetView } from './DatasetView';
import { Query, Search } from './Explore';
import { knowledgeBase } from './knowledge';
import { PendingCardView } from './PendingCard';

export function KnowledgeBase() {
  const kb = knowledgeBase();
  const view = useStore(kb, () => kb.view());
  // The datasets searched and queried; null: all of them.
  const [chosen, setChosen] = useState<number[] | null>(null);
  const [tab, setTab] = useState<'search' | 'query'>('search');
  useEffect(() => () => void kb.leave(), [kb]);
  const opened = kb.dataset(view.opened);
  const ids = view.datasets.map((d) => d.id);
  const asked = chosen === null ? ids : chosen.filter((id) => ids.includes(id));
  const toggle = (id: number, on: boolean) => setChosen(on ? [...asked, id] : asked.filter((x) => x !== id));

  return (
    <section className="knowledge" aria-label="Knowledge base">
      <h1>Knowledge base</h1>
      <button type="button" className="primary" disabled={view.picking} onClick={() => void kb.pick()}>
        Add files
      </button>
      <Problem text={view.pickError} />
      {view.cards.length > 0 && (
        <ul className="pending-cards" aria-label="Files to import">
          {view.cards.map((c) => (
            <PendingCardView key={c.pending.token} card={c} datasets={view.datasets} />
          ))}
        </ul>
      )}
      <Problem text={view.listError} />
      <Problem text={view.actionError} />
      <div className="knowledge-body">
        <nav className="datasets" aria-label="Datasets">
          <h2>Datasets</h2>
          {view.datasets.length === 0 && !view.loading && !view.listError && <p className="empty">No datasets yet. Add files to make one.</p>}
          <ul>
            {view.datasets.map((d) => (
              <li key={d.id}>
                <input type="checkbox" aria-label={`Ask ${d.name}`} checked={asked.includes(d.id)} onChange={(e) => toggle(d.id, e.target.checked)} />
                <button type="button" className={d.id === view.opened ? 'nav current' : 'nav'} aria-pressed={d.id === view.opened} onClick={() => kb.open(d.id === view.opened ? null : d.id)}>
                  {d.name}
                </button>
                {d.localOnly && <span className="hint"> (on this computer)</span>}
              </li>
            ))}
          </ul>
        </nav>
        <div className="knowledge-main">
          {opened && <DatasetView key={opened.id} dataset={opened} />}
          {view.datasets.length > 0 && (
            <div className="explore">
              <div role="tablist" aria-label="Ask the chosen datasets">
                <button type="button" role="tab" aria-selected={tab === 'search'} onClick={() => setTab('search')}>
                  Search
                </button>
                <button type="button" role="tab" aria-selected={tab === 'query'} onClick={() => setTab('query')}>
                  Query
                </button>
              </div>
              {tab === 'search' ? <Search datasetIds={asked} /> : <Query datasetIds={asked} />}
            </div>
          )}
        </div>
      </div>
    </section>
  );
}
