// Projects: the list, opening and settings, reading, listing and searching files, the AI's changes with
// their checkpoints, symbols, runs and terminals. Git is in git.ts, running apps and the watch in apps.ts.
// Arguments to commands are built in this folder and nowhere else (see index.ts).
import { channel, invoke } from '../ipc';

export interface Project {
  id: string;
  name: string;
  path: string;
  instructions: string;
  createdAt: number;
  openedAt: number;
  checks: string[];
  verify: boolean;
}

// The settings a user changes; `project_update` takes only those given.
export interface ProjectChanges {
  name?: string;
  instructions?: string;
  checks?: string[];
  verify?: boolean;
}

export interface FileContent {
  path: string;
  text: string;
  bytes: number;
  hash: string;
  bom: boolean;
}

// `size` only for files, `skipped` only for folders whose content is not listed (dependencies, build output).
export interface ListEntry {
  path: string;
  dir: boolean;
  size?: number;
  skipped?: boolean;
}

export interface FolderListing {
  entries: ListEntry[];
  truncated: boolean;
}

export interface SearchMatch {
  path: string;
  line: number;
  text: string;
}

export interface SearchResult {
  matches: SearchMatch[];
  truncated: boolean;
}

export interface ProjectSymbol {
  name: string;
  kind: string;
  path: string;
  line: number;
}

export interface FoundSymbols {
  symbols: ProjectSymbol[];
  partial: boolean;
}

export interface ProjectMap {
  // Each an extension and its file count.
  languages: [string, number][];
  files: { path: string; names: string[]; more: number }[];
  partial: boolean;
}

export interface SyntaxProblem {
  line: number;
  message: string;
}

// One change to a project's files. `expected` is the state the change was made against: "folder" or the
// SHA-256 of the file's bytes; a write without it creates a file, a delete without it removes a folder.
export type Change =
  | { kind: 'write'; path: string; text: string; expected?: string }
  | { kind: 'folder'; path: string }
  | { kind: 'move'; from: string; to: string; expected: string }
  | { kind: 'delete'; path: string; expected?: string };

export interface Conflict {
  path: string;
  reason: string;
}

// With conflicts nothing was applied and there is no checkpoint.
export interface ApplyResult {
  checkpoint?: string;
  conflicts: Conflict[];
}

export interface PathStat {
  dir: boolean;
  size: number;
  hash?: string;
}

export interface UndoResult {
  done: boolean;
  conflicts: Conflict[];
  notes: string[];
}

export interface RunResult {
  exitCode: number | null;
  output: string;
  seconds: number;
  timedOut: boolean;
  stopped: boolean;
  cut: boolean;
}

// What a terminal sends: its output as text, and last its end.
export type TermEvent = { kind: 'output'; text: string } | { kind: 'exit' };

export const projects = {
  list: () => invoke<Project[]>('projects_list'),
  touch: (id: string) => invoke<null>('project_touch', { id }),
  // Null when the user closed the folder dialog.
  pick: () => invoke<Project | null>('project_pick'),
  create: (name: string) => invoke<Project | null>('project_create', { name }),
  update: (id: string, changes: ProjectChanges) => invoke<Project>('project_update', { id, ...changes }),
  reveal: (id: string, path?: string) => invoke<null>('project_reveal', path === undefined ? { id } : { id, path }),
  // The folder in the desktop's own terminal window.
  terminal: (id: string) => invoke<null>('project_terminal', { id }),
  // The guide file's name and text, or null when the project has none.
  guide: (id: string) => invoke<[string, string] | null>('project_guide', { id }),
  read: (id: string, path: string, allowSecret = false) => invoke<FileContent>('project_read', { id, path, allowSecret }),
  listFolder: (id: string, path: string, depth = 1) => invoke<FolderListing>('project_list', { id, path, depth }),
  search: (id: string, query: string, regex: boolean, path: string) => invoke<SearchResult>('project_search', { id, query, regex, path }),
  findSymbol: (id: string, name: string) => invoke<FoundSymbols>('project_find_symbol', { id, name }),
  map: (id: string) => invoke<ProjectMap>('project_map', { id }),
  syntax: (path: string, text: string) => invoke<SyntaxProblem[]>('project_syntax', { path, text }),
  stat: (id: string, path: string) => invoke<PathStat | null>('project_stat', { id, path }),
  apply: (id: string, changes: Change[]) => invoke<ApplyResult>('project_apply', { id, changes }),
  undo: (id: string, checkpoint: string, force = false) => invoke<UndoResult>('project_undo', { id, checkpoint, force }),
};

// Each piece of output as it arrives (a piece may end inside a line, or hold a carriage return).
export const projectRuns = {
  run: (id: string, requestId: string, command: string, onOutput: (piece: string) => void) =>
    invoke<RunResult>('project_run', { id, requestId, command, onOutput: channel<string>(onOutput) }),
  // The commands run one after another in a copy of the project with the changes applied to it.
  runStaged: (id: string, requestId: string, commands: string[], staged: Change[], onOutput: (piece: string) => void) =>
    invoke<RunResult[]>('project_run_staged', { id, requestId, commands, staged, onOutput: channel<string>(onOutput) }),
  cancel: (requestId: string) => invoke<null>('project_run_cancel', { requestId }),
};

// What a page check saw: the address it loaded (for a project page "/" and its path, since the check's
// own server is gone by then), whether loading finished in time, and the page's errors in order.
export interface PageCheck {
  url: string;
  loaded: boolean;
  errors: string[];
}

export const pageChecks = {
  // A page served on this computer (localhost, 127.0.0.1 or [::1]), with `path` relative to its address.
  address: (address: string, path?: string) =>
    invoke<PageCheck>('project_page_check', path === undefined ? { id: '', address } : { id: '', address, path }),
  // A page of the project (index.html by default), from a copy with the staged changes applied when there
  // are any.
  project: (id: string, path?: string, staged?: Change[]) =>
    invoke<PageCheck>('project_page_check', {
      id,
      ...(path === undefined ? {} : { path }),
      ...(staged === undefined ? {} : { staged }),
    }),
};

export const terminals = {
  // Gives the terminal's id.
  open: (id: string, cols: number, rows: number, onEvent: (e: TermEvent) => void) =>
    invoke<string>('project_term_open', { id, cols, rows, onEvent: channel<TermEvent>(onEvent) }),
  write: (termId: string, data: string) => invoke<null>('project_term_write', { termId, data }),
  resize: (termId: string, cols: number, rows: number) => invoke<null>('project_term_resize', { termId, cols, rows }),
  close: (termId: string) => invoke<null>('project_term_close', { termId }),
};
