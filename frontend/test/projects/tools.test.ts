// The chat's project tools on a fake core: which command each tool calls with which arguments, the
// `expected` each change carries (from the assistant's own reads, never from a fresh hash), results
// cut and core sentences passed on as results, runs asked about and stopped with the turn, and the
// review resolving the call with what the user did.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ChatTool, RunContext } from '../../src/chat/tools';
import type { Change } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { kFolderState, nothingThere, readFirst, readHashes, resetReadHashes, withExpected } from '../../src/projects/expected';
import { appliedAs, kRejected, resetReviews, reviewStore } from '../../src/projects/review';
import { projectsStore, resetProjectsStore } from '../../src/projects/store';
import { kAlwaysHere, kCut, kDontRun, kMaxResultChars, kRun, projectToolsFor, resetProjectAllows, runQuestion } from '../../src/projects/tools';
import { FakeCore, deferred, type Handler } from '../fake-core';
import { project } from './fixtures';


const hashA = 'a'.repeat(64);
const run = { exitCode: 0, output: 'ok\n', seconds: 0.4, timedOut: false, stopped: false, cut: false };

function fake(extra: Record<string, Handler> = {}) {
  const core = new FakeCore({
    projects_list: () => [project],
    project_list: () => ({ entries: [{ path: 'src', dir: true }, { path: 'a.ts', dir: false, size: 3 }, { path: 'node_modules', dir: true, skipped: true }], truncated: false }),
    project_read: (a) => ({ path: a.path, text: 'old\n', bytes: 4, hash: hashA, bom: false }),
    project_search: () => ({ matches: [{ path: 'a.ts', line: 1, text: 'old' }], truncated: false }),
    project_find_symbol: () => ({ symbols: [{ name: 'f', kind: 'function', path: 'a.ts', line: 1 }], partial: false }),
    project_map: () => ({ languages: [['ts', 1]], files: [{ path: 'a.ts', names: ['f'], more: 2 }], partial: false }),
    project_git: (a) => (a.op.op === 'status' ? { repo: true, branch: 'main', changed: [' M a.ts'] } : { repo: true, text: 'patch' }),
    project_syntax: () => [{ line: 2, message: 'missing ;' }],
    project_stat: (a) => (a.path === 'a.ts' ? { dir: false, size: 4, hash: 'f'.repeat(64) } : a.path === 'src' ? { dir: true, size: 0 } : null),
    project_run: (a, c) => {
      c.send(a.onOutput, 'ok\n');
      return run;
    },
    project_run_cancel: () => null,
    project_app_start: () => ({ id: 'app1', projectId: 'p1', command: 'npm run dev', startedAt: 1, address: 'http://127.0.0.1:5173/', running: true }),
    project_apply: () => ({ checkpoint: 'c1', conflicts: [] }),
    project_page_check: () => ({ url: '/index.html', loaded: true, errors: [] }),
    ...extra,
  });
  useBridge(core.bridge());
  return core;
}

const context = (signal = new AbortController().signal): RunContext => ({ signal, note: () => {}, step: () => {}, answers: null });

async function tools(chatId = 'chat1'): Promise<ChatTool[]> {
  await projectsStore().refresh();
  return projectToolsFor({ question: '', chatId, projectId: 'p1' });
}

const tool = (list: ChatTool[], name: string) => list.find((t) => t.name === name) as ChatTool;

beforeEach(() => {
  resetReadHashes();
  resetProjectAllows();
});

afterEach(async () => {
  await resetProjectsStore();
  await resetReviews();
  useBridge(null);
});

