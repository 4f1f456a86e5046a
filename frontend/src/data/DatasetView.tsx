// One dataset: its name and whether it stays on this computer, its tables with their columns, notes,
// saved models and documents (with a reader, and pictures that can be described for the search).
import { useEffect, useState } from 'react';
import { data, type Dataset, type DatasetColumn, type DatasetDocument, type DatasetNote, type DatasetTable, type PassageHit } from '../core/commands';
import { errorText } from '../core/ipc';
import { Problem } from '../ui/Problem';
import { knowledgeBase } from './knowledge';

export const kMaxColumnDescription = 500;
export const kMaxPictureText = 20000;
export const kReaderPassages = 40;

const n = (x: number) => x.toLocaleString('en');

export const pageLabel = (unit: string | null, page: number) => `${unit === 'slides' ? 'Slide' : 'Page'} ${page}`;

// A profile's figures as "key: value" pairs; lists (the most frequent values) joined.
function profileText(profile: DatasetColumn['profile']): string[] {
  if (!profile || typeof profile !== 'object') return [];
  return Object.entries(profile).map(([k, v]) => `${k}: ${Array.isArray(v) ? v.map((x) => (typeof x === 'object' ? JSON.stringify(x) : String(x))).join(', ') : v === null ? '—' : String(v)}`);
}

function ColumnRow({ table, column }: { table: DatasetTable; column: DatasetColumn }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(column.description ?? '');
  const [error, setError] = useState<string | null>(null);
  const link = table.links.find((l) => l.column === column.name);
  return (
    <tr>
      <th scope="row">{column.label}</th>
      <td>
        <code>{column.name}</code>
      </td>
      <td>{column.kind}</td>
      <td>{column.unreadable > 0 ? `${n(column.unreadable)} don't fit` : ''}</td>
      <td className="profile">{profileText(column.profile).join('; ')}</td>
      <td>{link ? `→ ${link.table}.${link.refColumn}` : ''}</td>
      <td>
        {editing ? (
          <form
            onSubmit={(e) => {
              e.preventDefault();
              void knowledgeBase()
                .describeColumn(table.id, column.position, text)
                .then((failed) => {
                  setError(failed);
                  if (!failed) setEditing(false);
                });
            }}
          >
            <textarea aria-label={`Description of ${column.label}`} value={text} maxLength={kMaxColumnDescription} onChange={(e) => setText(e.target.value)} rows={2} />
            <button type="submit">Save</button>
            <button type="button" onClick={() => setEditing(false)}>
              Cancel
            </button>
          </form>
        ) : (
          <>
            {column.description}
            <button type="button" aria-label={`Describe ${column.label}`} onClick={() => setEditing(true)}>
              Describe
            </button>
          </>
        )}
        <Problem text={error} />
      </td>
    </tr>
  );
}

function TableView({ table }: { table: DatasetTable }) {
  const [confirming, setConfirming] = useState(false);
  return (
    <li className="dataset-table" aria-label={`Table ${table.label}`}>
      <h4>{table.label}</h4>
      <p className="hint">
        From {table.source} · {n(table.rows)} rows, {n(table.skipped)} left out · <code>{table.name}</code>
      </p>
      <div className="table-scroll">
        <table className="columns">
          <thead>
            <tr>
              <th scope="col">Column</th>
              <th scope="col">SQL name</th>
              <th scope="col">Kind</th>
              <th scope="col">Unreadable</th>
              <th scope="col">Profile</th>
              <th scope="col">Link</th>
              <th scope="col">Description</th>
            </tr>
          </thead>
          <tbody>
            {table.columns.map((c) => (
              <ColumnRow key={c.position} table={table} column={c} />
            ))}
          </tbody>
        </table>
      </div>
      {confirming ? (
        <span className="confirm">
          <button type="button" className="danger" onClick={() => void knowledgeBase().removeTable(table.id)}>
            Delete {table.label}
          </button>
          <button type="button" onClick={() => setConfirming(false)}>
            Keep it
          </button>
        </span>
      ) : (
        <button type="button" onClick={() => setConfirming(true)}>
          Delete table
        </button>
      )}
    </li>
  );
}

function NoteItem({ note }: { note: DatasetNote }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(note.text);
  const [error, setError] = useState<string | null>(null);
  const kb = knowledgeBase();
  return (
    <li>
      <span className="note-origin">{note.origin === 'model' ? 'Assistant' : 'You'}</span>
      {editing ? (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void kb.updateNote(note.id, text).then((failed) => {
              setError(failed);
              if (!failed) setEditing(false);
            });
          }}
        >
          <textarea aria-label="Note text" value={text} onChange={(e) => setText(e.target.value)} rows={2} />
          <button type="submit">Save</button>
          <button type="button" onClick={() => setEditing(false)}>
            Cancel
          </button>
        </form>
      ) : (
        <p>{note.text}</p>
      )}
      <span className="row-actions">
        <button type="button" aria-label="Edit note" onClick={() => setEditing(true)}>
          Edit
        </button>
        <button type="button" aria-label="Delete note" onClick={() => void kb.removeNote(note).then(setError)}>
          Delete
        </button>
      </span>
      <Problem text={error} />
    </li>
  );
}

