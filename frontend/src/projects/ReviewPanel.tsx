// The chat's panel of proposed changes: a card per change, the user's choice, Apply, and Undo of each
// applied set while the app runs.
import { useEffect, useMemo, useState } from 'react';
import type { StructuredPatchHunk } from 'diff';
import { useStore } from '../ui/useStore';
import { Problem } from '../ui/Problem';
import type { StoredMessage } from '../core/commands';
import { appliedSets, kChecksFailed, reviewStore, type Card, type Review } from './review';
import { projectsStore } from './store';

type Layout = 'unified' | 'split';

function Hunks({ hunks, layout }: { hunks: StructuredPatchHunk[]; layout: Layout }) {
  if (hunks.length === 0) return <p className="note">The text is the same.</p>;
  if (layout === 'unified')
    return (
      <pre className="patch">
        {hunks.map((h, i) => (
          <div key={i}>
            <div className="hunk">{`@@ -${h.oldStart},${h.oldLines} +${h.newStart},${h.newLines} @@`}</div>
            {h.lines.map((l, j) => (
              <div key={j} className={l.startsWith('+') ? 'added' : l.startsWith('-') ? 'removed' : undefined}>
                {l}
              </div>
            ))}
          </div>
        ))}
      </pre>
    );
  // Side by side: removed lines on the left, added on the right, context on both.
  const rows: [string | null, string | null][] = [];
  for (const h of hunks) {
    let left: string[] = [];
    let right: string[] = [];
    const flush = () => {
      for (let k = 0; k < Math.max(left.length, right.length); k++) rows.push([left[k] ?? null, right[k] ?? null]);
      left = [];
      right = [];
    };
    rows.push([`@@ ${h.oldStart}`, `@@ ${h.newStart}`]);
    for (const l of h.lines) {
      if (l.startsWith('-')) left.push(l.slice(1));
      else if (l.startsWith('+')) right.push(l.slice(1));
      else if (!l.startsWith('\\')) {
        flush();
        rows.push([l.slice(1), l.slice(1)]);
      }
    }
    flush();
  }
  return (
    <table className="split-diff">
      <tbody>
        {rows.map(([a, b], i) => (
          <tr key={i}>
            <td className={a !== null && a !== b ? 'removed' : undefined}>{a ?? ''}</td>
            <td className={b !== null && a !== b ? 'added' : undefined}>{b ?? ''}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function CardView({ card, index, review, layout }: { card: Card; index: number; review: Review; layout: Layout }) {
  const c = card.change;
  const open = review.state.kind === 'open' || review.state.kind === 'checksFailed';
  const title =
    c.kind === 'write' ? (card.hunks ? `Change ${c.path}` : `New file ${c.path}`) : c.kind === 'folder' ? `New folder ${c.path}` : c.kind === 'move' ? `Move ${c.from} → ${c.to}` : `Delete ${c.path}`;
  return (
    <li className="change-card">
      <label>
        <input type="checkbox" checked={card.chosen} disabled={!open} onChange={(e) => reviewStore().choose(review.key, index, e.target.checked)} /> {title}
      </label>
      {c.kind === 'write' && card.hunks && <Hunks hunks={card.hunks} layout={layout} />}
      {c.kind === 'write' && !card.hunks && <pre className="new-file">{c.text}</pre>}
      {card.note && <p className="note">{card.note}</p>}
      {card.problems.length > 0 && (
        <ul className="syntax-problems" aria-label="Syntax problems">
          {card.problems.map((p) => (
            <li key={`${p.line}:${p.message}`} className="warning">
              line {p.line}: {p.message}
            </li>
          ))}
        </ul>
      )}
    </li>
  );
}

function ReviewView({ review }: { review: Review }) {
  const [layout, setLayout] = useState<Layout>('unified');
  const store = reviewStore();
  const s = review.state;
  const chosen = review.cards.filter((c) => c.chosen).length;
  return (
    <section className="review" aria-label="Proposed changes">
      <div className="review-head">
        <h3>{review.cards.length > 0 ? 'Proposed changes' : 'Applied changes'}</h3>
        {review.cards.length > 0 && (
          <button type="button" aria-pressed={layout === 'split'} onClick={() => setLayout(layout === 'split' ? 'unified' : 'split')}>
            {layout === 'split' ? 'Unified' : 'Side by side'}
          </button>
        )}
      </div>
      <ul className="change-cards">
        {review.cards.map((card, i) => (
          <CardView key={i} card={card} index={i} review={review} layout={layout} />
        ))}
      </ul>
      {s.kind === 'open' && (
        <div className="actions">
          <button type="button" className="primary" disabled={chosen === 0} onClick={() => void store.apply(review.key)}>
            Apply
          </button>
          <button type="button" onClick={() => store.reject(review.key)}>
            Reject
          </button>
        </div>
      )}
      {(s.kind === 'checking' || s.kind === 'checksFailed') && <pre className="check-output">{s.output}</pre>}
      {s.kind === 'checking' && <p className="note">Running the checks on a copy…</p>}
      {s.kind === 'checksFailed' && (
        <div className="actions" role="alertdialog" aria-label={kChecksFailed}>
          <p>{kChecksFailed}</p>
          <button type="button" onClick={() => void store.apply(review.key, true)}>
            Apply anyway
          </button>
          <button type="button" onClick={() => store.reject(review.key)}>
            Don't apply
          </button>
        </div>
      )}
      {s.kind === 'applying' && <p className="note">Applying…</p>}
      {s.kind === 'rejected' && <p className="note">Rejected.</p>}
      {s.kind === 'failed' && <Problem text={s.error} />}
      {s.kind === 'conflicts' && (
        <div role="alert">
          <p>Nothing was applied:</p>
          <ul className="conflicts">
            {s.conflicts.map((c) => (
              <li key={c.path}>
                {c.path}: {c.reason}
              </li>
            ))}
          </ul>
        </div>
      )}
      {s.kind === 'applied' && (
        <div className="applied">
          <p className="note">Applied ({s.paths.join(', ')}).</p>
          {!s.undo?.done && (
            <button type="button" onClick={() => void store.undo(review.key)}>
              Undo
            </button>
          )}
          {s.undo && !s.undo.done && s.undo.conflicts.length > 0 && (
            <div role="alert">
              <ul className="conflicts">
                {s.undo.conflicts.map((c) => (
                  <li key={c.path}>
                    {c.path}: {c.reason}
                  </li>
                ))}
              </ul>
              <button type="button" onClick={() => void store.undo(review.key, true)}>
                Undo anyway
              </button>
            </div>
          )}
          {s.undo?.done && <p className="note">Undone.</p>}
          {s.undo?.notes.map((n) => (
            <p key={n} className="note">
              {n}
            </p>
          ))}
          <Problem text={s.undoError} />
        </div>
      )}
    </section>
  );
}

export function ReviewPanel({ chatId, messages = [] }: { chatId: string | null; messages?: StoredMessage[] }) {
  const store = reviewStore();
  const all = useStore(store, () => store.all());
  // A project chat opened again: what its answers applied can still be undone.
  useEffect(() => {
    const projectId = chatId ? projectsStore().projectOfChat(chatId) : null;
    if (chatId && projectId) store.restore(chatId, projectId, appliedSets(messages));
  }, [chatId, messages, store]);
  const mine = useMemo(() => all.filter((r) => r.chatId === chatId), [all, chatId]);
  if (mine.length === 0) return null;
  return (
    <div className="reviews">
      {mine.map((r) => (
        <ReviewView key={r.key} review={r} />
      ))}
    </div>
  );
}