describe('project tools', () => {
  it('are offered only in a chat of a known project, with its instructions in the prompt', async () => {
    fake();
    await projectsStore().refresh();
    expect(projectToolsFor({ question: '', chatId: 'c' })).toEqual([]);
    expect(projectToolsFor({ question: '', chatId: 'c', projectId: 'gone' })).toEqual([]);
    const list = projectToolsFor({ question: '', chatId: 'c', projectId: 'p1' });
    expect(list.map((t) => t.name)).toEqual([
      'list_files',
      'read_file',
      'search_files',
      'find_symbol',
      'project_map',
      'git_status',
      'git_diff',
      'git_log',
      'check_syntax',
      'page_check',
      'propose_changes',
      'run_command',
      'run_checks',
      'start_app',
    ]);
    expect(list.map((t) => t.system).filter(Boolean).join('\n')).toContain('Use tabs.');
  });

  // Each tool's call and the whole arguments it sends.
  const table: [string, Record<string, unknown>, string, Record<string, unknown>][] = [
    ['list_files', {}, 'project_list', { id: 'p1', path: '', depth: 1 }],
    ['list_files', { path: 'src' }, 'project_list', { id: 'p1', path: 'src', depth: 1 }],
    ['read_file', { path: 'a.ts' }, 'project_read', { id: 'p1', path: 'a.ts', allowSecret: false }],
    ['search_files', { query: 'old' }, 'project_search', { id: 'p1', query: 'old', regex: false, path: '' }],
    ['search_files', { query: 'o+', regex: true, path: 'src' }, 'project_search', { id: 'p1', query: 'o+', regex: true, path: 'src' }],
    ['find_symbol', { name: 'f' }, 'project_find_symbol', { id: 'p1', name: 'f' }],
    ['project_map', {}, 'project_map', { id: 'p1' }],
    ['git_status', {}, 'project_git', { id: 'p1', op: { op: 'status' } }],
    ['git_diff', {}, 'project_git', { id: 'p1', op: { op: 'diff' } }],
    ['git_diff', { path: 'a.ts' }, 'project_git', { id: 'p1', op: { op: 'diff', path: 'a.ts' } }],
    ['git_log', {}, 'project_git', { id: 'p1', op: { op: 'log' } }],
    ['git_log', { count: 3 }, 'project_git', { id: 'p1', op: { op: 'log', count: 3 } }],
    ['check_syntax', { path: 'a.ts', text: 'x' }, 'project_syntax', { path: 'a.ts', text: 'x' }],
    ['page_check', {}, 'project_page_check', { id: 'p1' }],
    ['page_check', { path: ' ' }, 'project_page_check', { id: 'p1' }],
    ['page_check', { path: 'docs/a.html' }, 'project_page_check', { id: 'p1', path: 'docs/a.html' }],
    ['page_check', { address: 'http://localhost:5173' }, 'project_page_check', { id: '', address: 'http://localhost:5173' }],
    ['page_check', { address: ' http://127.0.0.1:3000/app/ ', path: 'login' }, 'project_page_check', { id: '', address: 'http://127.0.0.1:3000/app/', path: 'login' }],
    ['start_app', { command: 'npm run dev' }, 'project_app_start', { id: 'p1', command: 'npm run dev', waitSecs: 10 }],
  ];
  it.each(table)('%s %j calls %s', async (name, args, command, sent) => {
    const core = fake();
    const t = tool(await tools(), name);
    expect(await t.describe(args, { id: 'x', name, arguments: JSON.stringify(args) })).toMatchObject({ kind: name === 'start_app' ? 'ask' : 'run' });
    await t.run(args, context());
    expect(core.calls.filter((c) => c.command !== 'projects_list')).toEqual([{ command, args: sent }]);
  });

  it('runs a command with a request of its own and gives its output and result', async () => {
    const core = fake();
    const t = tool(await tools(), 'run_command');
    const result = await t.run({ command: 'npm test' }, context());
    const [call] = core.called('project_run');
    expect(call).toEqual({ id: 'p1', requestId: expect.stringMatching(/^[0-9a-f-]{36}$/), command: 'npm test', onOutput: expect.stringMatching(/^__CHANNEL__:/) });
    expect(result.text).toBe('$ npm test\nok\n\n(exit code 0 · 0.4 s)');
  });

  it('asks before a run, and "Always in this project" holds for this project while the app runs', async () => {
    fake();
    const t = tool(await tools(), 'run_command');
    const asked = await t.describe({ command: 'npm test' }, { id: 'x', name: 'run_command', arguments: '' });
    expect(asked).toMatchObject({ kind: 'ask', question: runQuestion('npm test', 'Site'), allowLabel: kRun, refuseLabel: kDontRun, always: { label: kAlwaysHere } });
    if (asked.kind !== 'ask' || !asked.always?.kept) throw new Error('no choice kept');
    expect(asked.question).toBe('Run npm test in Site?');
    asked.always.kept.allow(asked.always.key, asked.always.label);
    expect(asked.always.kept.allows(asked.always.key)).toBe(true);
    // Never the saved permissions of Settings.
    expect(globalThis.localStorage?.length ?? 0).toBe(0);
    resetProjectAllows();
    const again = await tool(await tools(), 'run_command').describe({ command: 'npm test' }, { id: 'x', name: 'run_command', arguments: '' });
    if (again.kind !== 'ask' || !again.always?.kept) throw new Error('no choice kept');
    expect(again.always.kept.allows(again.always.key)).toBe(false);
  });

  it('cancels its run when the turn is stopped', async () => {
    const held = deferred<typeof run>();
    const core = fake({ project_run: () => held.promise, project_run_cancel: () => (held.resolve({ ...run, exitCode: null, stopped: true }), null) });
    const t = tool(await tools(), 'run_command');
    const stop = new AbortController();
    const result = t.run({ command: 'sleep 100' }, context(stop.signal));
    await new Promise((r) => setTimeout(r, 0));
    stop.abort();
    expect((await result).text).toContain('(stopped · 0.4 s)');
    expect(core.called('project_run_cancel')).toEqual([{ requestId: core.called('project_run')[0].requestId }]);
  });

  it('gives core sentences as results and cuts long ones', async () => {
    fake({
      project_read: (a) => {
        if (a.path === '.env') throw '".env" may hold passwords or keys: it\u2019s read only when the user allows it.';
        return { path: a.path, text: 'x'.repeat(kMaxResultChars + 5), bytes: 1, hash: hashA, bom: false };
      },
    });
    const t = tool(await tools(), 'read_file');
    expect((await t.run({ path: '.env' }, context())).text).toBe('".env" may hold passwords or keys: it\u2019s read only when the user allows it.');
    const long = (await t.run({ path: 'big.txt' }, context())).text;
    expect(long.length).toBe(kMaxResultChars + kCut.length);
    expect(long.endsWith(kCut)).toBe(true);
  });
});

