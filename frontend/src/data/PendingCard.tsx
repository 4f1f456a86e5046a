// One picked file before it is imported: what the core read of it (sheets with their columns and sample
// rows, a document's figures, a picture), where it goes, the import with its progress, and removal.
import { useId } from 'react';
import { kColumnKinds, type Dataset, type SheetInfo } from '../core/commands';
import { Problem } from '../ui/Problem';
import { importTotal, knowledgeBase, type PendingCard } from './knowledge';

const n = (x: number) => x.toLocaleString('en');

function SheetPreview({ card, sheet }: { card: PendingCard; sheet: SheetInfo }) {
  const kb = knowledgeBase();
  const token = card.pending.token;
  const edit = card.edits[sheet.index] ?? {};
  const id = useId();
  const include = edit.include ?? true;
  const kinds = edit.kinds ?? sheet.columns.map((c) => c.kind);
  const disabled = card.importing;
  return (
    <fieldset className="sheet" disabled={disabled} aria-label={`Sheet ${sheet.label}`}>
      <legend>
        <label>
          <input type="checkbox" checked={include} onChange={(e) => kb.editSheet(token, sheet.index, { include: e.target.checked })} />
          Include {sheet.label}
        </label>
      </legend>
      <p className="hint">
        {n(sheet.rows)} rows, {n(sheet.skipped)} left out
      </p>
      <div className="sheet-options">
        <label htmlFor={`${id}-label`}>Label</label>
        <input id={`${id}-label`} value={edit.label ?? sheet.label} onChange={(e) => kb.editSheet(token, sheet.index, { label: e.target.value })} />
        <label htmlFor={`${id}-header`}>Header row</label>
        <input
          id={`${id}-header`}
          type="number"
          min={0}
          value={edit.headerRow ?? sheet.headerRow}
          onChange={(e) => {
            const v = Number(e.target.value);
            if (Number.isSafeInteger(v) && v >= 0) kb.editSheet(token, sheet.index, { headerRow: v });
          }}
        />
        <label>
          <input type="checkbox" checked={edit.dayFirst ?? sheet.dayFirst} onChange={(e) => kb.editSheet(token, sheet.index, { dayFirst: e.target.checked })} />
          Day first in dates
        </label>
      </div>
      <div className="table-scroll">
        <table className="sample">
          <thead>
            <tr>
              {sheet.columns.map((c, i) => (
                <th key={i} scope="col">
                  <span className="column-label">{c.label}</span>
                  <select aria-label={`Kind of ${c.label}`} value={kinds[i] ?? c.kind} onChange={(e) => kb.setKind(token, sheet.index, i, e.target.value)}>
                    {kColumnKinds.map((k) => (
                      <option key={k} value={k}>
                        {k}
                      </option>
                    ))}
                  </select>
                  {c.unreadable > 0 && <span className="unreadable">{n(c.unreadable)} don't fit</span>}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {sheet.sample.map((row, r) => (
              <tr key={r}>
                {sheet.columns.map((_, i) => (
                  <td key={i}>{row[i] ?? ''}</td>
                ))}
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </fieldset>
  );
}

function Destination({ card, datasets }: { card: PendingCard; datasets: Dataset[] }) {
  const kb = knowledgeBase();
  const id = useId();
  const token = card.pending.token;
  return (
    <div className="destination">
      <label htmlFor={`${id}-into`}>Into</label>
      <select
        id={`${id}-into`}
        value={card.into === null ? 'new' : String(card.into)}
        disabled={card.importing}
        onChange={(e) => kb.edit(token, { into: e.target.value === 'new' ? null : Number(e.target.value) })}
      >
        <option value="new">New dataset</option>
        {datasets.map((d) => (
          <option key={d.id} value={d.id}>
            {d.name}
          </option>
        ))}
      </select>
      {card.into === null && (
        <>
          <label htmlFor={`${id}-name`}>Name</label>
          <input id={`${id}-name`} value={card.name} disabled={card.importing} onChange={(e) => kb.edit(token, { name: e.target.value })} />
        </>
      )}
    </div>
  );
}

export function PendingCardView({ card, datasets }: { card: PendingCard; datasets: Dataset[] }) {
  const kb = knowledgeBase();
  const { pending } = card;
  const doc = pending.document;
  const total = importTotal(card);
  return (
    <li className="pending-card" aria-label={pending.name}>
      <h3>{pending.name}</h3>
      {pending.error ? (
        <Problem text={pending.error} />
      ) : (
        <>
          {pending.kind === 'document' && doc && (
            <div className="document-stats">
              <p className="hint">
                {doc.pages !== null ? `${n(doc.pages)} ${doc.unit}, ` : ''}
                {n(doc.chars)} characters, {n(doc.passages)} passages
              </p>
              <p className="snippet">{doc.snippet}</p>
            </div>
          )}
          {pending.kind === 'image' &&
            (pending.image ? <img className="picture-preview" src={pending.image} alt={pending.name} /> : <p className="hint">No preview for pictures over 5 MB.</p>)}
          {pending.sheets.map((s) => (
            <SheetPreview key={s.index} card={card} sheet={s} />
          ))}
          <Destination card={card} datasets={datasets} />
        </>
      )}
      {card.importing && (
        <p className="progress" role="status">
          {pending.sheets.length > 0 ? `${n(card.rows)} of ${n(total)} rows` : 'Importing…'}
        </p>
      )}
      {card.expired ? (
        <div className="problem-line">
          <p className="problem" role="alert">
            {card.error}
          </p>
          <button type="button" onClick={() => void kb.pickAgain(pending.token)}>
            Pick again
          </button>
        </div>
      ) : (
        <Problem text={card.error} />
      )}
      <span className="row-actions">
        {!pending.error && !card.expired && (
          <button type="button" className="primary" disabled={card.importing} onClick={() => void kb.import(pending.token)}>
            Import
          </button>
        )}
        <button type="button" disabled={card.importing} onClick={() => void kb.remove(pending.token)}>
          Remove
        </button>
      </span>
    </li>
  );
}
