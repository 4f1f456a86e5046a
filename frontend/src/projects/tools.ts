// The chat's project tools, offered in chats that belong to a project. Reading tools run without a
// question, and so does the page check (it loads only pages on this computer); proposed changes open the
// review and wait for what the user did; runs and apps ask first.
// Commit and push are the user's own buttons, never tools. A core sentence is a result, not an error.
import { git, pageChecks, projectApps, projectRuns, projects, type FolderListing, type GitStatus, type Project, type RunResult } from '../core/commands';
import { errorText } from '../core/ipc';
import { requestId } from '../core/ids';
import type { Json } from '../chat/providers';
import { chatTools, cutResult, type AllowedChoices, type ChatTool, type Described, type TurnInfo } from '../chat/tools';
import { readChanges, readHashes, withExpected } from './expected';
import { reviewStore } from './review';
import { pageCheckText, resultLine } from './runs';
import { projectsStore } from './store';

export { kCut, kMaxResultChars } from '../chat/tools';
export const kNoChanges = 'propose_changes needs "changes": a list of changes, each {kind:"write",path,text}, {kind:"folder",path}, {kind:"move",from,to} or {kind:"delete",path}.';
export const runQuestion = (command: string, project: string) => `Run ${command} in ${project}?`;
export const kRun = 'Run';
export const kAlwaysHere = 'Always in this project';
export const kDontRun = "Don't run";
export const kDeclined = 'The user chose not to run it.';
export const kNoChecks = 'This project has no checks set.';
export const needs = (tool: string, what: string) => `${tool} needs "${what}".`;

export const cut = (text: string) => cutResult(text);

// "Always in this project" lasts while the app runs: it is never written to the saved permissions.
class ProjectAllows implements AllowedChoices {
  private keys = new Set<string>();
  allows(key: string): boolean {
    return this.keys.has(key);
  }
  allow(key: string): void {
    this.keys.add(key);
  }
}

let allows = new ProjectAllows();

export const resetProjectAllows = () => {
  allows = new ProjectAllows();
};

const str = (args: Json, key: string) => (typeof args[key] === 'string' ? (args[key] as string) : undefined);
const int = (args: Json, key: string) => (typeof args[key] === 'number' && Number.isInteger(args[key]) && (args[key] as number) >= 0 ? (args[key] as number) : undefined);

// A call's work; a refusal of the core is its result, as the core worded it.
async function answer(work: () => Promise<string>): Promise<{ text: string }> {
  try {
    return { text: cut(await work()) };
  } catch (e) {
    return { text: cut(errorText(e)) };
  }
}

export function listingText(l: FolderListing): string {
  const lines = l.entries.map((e) => (e.dir ? `${e.path}/${e.skipped ? ' (not listed)' : ''}` : `${e.path} (${e.size ?? 0} bytes)`));
  if (l.entries.length === 0) lines.push('(empty)');
  if (l.truncated) lines.push('(only the first 2,000 entries)');
  return lines.join('\n');
}

export function gitText(s: GitStatus): string {
  const lines: string[] = [];
  if (!s.repo) lines.push('Not a git repository.');
  if (s.branch !== undefined) lines.push(`Branch: ${s.branch}`);
  if (s.upstream !== undefined) lines.push(`Upstream: ${s.upstream}`);
  if (s.ahead !== undefined) lines.push(`Ahead: ${s.ahead}`);
  if (s.changed) lines.push('Changed:', ...s.changed);
  if (s.note !== undefined) lines.push(s.note);
  if (s.text !== undefined) lines.push(s.text);
  return lines.join('\n');
}

export const runText = (command: string, r: RunResult) => `$ ${command}\n${r.output}\n(${resultLine(r)})`;

interface Context {
  turn: TurnInfo;
  project: Project;
  // Requests of the turn's runs, cancelled when the turn stops.
  runs: Set<string>;
}

const reader = (name: string, description: string, properties: Record<string, unknown>, required: string[], run: (args: Json, c: Context) => Promise<string>, check?: (args: Json) => string | null) =>
  (c: Context): ChatTool => ({
    name,
    description,
    parameters: { type: 'object', properties, required },
    describe: (args): Described => {
      const problem = check?.(args) ?? null;
      return problem ? { kind: 'refuse', text: problem } : { kind: 'run' };
    },
    run: (args) => answer(() => run(args, c)),
  });

const requireText = (tool: string, key: string) => (args: Json) => (str(args, key)?.trim() ? null : needs(tool, key));

const kPath = { type: 'string', description: 'A path inside the project, relative to its folder ("" for the folder itself).' };

