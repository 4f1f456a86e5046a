// The open project's files: the tree, opened a folder at a time, the reader, search and symbols.
import { useEffect, useRef, useState } from 'react';
import { projects, type FileContent, type FoundSymbols, type ProjectMap, type SearchResult } from '../core/commands';
import { CommandError, errorText } from '../core/ipc';
import { useStore } from '../ui/useStore';
import { Problem } from '../ui/Problem';
import { isPageFile, PageCheckView } from './PageCheck';
import { kTruncatedNote, projectsStore } from './store';

export const kShowAnyway = 'Show anyway';
export const kNothingToSearch = 'Give something to search for.';
export const kPartial = 'Partial results.';
export const kSearchTruncated = 'Only the first matches are shown.';
// The end of the core's refusal of a file that may hold secrets.
const kSecretRefusal = 'may hold passwords or keys';

const nameOf = (path: string) => path.slice(path.lastIndexOf('/') + 1);

function FolderNode({ path, onRead }: { path: string; onRead: (path: string, line?: number) => void }) {
  const store = projectsStore();
  const folder = useStore(store, () => store.view().folders[path]);
  if (!folder) return null;
  return (
    <>
      <Problem text={folder.error} />
      <ul className="tree" role="group">
        {(folder.entries ?? []).map((e) =>
          e.dir ? (
            <li key={e.path} className={e.skipped ? 'dir skipped' : 'dir'}>
              <FolderButton path={e.path} skipped={e.skipped === true} onRead={onRead} />
            </li>
          ) : (
            <li key={e.path} className="file">
              <button type="button" className="link" onClick={() => onRead(e.path)}>
                {nameOf(e.path)}
              </button>
            </li>
          ),
        )}
      </ul>
      {folder.truncated && <p className="note">{kTruncatedNote}</p>}
    </>
  );
}

function FolderButton({ path, skipped, onRead }: { path: string; skipped: boolean; onRead: (path: string, line?: number) => void }) {
  const store = projectsStore();
  const open = useStore(store, () => store.view().folders[path] !== undefined);
  return (
    <>
      <button
        type="button"
        className="link"
        aria-expanded={open}
        title={skipped ? 'Not listed unless opened (dependencies or build output)' : undefined}
        onClick={() => (open ? store.closeFolder(path) : void store.openFolder(path))}
      >
        {nameOf(path)}/
      </button>
      {open && <FolderNode path={path} onRead={onRead} />}
    </>
  );
}

const kLineHeight = 18;
const kShownLines = 120;

// A file's text, only the lines in view drawn, so a long file scrolls as lightly as a short one.
export function Reader({ file, line }: { file: FileContent; line?: number }) {
  const lines = file.text.split('\n');
  const box = useRef<HTMLDivElement>(null);
  const [top, setTop] = useState(0);
  useEffect(() => {
    const first = line ? Math.max(0, line - 5) : 0;
    setTop(first);
    if (box.current) box.current.scrollTop = first * kLineHeight;
  }, [file, line]);
  const end = Math.min(lines.length, top + kShownLines);
  return (
    <div className="reader" ref={box} aria-label={`Text of ${file.path}`} onScroll={(e) => setTop(Math.floor(e.currentTarget.scrollTop / kLineHeight))}>
      <div style={{ height: lines.length * kLineHeight, position: 'relative' }}>
        <pre style={{ position: 'absolute', top: top * kLineHeight, margin: 0, lineHeight: `${kLineHeight}px` }}>
          {lines.slice(top, end).map((text, i) => (
            <div key={top + i} className={top + i + 1 === line ? 'line hit' : 'line'} data-line={top + i + 1}>
              <span className="line-no">{top + i + 1}</span> {text}
            </div>
          ))}
        </pre>
      </div>
    </div>
  );
}

export interface Opened {
  file: FileContent | null;
  line?: number;
  error: string | null;
  // The file the core kept back as a possible secret, until the user says to show it.
  secret: string | null;
}

// Reads a file for the reader; a refusal for a secret is asked about once, then read with consent.
export function useReader(id: string) {
  const [opened, setOpened] = useState<Opened>({ file: null, error: null, secret: null });
  const read = async (path: string, line?: number, allowSecret = false) => {
    try {
      const file = await projects.read(id, path, allowSecret);
      setOpened({ file, line, error: null, secret: null });
    } catch (e) {
      const text = errorText(e);
      // The core's refusal of a secret file names the way out: reading it anyway.
      const secret = !allowSecret && e instanceof CommandError && text.includes(kSecretRefusal);
      setOpened({ file: null, error: text, secret: secret ? path : null });
    }
  };
  return { opened, read };
}

