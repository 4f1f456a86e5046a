// Asking the chosen datasets: the passage search over their documents, and read-only SQL over their
// tables with the answer in a grid that draws only the rows in view.
import { useRef, useState, type UIEvent } from 'react';
import { data, type Cell, type PassageHit, type QueryResult } from '../core/commands';
import { errorText } from '../core/ipc';
import { Problem } from '../ui/Problem';
import { pageLabel, Reader } from './DatasetView';

export const kSearchLimit = 20;
export const kQueryRows = 1000;
const kRowHeight = 28;
// Rows drawn above and below those in view, and in all when the view's height is not known yet.
const kOverscan = 10;
const kFirstRows = 40;

export const searchWords = (text: string) => text.split(/\s+/u).filter((t) => t !== '');

export function Search({ datasetIds }: { datasetIds: number[] }) {
  const [text, setText] = useState('');
  const [hits, setHits] = useState<PassageHit[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [open, setOpen] = useState<PassageHit | null>(null);
  const search = () => {
    const terms = searchWords(text);
    if (terms.length === 0) return;
    data.search(terms, datasetIds, kSearchLimit).then(
      (h) => {
        setHits(h);
        setError(null);
      },
      (e) => setError(errorText(e)),
    );
  };
  return (
    <section className="search" aria-label="Search">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          search();
        }}
      >
        <label htmlFor="data-search">Search the documents</label>
        <input id="data-search" value={text} onChange={(e) => setText(e.target.value)} />
        <button type="submit" disabled={datasetIds.length === 0}>
          Search
        </button>
      </form>
      <Problem text={error} />
      {hits && hits.length === 0 && <p className="empty">No passage matches.</p>}
      {hits && hits.length > 0 && (
        <ol className="hits">
          {hits.map((h, i) => (
            <li key={i}>
              <p className="hit-where">
                <strong>{h.document}</strong>
                {h.page !== null && ` · ${pageLabel(h.unit, h.page)}`}
                <button type="button" onClick={() => setOpen(h)}>
                  Open
                </button>
              </p>
              {h.before && <p className="context">{h.before}</p>}
              <p>{h.text}</p>
              {h.after && <p className="context">{h.after}</p>}
            </li>
          ))}
        </ol>
      )}
      {open && <Reader key={`${open.documentId}-${open.page}`} doc={{ id: open.documentId, name: open.document }} page={open.page} onClose={() => setOpen(null)} />}
    </section>
  );
}

export const cellText = (v: Cell) => (v === null ? '' : String(v));

// The rows in view of a grid scrolled to `top`, as [first, end).
export function visibleRows(count: number, top: number, height: number): [number, number] {
  if (height <= 0) return [0, Math.min(count, kFirstRows)];
  const first = Math.max(0, Math.floor(top / kRowHeight) - kOverscan);
  return [first, Math.min(count, Math.ceil((top + height) / kRowHeight) + kOverscan)];
}

export function Grid({ result }: { result: QueryResult }) {
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  const onScroll = (e: UIEvent<HTMLDivElement>) => setView({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight });
  const height = view.height || box.current?.clientHeight || 0;
  const [first, end] = visibleRows(result.rows.length, view.top, height);
  const columns = `repeat(${result.columns.length}, minmax(8rem, 1fr))`;
  return (
    <div className="grid" role="grid" aria-rowcount={result.rows.length + 1} aria-colcount={result.columns.length} ref={box} onScroll={onScroll}>
      <div className="grid-row grid-head" role="row" aria-rowindex={1} style={{ gridTemplateColumns: columns }}>
        {result.columns.map((c, i) => (
          <span key={i} role="columnheader">
            {c}
          </span>
        ))}
      </div>
      <div className="grid-body" style={{ height: result.rows.length * kRowHeight, position: 'relative' }}>
        {/* Rows are kept by their index: a short scroll adds and drops a few, and leaves the others be. */}
        {result.rows.slice(first, end).map((row, i) => (
          <div
            key={first + i}
            className="grid-row"
            role="row"
            aria-rowindex={first + i + 2}
            style={{ gridTemplateColumns: columns, position: 'absolute', top: (first + i) * kRowHeight, height: kRowHeight, left: 0, right: 0 }}
          >
            {row.map((v, j) => (
              <span key={j} role="gridcell" className={v === null ? 'null' : undefined}>
                {cellText(v)}
              </span>
            ))}
          </div>
        ))}
      </div>
    </div>
  );
}

export function Query({ datasetIds }: { datasetIds: number[] }) {
  const [sql, setSql] = useState('');
  const [result, setResult] = useState<QueryResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const run = () => {
    if (sql.trim() === '' || running) return;
    setRunning(true);
    data.query(sql, datasetIds, kQueryRows).then(
      (r) => {
        setResult(r);
        setError(null);
        setRunning(false);
      },
      (e) => {
        setResult(null);
        setError(errorText(e));
        setRunning(false);
      },
    );
  };
  return (
    <section className="query" aria-label="Query">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          run();
        }}
      >
        <label htmlFor="data-sql">SQL</label>
        <textarea
          id="data-sql"
          value={sql}
          rows={4}
          spellCheck={false}
          onChange={(e) => setSql(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
              e.preventDefault();
              run();
            }
          }}
        />
        <button type="submit" disabled={datasetIds.length === 0 || running}>
          Run
        </button>
      </form>
      <Problem text={error} />
      {result && (
        <>
          <p className="hint">
            {result.truncated && `Showing the first ${result.rows.length.toLocaleString('en')} rows. `}
            {result.millis} ms
          </p>
          <Grid result={result} />
        </>
      )}
    </section>
  );
}