const readers = [
  reader('list_files', 'List one folder of the project: its files with sizes and its folders.', { path: kPath }, [], async (args, c) =>
    listingText(await projects.listFolder(c.project.id, str(args, 'path') ?? '')),
  ),
  reader(
    'read_file',
    'Read a text file of the project. Read a file before proposing a change to it.',
    { path: kPath },
    ['path'],
    async (args, c) => {
      const path = str(args, 'path') as string;
      const file = await projects.read(c.project.id, path, false);
      readHashes().read(c.turn.chatId, path, file.hash);
      return file.text;
    },
    requireText('read_file', 'path'),
  ),
  reader(
    'search_files',
    'Search the project\u2019s text files for a text or a regular expression; gives paths, line numbers and lines.',
    { query: { type: 'string' }, regex: { type: 'boolean' }, path: kPath },
    ['query'],
    async (args, c) => {
      const r = await projects.search(c.project.id, str(args, 'query') as string, args.regex === true, str(args, 'path') ?? '');
      const lines = r.matches.map((m) => `${m.path}:${m.line}: ${m.text}`);
      if (lines.length === 0) lines.push('No matches.');
      if (r.truncated) lines.push('(more matches were left out)');
      return lines.join('\n');
    },
    requireText('search_files', 'query'),
  ),
  reader(
    'find_symbol',
    'Find where a function, class or other name is declared in the project.',
    { name: { type: 'string' } },
    ['name'],
    async (args, c) => {
      const r = await projects.findSymbol(c.project.id, str(args, 'name') as string);
      const lines = r.symbols.map((s) => `${s.kind} ${s.name} ${s.path}:${s.line}`);
      if (lines.length === 0) lines.push('No declaration of that name.');
      if (r.partial) lines.push('(partial: not every file was indexed)');
      return lines.join('\n');
    },
    requireText('find_symbol', 'name'),
  ),
  reader('project_map', 'An overview of the project: its languages and the names each file declares.', {}, [], async (_args, c) => {
    const m = await projects.map(c.project.id);
    const lines = [m.languages.map(([ext, n]) => `${ext}: ${n}`).join(', '), ...m.files.map((f) => `${f.path}: ${f.names.join(', ')}${f.more > 0 ? ` +${f.more}` : ''}`)];
    if (m.partial) lines.push('(partial)');
    return lines.join('\n');
  }),
  reader('git_status', 'The git branch and the changed files of the project.', {}, [], async (_args, c) => gitText(await git.status(c.project.id))),
  reader('git_diff', 'The changes against the last commit, of one path or the whole project.', { path: kPath }, [], async (args, c) => {
    const path = str(args, 'path');
    return gitText(await git.diff(c.project.id, path?.trim() ? path : undefined));
  }),
  reader('git_log', 'The latest commits (15 unless a count is given).', { count: { type: 'integer', minimum: 1, maximum: 50 } }, [], async (args, c) =>
    gitText(await git.log(c.project.id, int(args, 'count'))),
  ),
  reader(
    'check_syntax',
    'Check a text for syntax errors as the file at the path would be parsed.',
    { path: kPath, text: { type: 'string' } },
    ['path', 'text'],
    async (args) => {
      const problems = await projects.syntax(str(args, 'path') as string, str(args, 'text') ?? '');
      return problems.length === 0 ? 'No syntax errors found.' : problems.map((p) => `line ${p.line}: ${p.message}`).join('\n');
    },
    requireText('check_syntax', 'path'),
  ),
  reader(
    'page_check',
    'Load a web page in a hidden view and list its errors (console errors, uncaught exceptions, failed loads and requests). Give "address" for a page served on this computer (localhost), with "path" relative to it; or only "path" for an HTML file of the project (index.html when left out).',
    { address: { type: 'string', description: 'An address on this computer, such as a running app\u2019s.' }, path: { type: 'string' } },
    [],
    async (args, c) => {
      const address = str(args, 'address')?.trim();
      const given = str(args, 'path');
      const path = given?.trim() ? given : undefined;
      return pageCheckText(await (address ? pageChecks.address(address, path) : pageChecks.project(c.project.id, path)));
    },
  ),
];

const ask = (command: string, c: Context, kind: string): Described => ({
  kind: 'ask',
  question: runQuestion(command, c.project.name),
  allowLabel: kRun,
  refuseLabel: kDontRun,
  always: { key: `project:${c.project.id}:${kind}`, label: kAlwaysHere, kept: allows },
  declined: kDeclined,
});

async function runOne(c: Context, command: string, signal: AbortSignal): Promise<string> {
  const id = requestId();
  c.runs.add(id);
  const stop = () => void projectRuns.cancel(id).catch(() => {});
  signal.addEventListener('abort', stop, { once: true });
  try {
    return runText(command, await projectRuns.run(c.project.id, id, command, () => {}));
  } finally {
    signal.removeEventListener('abort', stop);
    c.runs.delete(id);
  }
}