export function FilesPanel({ id }: { id: string }) {
  const { opened, read } = useReader(id);
  return (
    <div className="files">
      <nav className="tree-box" aria-label="Files">
        <FolderNode path="" onRead={(p, l) => void read(p, l)} />
      </nav>
      <section className="reader-box">
        <Problem text={opened.error} />
        {opened.secret && (
          <button type="button" onClick={() => void read(opened.secret as string, undefined, true)}>
            {kShowAnyway}
          </button>
        )}
        {opened.file && (
          <>
            <h3>{opened.file.path}</h3>
            {isPageFile(opened.file.path) && <PageCheckView target={{ projectId: id, path: opened.file.path }} />}
            <Reader file={opened.file} line={opened.line} />
          </>
        )}
      </section>
      <SearchPanel id={id} onRead={(p, l) => void read(p, l)} />
      <SymbolsPanel id={id} onRead={(p, l) => void read(p, l)} />
    </div>
  );
}

function SearchPanel({ id, onRead }: { id: string; onRead: (path: string, line?: number) => void }) {
  const [query, setQuery] = useState('');
  const [regex, setRegex] = useState(false);
  const [scope, setScope] = useState('');
  const [result, setResult] = useState<SearchResult | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const search = async () => {
    if (query.trim() === '') return setProblem(kNothingToSearch);
    try {
      setResult(await projects.search(id, query, regex, scope.trim()));
      setProblem(null);
    } catch (e) {
      setResult(null);
      setProblem(errorText(e));
    }
  };
  const byFile = new Map<string, SearchResult['matches']>();
  for (const m of result?.matches ?? []) byFile.set(m.path, [...(byFile.get(m.path) ?? []), m]);
  return (
    <section className="search" aria-label="Search">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void search();
        }}
      >
        <label>
          Search<input value={query} onChange={(e) => setQuery(e.target.value)} />
        </label>
        <label>
          <input type="checkbox" checked={regex} onChange={(e) => setRegex(e.target.checked)} /> Regular expression
        </label>
        <label>
          In folder<input value={scope} placeholder="the whole project" onChange={(e) => setScope(e.target.value)} />
        </label>
        <button type="submit">Search</button>
      </form>
      {problem && <p className="problem under-field">{problem}</p>}
      {result && result.matches.length === 0 && <p className="note">Nothing matches.</p>}
      {[...byFile].map(([path, matches]) => (
        <div key={path} className="hits">
          <h4>{path}</h4>
          <ul>
            {matches.map((m) => (
              <li key={m.line}>
                <button type="button" className="link" onClick={() => onRead(m.path, m.line)}>
                  <span className="line-no">{m.line}</span> {m.text}
                </button>
              </li>
            ))}
          </ul>
        </div>
      ))}
      {result?.truncated && <p className="note">{kSearchTruncated}</p>}
    </section>
  );
}

function SymbolsPanel({ id, onRead }: { id: string; onRead: (path: string, line?: number) => void }) {
  const [name, setName] = useState('');
  const [found, setFound] = useState<FoundSymbols | null>(null);
  const [map, setMap] = useState<ProjectMap | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const act = async (work: () => Promise<void>) => {
    try {
      await work();
      setProblem(null);
    } catch (e) {
      setProblem(errorText(e));
    }
  };
  return (
    <section className="symbols" aria-label="Symbols">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void act(async () => setFound(await projects.findSymbol(id, name)));
        }}
      >
        <label>
          Symbol<input value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="submit">Go to symbol</button>
        <button type="button" onClick={() => void act(async () => setMap(await projects.map(id)))}>
          Project map
        </button>
      </form>
      <Problem text={problem} />
      {found && (
        <ul className="found">
          {found.symbols.map((s) => (
            <li key={`${s.path}:${s.line}:${s.name}`}>
              <button type="button" className="link" onClick={() => onRead(s.path, s.line)}>
                {s.kind} {s.name} — {s.path}:{s.line}
              </button>
            </li>
          ))}
          {found.symbols.length === 0 && <li className="note">No declaration of that name.</li>}
        </ul>
      )}
      {found?.partial && <p className="note">{kPartial}</p>}
      {map && (
        <div className="map">
          <p>{map.languages.map(([ext, n]) => `${ext} ${n}`).join(', ')}</p>
          <ul>
            {map.files.map((f) => (
              <li key={f.path}>
                <button type="button" className="link" onClick={() => onRead(f.path)}>
                  {f.path}
                </button>
                : {f.names.join(', ')}
                {f.more > 0 && ` +${f.more}`}
              </li>
            ))}
          </ul>
          {map.partial && <p className="note">{kPartial}</p>}
        </div>
      )}
    </section>
  );
}