describe('page_check', () => {
  // [the core's answer or refusal, the tool's result]
  const cases: [string, unknown, string][] = [
    ['a page that loaded without errors', { url: '/index.html', loaded: true, errors: [] }, '/index.html: The page loaded.\nNo errors.'],
    [
      'each error on a line of its own',
      { url: 'http://127.0.0.1:5173/login', loaded: true, errors: ['console.error: Error: x at /app.js:3:9', 'failed to load: /missing.png'] },
      'http://127.0.0.1:5173/login: The page loaded.\nErrors (2):\nconsole.error: Error: x at /app.js:3:9\nfailed to load: /missing.png',
    ],
    ['a page that never finished loading', { url: '/slow.html', loaded: false, errors: ['request failed: 404 /nope'] }, "/slow.html: The page didn't finish loading.\nErrors (1):\nrequest failed: 404 /nope"],
    ['an address elsewhere: the core\u2019s sentence', 'Only addresses on this computer (localhost) are checked.', 'Only addresses on this computer (localhost) are checked.'],
    ['a missing page: the core\u2019s sentence', 'There is no page missing.html in the project.', 'There is no page missing.html in the project.'],
  ];
  it.each(cases)('%s', async (_what, answer, text) => {
    fake({
      project_page_check: () => {
        if (typeof answer === 'string') throw answer;
        return answer;
      },
    });
    const t = tool(await tools(), 'page_check');
    // Never asked about, whatever the address: the core checks only pages on this computer.
    expect(await t.describe({ address: 'http://example.com/' }, { id: 'x', name: 'page_check', arguments: '' })).toEqual({ kind: 'run' });
    expect((await t.run({ address: 'http://localhost:5173/' }, context())).text).toBe(text);
  });

  it('cuts a long list of errors', async () => {
    fake({ project_page_check: () => ({ url: '/index.html', loaded: true, errors: Array.from({ length: 60 }, (_, i) => `console.error: ${i} ${'x'.repeat(390)}`) }) });
    const text = (await tool(await tools(), 'page_check').run({}, context())).text;
    expect(text.length).toBe(kMaxResultChars + kCut.length);
    expect(text.startsWith('/index.html: The page loaded.\nErrors (60):\nconsole.error: 0 ')).toBe(true);
    expect(text.endsWith(kCut)).toBe(true);
  });
});

