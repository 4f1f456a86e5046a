// Asking the chosen datasets: the passage search over their documents, and read-only SQL over their
// tables with the answer in a grid that draws only the rows in view.
import { useEffect, useLayoutEffect, useReducer, useRef, useState, type CSSProperties } from 'react';
import { flushSync } from 'react-dom';
import { data, type Cell, type PassageHit, type QueryTable } from '../core/commands';
import type { RowList } from '../core/tableText';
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

// The most rows visibleRows gives for a view this high.
const drawnRows = (height: number) => (height <= 0 ? kFirstRows : Math.ceil(height / kRowHeight) + 2 * kOverscan + 1);

// The answer's rows change as they are found (see tableText.ts): drawn again once all are known.
function useComplete(rows: RowList<Cell>): boolean {
  const [, completed] = useReducer((n: number) => n + 1, 0);
  useEffect(() => rows.whenComplete(completed), [rows]);
  return rows.complete;
}

export function Grid({ result }: { result: QueryTable }) {
  const box = useRef<HTMLDivElement>(null);
  // The view's size is read once the grid is in the document, before it is drawn, so the first frame
  // holds the rows of one screen (and all of kFirstRows where the size is not known).
  const [view, setView] = useState<{ top: number; height: number } | null>(null);
  const measure = (e: HTMLDivElement) => setView({ top: e.scrollTop, height: e.clientHeight });
  useLayoutEffect(() => {
    if (box.current) measure(box.current);
  }, []);
  const { rows } = result;
  const complete = useComplete(rows);
  // Until every row is found the count is a guess from the rows' text, which sizes the scroll range.
  const count = rows.count;
  const height = view?.height ?? 0;
  const [first, end] = view ? visibleRows(count, view.top, height) : [0, 0];
  // A row is kept by its place among the drawn ones: a short scroll leaves the rows that stay in view
  // be, and a long one writes new cells into the same elements.
  const slots = drawnRows(height);
  const columns = { '--grid-columns': `repeat(${result.columns.length}, minmax(8rem, 1fr))` } as CSSProperties;
  const drawn = [];
  for (let index = first; index < end; index++) {
    const row = rows.row(index);
    if (index >= rows.found) break;
    drawn.push(
      <div
        key={index % slots}
        className="grid-row grid-line"
        role="row"
        aria-rowindex={index + 2}
        style={{ top: index * kRowHeight }}
      >
        {row.map((v, j) => (
          <span key={j} role="gridcell" className={v === null ? 'null' : undefined}>
            {cellText(v)}
          </span>
        ))}
      </div>,
    );
  }
  return (
    <div
      className="grid"
      role="grid"
      aria-rowcount={complete ? count + 1 : -1}
      aria-colcount={result.columns.length}
      ref={box}
      style={columns}
      onScroll={(e) => measure(e.currentTarget)}
    >
      <div className="grid-row grid-head" role="row" aria-rowindex={1}>
        {result.columns.map((c, i) => (
          <span key={i} role="columnheader">
            {c}
          </span>
        ))}
      </div>
      <div className="grid-body" style={{ height: count * kRowHeight }}>
        {drawn}
      </div>
    </div>
  );
}

// "Showing the first {n} rows." needs every row found; the time is known at once.
function QueryHint({ result }: { result: QueryTable }) {
  const complete = useComplete(result.rows);
  return (
    <p className="hint">
      {result.truncated && complete && `Showing the first ${result.rows.count.toLocaleString('en')} rows. `}
      {result.millis} ms
    </p>
  );
}

export function Query({ datasetIds }: { datasetIds: number[] }) {
  const [sql, setSql] = useState('');
  const [result, setResult] = useState<QueryTable | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [running, setRunning] = useState(false);
  const run = () => {
    if (sql.trim() === '' || running) return;
    setRunning(true);
    data.queryTable(sql, datasetIds, kQueryRows).then(
      (r) => {
        // Drawn in this task: the answer's first rows are on the next frame.
        flushSync(() => {
          setResult(r);
          setError(null);
          setRunning(false);
        });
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
          <QueryHint result={result} />
          <Grid result={result} />
        </>
      )}
    </section>
  );
}