const actors = [
  (c: Context): ChatTool => ({
    name: 'propose_changes',
    description:
      'Propose changes to the project\u2019s files. The user reviews them and applies the ones they choose; the result says what they did. Read each existing file first.',
    parameters: {
      type: 'object',
      properties: {
        changes: {
          type: 'array',
          items: {
            type: 'object',
            properties: { kind: { enum: ['write', 'folder', 'move', 'delete'] }, path: { type: 'string' }, text: { type: 'string' }, from: { type: 'string' }, to: { type: 'string' } },
            required: ['kind'],
          },
        },
      },
      required: ['changes'],
    },
    describe: (args) => (readChanges(args.changes) ? { kind: 'run' } : { kind: 'refuse', text: kNoChanges }),
    run: (args, context) =>
      answer(async () => {
        const changes = readChanges(args.changes);
        if (!changes) return kNoChanges;
        const made = await withExpected(c.project.id, c.turn.chatId, changes);
        if ('refused' in made) return made.refused;
        context.note('Waiting for your review of the changes…');
        return reviewStore().propose(c.project.id, c.turn.chatId, made.changes, context.signal);
      }),
  }),
  (c: Context): ChatTool => ({
    name: 'run_command',
    description: 'Run one command line in the project folder (asks the user first). Gives its output and exit code.',
    parameters: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
    describe: (args) => {
      const command = str(args, 'command')?.trim();
      return command ? ask(command, c, 'run') : { kind: 'refuse', text: needs('run_command', 'command') };
    },
    run: (args, context) => answer(() => runOne(c, (str(args, 'command') as string).trim(), context.signal)),
  }),
  (c: Context): ChatTool => ({
    name: 'run_checks',
    description: 'Run the project\u2019s checks (its test and lint commands) one after another (asks the user first).',
    parameters: { type: 'object', properties: {} },
    describe: () => (c.project.checks.length === 0 ? { kind: 'refuse', text: kNoChecks } : ask(c.project.checks.join(' && '), c, 'run')),
    run: (_args, context) =>
      answer(async () => {
        const out: string[] = [];
        for (const check of c.project.checks) {
          if (context.signal.aborted) break;
          out.push(await runOne(c, check, context.signal));
        }
        return out.join('\n\n');
      }),
  }),
  (c: Context): ChatTool => ({
    name: 'start_app',
    description: 'Start a long-running command such as a development server (asks the user first). Gives its local address once it prints one.',
    parameters: { type: 'object', properties: { command: { type: 'string' } }, required: ['command'] },
    describe: (args) => {
      const command = str(args, 'command')?.trim();
      return command ? ask(command, c, 'app') : { kind: 'refuse', text: needs('start_app', 'command') };
    },
    run: (args) =>
      answer(async () => {
        const app = await projectApps.start(c.project.id, (str(args, 'command') as string).trim(), 10);
        return app.address !== undefined ? `Started; it serves ${app.address}` : app.running ? 'Started; it printed no address yet.' : `It ended${app.exitCode !== undefined ? ` with exit code ${app.exitCode}` : ''}.`;
      }),
  }),
];

// The project's name, instructions and guide, for the turn's system prompt.
export function projectPrompt(project: Project, guide: [string, string] | null): string {
  const parts = [`This chat is about the project "${project.name}" (${project.path}). Use the project tools to look at its files; propose changes with propose_changes.`];
  if (project.instructions.trim()) parts.push(`The project's instructions:\n${project.instructions}`);
  if (guide) parts.push(`The project's guide (${guide[0]}):\n${guide[1]}`);
  return parts.join('\n\n');
}

export function projectToolsFor(turn: TurnInfo): ChatTool[] {
  const project = projectsStore().project(turn.projectId);
  if (!project) return [];
  const c: Context = { turn, project, runs: new Set() };
  const tools = [...readers, ...actors].map((make) => make(c));
  tools[0] = {
    ...tools[0],
    system: projectPrompt(project, projectsStore().guideOf(project.id)),
    rounds: 12,
    // Whatever still runs for the turn is stopped when it ends.
    settle: () => {
      for (const id of c.runs) void projectRuns.cancel(id).catch(() => {});
    },
  };
  return tools;
}

export function registerProjectTools(): () => void {
  // One maker per tool, so the registry's naming rule sees each; the set is made once per turn.
  let last: { turn: TurnInfo; tools: ChatTool[] } | null = null;
  const toolsOf = (turn: TurnInfo) => {
    if (last?.turn !== turn) last = { turn, tools: projectToolsFor(turn) };
    return last.tools;
  };
  const names = [...readers, ...actors].map((_make, i) => i);
  const out = names.map((i) => chatTools().register((turn) => toolsOf(turn)[i] ?? null));
  return () => out.forEach((f) => f());
}
