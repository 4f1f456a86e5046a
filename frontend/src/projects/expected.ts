// What each change the assistant proposes was made against. A change to a file carries the hash of the
// file as the assistant last read it in this conversation, never a fresh one, so a file edited on disk
// since then conflicts instead of being overwritten; a folder carries "folder"; a path with nothing
// there carries nothing. A change to a file the assistant never read is refused.
import { projects, type Change } from '../core/commands';

export const readFirst = (path: string) => `Read ${path} before changing it.`;
export const nothingThere = (path: string) => `There is nothing at ${path}.`;
export const kFolderState = 'folder';

// The same path however the model wrote it: no "./", no doubled or trailing slashes.
export function samePath(path: string): string {
  return path
    .replace(/\\/g, '/')
    .split('/')
    .filter((p) => p !== '' && p !== '.')
    .join('/');
}

export class ReadHashes {
  private hashes = new Map<string, string>();

  private key = (chatId: string, path: string) => `${chatId}\n${samePath(path)}`;

  // The assistant read the file at `path`; `hash` is of the bytes it was given.
  read(chatId: string, path: string, hash: string): void {
    this.hashes.set(this.key(chatId, path), hash);
  }

  hashOf(chatId: string, path: string): string | undefined {
    return this.hashes.get(this.key(chatId, path));
  }

  // After a change lands the file is no longer what was read.
  forget(chatId: string, path: string): void {
    this.hashes.delete(this.key(chatId, path));
  }

  forgetChat(chatId: string): void {
    for (const k of [...this.hashes.keys()]) if (k.startsWith(`${chatId}\n`)) this.hashes.delete(k);
  }
}

let shared: ReadHashes | null = null;

export const readHashes = (): ReadHashes => (shared ??= new ReadHashes());

export const resetReadHashes = () => {
  shared = null;
};

// The changes with their `expected`, or the sentence that refuses the set.
export async function withExpected(projectId: string, chatId: string, changes: Change[], table = readHashes()): Promise<{ changes: Change[] } | { refused: string }> {
  // The state a change of an existing path is made against; null when nothing is there, a sentence
  // when the path is a file the assistant has not read.
  const stateOf = async (path: string): Promise<{ state: string | null } | { refused: string }> => {
    const stat = await projects.stat(projectId, path);
    if (!stat) return { state: null };
    if (stat.dir) return { state: kFolderState };
    const hash = table.hashOf(chatId, path);
    return hash === undefined ? { refused: readFirst(path) } : { state: hash };
  };
  const out: Change[] = [];
  for (const c of changes) {
    if (c.kind === 'folder') {
      out.push({ kind: 'folder', path: c.path });
      continue;
    }
    const path = c.kind === 'move' ? c.from : c.path;
    const found = await stateOf(path);
    if ('refused' in found) return found;
    const { state } = found;
    if (c.kind === 'write') out.push(state === null ? { kind: 'write', path: c.path, text: c.text } : { kind: 'write', path: c.path, text: c.text, expected: state });
    else if (state === null) return { refused: nothingThere(path) };
    else if (c.kind === 'move') out.push({ kind: 'move', from: c.from, to: c.to, expected: state });
    else out.push({ kind: 'delete', path: c.path, expected: state });
  }
  return { changes: out };
}

// The changes in a tool call's arguments, or null when they can't be read as changes.
export function readChanges(value: unknown): Change[] | null {
  if (!Array.isArray(value) || value.length === 0) return null;
  const out: Change[] = [];
  const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : null);
  for (const v of value) {
    if (typeof v !== 'object' || v === null) return null;
    const c = v as Record<string, unknown>;
    if (c.kind === 'write' && text(c.path) && typeof c.text === 'string') out.push({ kind: 'write', path: c.path as string, text: c.text });
    else if (c.kind === 'folder' && text(c.path)) out.push({ kind: 'folder', path: c.path as string });
    else if (c.kind === 'move' && text(c.from) && text(c.to)) out.push({ kind: 'move', from: c.from as string, to: c.to as string, expected: '' });
    else if (c.kind === 'delete' && text(c.path)) out.push({ kind: 'delete', path: c.path as string });
    else return null;
  }
  return out;
}