function Notes({ dataset }: { dataset: Dataset }) {
  const kb = knowledgeBase();
  const [text, setText] = useState('');
  const deleted = kb.view().deletedNote;
  return (
    <section aria-label="Notes">
      <h3>Notes</h3>
      <ul className="notes">
        {dataset.notes.map((note) => (
          <NoteItem key={note.id} note={note} />
        ))}
      </ul>
      {deleted && deleted.datasetId === dataset.id && (
        <p className="notice">
          Note deleted.{' '}
          <button type="button" onClick={() => void kb.undoNote()}>
            Undo
          </button>
        </p>
      )}
      <form
        className="note-add"
        onSubmit={(e) => {
          e.preventDefault();
          if (text.trim() === '') return;
          void kb.addNote(dataset.id, text).then((failed) => {
            if (!failed) setText('');
          });
        }}
      >
        <label htmlFor={`note-new-${dataset.id}`}>New note</label>
        <input id={`note-new-${dataset.id}`} value={text} onChange={(e) => setText(e.target.value)} />
        <button type="submit">Add note</button>
      </form>
    </section>
  );
}

function Models({ dataset }: { dataset: Dataset }) {
  if (dataset.models.length === 0) return null;
  return (
    <section aria-label="Saved models">
      <h3>Saved models</h3>
      <ul className="models">
        {dataset.models.map((m) => (
          <li key={m.id}>
            <strong>{m.name}</strong> <span className="hint">{m.kind}, predicts {m.target}</span>
            {m.dataVersion < dataset.version && <p className="notice">Made before the data last changed</p>}
            {m.metrics !== null && typeof m.metrics === 'object' && (
              <dl className="metrics">
                {Object.entries(m.metrics as Record<string, unknown>).map(([k, v]) => (
                  <div key={k}>
                    <dt>{k}</dt>
                    <dd>{typeof v === 'object' ? JSON.stringify(v) : String(v)}</dd>
                  </div>
                ))}
              </dl>
            )}
            <button type="button" aria-label={`Delete model ${m.name}`} onClick={() => void knowledgeBase().removeModel(m.id)}>
              Delete
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}

// The passage position to start reading at for a page: the run of passages that holds its first one.
async function startOf(documentId: number, page: number): Promise<number> {
  for (let from = 0; ; from += kReaderPassages) {
    const got = await data.read(documentId, from, kReaderPassages);
    if (got.passages.some((p) => p.page !== null && p.page >= page) || from + kReaderPassages >= got.total) return from;
  }
}

export function Reader({ doc, page, onClose }: { doc: { id: number; name: string }; page?: number | null; onClose: () => void }) {
  const [from, setFrom] = useState<number | null>(page ? null : 0);
  const [passages, setPassages] = useState<PassageHit[]>([]);
  const [total, setTotal] = useState(0);
  const [error, setError] = useState<string | null>(null);
  useEffect(() => {
    if (from !== null || !page) return;
    startOf(doc.id, page).then(setFrom, (e) => setError(errorText(e)));
  }, [doc.id, page, from]);
  useEffect(() => {
    if (from === null) return;
    let gone = false;
    data.read(doc.id, from, kReaderPassages).then(
      (got) => {
        if (gone) return;
        setPassages(got.passages);
        setTotal(got.total);
        setError(null);
      },
      (e) => !gone && setError(errorText(e)),
    );
    return () => {
      gone = true;
    };
  }, [doc.id, from]);
  let shownPage: number | null = null;
  return (
    <section className="reader" aria-label={`Reading ${doc.name}`}>
      <header>
        <h4>{doc.name}</h4>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </header>
      <Problem text={error} />
      <div className="passages">
        {passages.map((p, i) => {
          const heading = p.page !== null && p.page !== shownPage ? pageLabel(p.unit, p.page) : null;
          if (p.page !== null) shownPage = p.page;
          return (
            <div key={i}>
              {heading && <h5>{heading}</h5>}
              <p>{p.text}</p>
            </div>
          );
        })}
      </div>
      {from !== null && total > 0 && (
        <nav className="reader-pages" aria-label="Passages">
          <button type="button" disabled={from === 0} onClick={() => setFrom(Math.max(0, from - kReaderPassages))}>
            Previous
          </button>
          <span className="hint">
            {n(from + 1)}–{n(Math.min(total, from + kReaderPassages))} of {n(total)} passages
          </span>
          <button type="button" disabled={from + kReaderPassages >= total} onClick={() => setFrom(from + kReaderPassages)}>
            Next
          </button>
        </nav>
      )}
    </section>
  );
}

function Picture({ doc }: { doc: DatasetDocument }) {
  const [src, setSrc] = useState<string | null>(null);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  useEffect(() => {
    data.image(doc.id).then(setSrc, (e) => setError(errorText(e)));
  }, [doc.id]);
  return (
    <div className="picture">
      {src && <img className="picture-preview" src={src} alt={doc.name} />}
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void knowledgeBase()
            .describePicture(doc.id, text)
            .then((failed) => {
              setError(failed);
              setSaved(!failed);
            });
        }}
      >
        <label htmlFor={`picture-text-${doc.id}`}>Describe this picture so it can be searched.</label>
        <textarea id={`picture-text-${doc.id}`} value={text} maxLength={kMaxPictureText} onChange={(e) => setText(e.target.value)} rows={3} />
        <button type="submit">Save description</button>
        {saved && <span className="notice">Saved.</span>}
      </form>
      <Problem text={error} />
    </div>
  );
}

function DocumentItem({ doc, reading, onRead }: { doc: DatasetDocument; reading: boolean; onRead: (open: boolean) => void }) {
  const kb = knowledgeBase();
  const isPicture = doc.kind === 'image';
  return (
    <li className={doc.pinned ? 'pinned' : undefined} aria-label={`Document ${doc.name}`}>
      <strong>{doc.name}</strong>{' '}
      <span className="hint">
        {doc.kind}
        {doc.pages !== null ? `, ${n(doc.pages)} ${doc.unit ?? 'pages'}` : ''}, {n(doc.chars)} characters, {n(doc.passages)} passages
      </span>
      {doc.preview && <p className="snippet">{doc.preview}</p>}
      <span className="row-actions">
        <button type="button" aria-pressed={doc.pinned} onClick={() => void kb.pinDocument(doc.id, !doc.pinned)}>
          {doc.pinned ? 'Unpin' : 'Pin'}
        </button>
        <button type="button" aria-pressed={reading} onClick={() => onRead(!reading)}>
          {isPicture ? 'Picture' : 'Read'}
        </button>
        <button type="button" aria-label={`Delete ${doc.name}`} onClick={() => void kb.removeDocument(doc.id)}>
          Delete
        </button>
      </span>
      {reading && (isPicture ? <Picture doc={doc} /> : <Reader doc={doc} onClose={() => onRead(false)} />)}
    </li>
  );
}

// Pinned documents first, then newest first as listed.
export const documentsInOrder = (docs: DatasetDocument[]) => [...docs.filter((d) => d.pinned), ...docs.filter((d) => !d.pinned)];

export function DatasetView({ dataset }: { dataset: Dataset }) {
  const kb = knowledgeBase();
  const [name, setName] = useState(dataset.name);
  const [confirming, setConfirming] = useState(false);
  const [reading, setReading] = useState<number | null>(null);
  useEffect(() => setName(dataset.name), [dataset.name]);
  return (
    <article className="dataset" aria-label={`Dataset ${dataset.name}`}>
      <form
        className="dataset-name"
        onSubmit={(e) => {
          e.preventDefault();
          if (name.trim() !== '' && name !== dataset.name) void kb.rename(dataset.id, name.trim());
        }}
      >
        <label htmlFor={`dataset-name-${dataset.id}`}>Name</label>
        <input id={`dataset-name-${dataset.id}`} value={name} onChange={(e) => setName(e.target.value)} />
        <button type="submit">Rename</button>
      </form>
      <label className="local-only">
        <input type="checkbox" checked={dataset.localOnly} onChange={(e) => void kb.setLocalOnly(dataset.id, e.target.checked)} />
        Kept on this computer
      </label>
      {dataset.localOnly && <p className="hint">Only local models can read this dataset.</p>}
      {confirming ? (
        <div className="confirm" role="group" aria-label="Delete dataset">
          <p>Delete {dataset.name} with its tables, documents, notes and models?</p>
          <button type="button" className="danger" onClick={() => void kb.removeDataset(dataset.id)}>
            Delete
          </button>
          <button type="button" autoFocus onClick={() => setConfirming(false)}>
            Keep it
          </button>
        </div>
      ) : (
        <button type="button" onClick={() => setConfirming(true)}>
          Delete dataset
        </button>
      )}
      {dataset.tables.length > 0 && (
        <section aria-label="Tables">
          <h3>Tables</h3>
          <ul className="dataset-tables">
            {dataset.tables.map((t) => (
              <TableView key={t.id} table={t} />
            ))}
          </ul>
        </section>
      )}
      {dataset.documents.length > 0 && (
        <section aria-label="Documents">
          <h3>Documents</h3>
          <ul className="documents">
            {documentsInOrder(dataset.documents).map((d) => (
              <DocumentItem key={d.id} doc={d} reading={reading === d.id} onRead={(open) => setReading(open ? d.id : null)} />
            ))}
          </ul>
        </section>
      )}
      <Notes dataset={dataset} />
      <Models dataset={dataset} />
    </article>
  );
}