describe('the expected state of each change', () => {
  // [what the assistant read, the changes, what reaches the review or the refusal]
  const cases: [string, [string, string][], Change[], Change[] | string][] = [
    ['a write over a file carries the hash the assistant read, not the fresh one', [['a.ts', hashA]], [{ kind: 'write', path: 'a.ts', text: 'new' }], [{ kind: 'write', path: 'a.ts', text: 'new', expected: hashA }]],
    ['the read may be written another way', [['./a.ts', hashA]], [{ kind: 'write', path: 'a.ts', text: 'new' }], [{ kind: 'write', path: 'a.ts', text: 'new', expected: hashA }]],
    ['a new file goes without', [], [{ kind: 'write', path: 'b.ts', text: 'new' }], [{ kind: 'write', path: 'b.ts', text: 'new' }]],
    ['a folder carries "folder"', [], [{ kind: 'delete', path: 'src' }, { kind: 'move', from: 'src', to: 'lib', expected: '' }], [{ kind: 'delete', path: 'src', expected: kFolderState }, { kind: 'move', from: 'src', to: 'lib', expected: kFolderState }]],
    // Another chat read a.ts (see below): that read is not this chat's.
    ['an unread file is refused', [], [{ kind: 'write', path: 'a.ts', text: 'new' }], readFirst('a.ts')],
    ['a move of an unread file is refused', [], [{ kind: 'move', from: 'a.ts', to: 'b.ts', expected: '' }], readFirst('a.ts')],
    ['a delete of an unread file is refused', [], [{ kind: 'delete', path: 'a.ts' }], readFirst('a.ts')],
    ['a new file beside a delete of a read file', [['a.ts', hashA]], [{ kind: 'write', path: 'b.ts', text: '' }, { kind: 'delete', path: 'a.ts' }], [{ kind: 'write', path: 'b.ts', text: '' }, { kind: 'delete', path: 'a.ts', expected: hashA }]],
    ['a delete of nothing is refused', [], [{ kind: 'delete', path: 'gone.ts' }], nothingThere('gone.ts')],
    ['a folder change has no state', [], [{ kind: 'folder', path: 'src/new' }], [{ kind: 'folder', path: 'src/new' }]],
  ];
  it.each(cases)('%s', async (_name, reads, changes, want) => {
    const core = fake();
    for (const [path, hash] of reads) readHashes().read('chat1', path, hash);
    readHashes().read('other', 'a.ts', 'b'.repeat(64));
    const got = await withExpected('p1', 'chat1', changes);
    expect(got).toEqual(typeof want === 'string' ? { refused: want } : { changes: want });
    // The state comes from the stat alone: it is never asked for a fresh hash in place of the read.
    expect(core.called('project_read')).toEqual([]);
  });

  it('propose_changes uses the hash of the tool\u2019s own read and refuses an unread file without a review', async () => {
    fake();
    const list = await tools();
    const propose = tool(list, 'propose_changes');
    const refused = await propose.run({ changes: [{ kind: 'write', path: 'a.ts', text: 'new' }] }, context());
    expect(refused.text).toBe('Read a.ts before changing it.');
    expect(reviewStore().all()).toEqual([]);
    await tool(list, 'read_file').run({ path: 'a.ts' }, context());
    const waiting = propose.run({ changes: [{ kind: 'write', path: 'a.ts', text: 'new', expected: 'f'.repeat(64) }] }, context());
    await new Promise((r) => setTimeout(r, 0));
    const [review] = reviewStore().all();
    expect(review.cards[0].change).toEqual({ kind: 'write', path: 'a.ts', text: 'new', expected: hashA });
    await reviewStore().apply(review.key);
    expect((await waiting).text).toBe(`${appliedAs('c1')}: a.ts`);
  });

  it('an unreadable set is an error result, and a stopped turn closes the review as rejected', async () => {
    const core = fake();
    const propose = tool(await tools(), 'propose_changes');
    expect(await propose.describe({ changes: 'all of it' }, { id: 'x', name: 'propose_changes', arguments: '' })).toMatchObject({ kind: 'refuse' });
    const stop = new AbortController();
    const waiting = propose.run({ changes: [{ kind: 'write', path: 'new.ts', text: 'x' }] }, context(stop.signal));
    await new Promise((r) => setTimeout(r, 0));
    expect(reviewStore().all()).toHaveLength(1);
    stop.abort();
    expect((await waiting).text).toBe(kRejected);
    expect(reviewStore().all()[0].state.kind).toBe('rejected');
    expect(core.called('project_apply')).toEqual([]);
  });
});
