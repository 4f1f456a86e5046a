// @vitest-environment happy-dom
// The Projects page on a fake core: the list, opening a project (touch, watch, guide, its top folder),
// folders listed only when opened and reloaded only when the core names a change in them, the
// settings sending only what changed, the reader's "Show anyway", search, the git panel with the keys
// the core left out, runs and the terminal's resize, and the review with apply, conflicts and undo.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { kFilesChangedEvent, type Project } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { statusLines } from '../../src/projects/Git';
import { ReviewPanel } from '../../src/projects/ReviewPanel';
import { appliedSets, kChecksFailed, reviewStore } from '../../src/projects/review';
import { emptyAnswer, storedAnswer } from '../../src/chat/answer';
import { projectRunsStore, resultLine } from '../../src/projects/runs';
import { kTruncatedNote, projectsStore, removeQuestion } from '../../src/projects/store';
import { ResizeCoalescer, WriteQueue, type Size } from '../../src/projects/term';
import { FakeCore, deferred, type Handler } from '../fake-core';
import { button, click, field, mount, screen, settle, texts, typeIn, useScreen } from '../user';
import { project } from './fixtures';

useScreen();

const listing = (entries: { path: string; dir: boolean; skipped?: boolean }[], truncated = false) => ({ entries, truncated });

function projectCore(extra: Record<string, Handler> = {}) {
  let stored: Project = { ...project };
  const core = new FakeCore({
    conversations_list: () => [],
    conversation_messages: () => [],
    keychain_notice: () => null,
    cloud_connections: () => [],
    memory_enabled: () => false,
    memory_with_cloud: () => false,
    projects_list: () => [stored],
    project_touch: () => null,
    project_watch: () => null,
    project_guide: () => ['AGENTS.md', 'Be careful.'],
    project_list: (a) =>
      a.path === ''
        ? listing([{ path: 'src', dir: true }, { path: 'node_modules', dir: true, skipped: true }, { path: 'README.md', dir: false }])
        : listing([{ path: `${a.path}/main.ts`, dir: false }], true),
    project_git: () => ({ repo: true, branch: 'main' }),
    project_update: (a) => {
      const { id: _id, ...changes } = a;
      stored = { ...stored, ...changes };
      return stored;
    },
    ...extra,
  });
  return core;
}

// A tab of the open project (the sidebar has page buttons of the same names).
const tab = (label: string) => Array.from(screen.host.querySelectorAll('[role="tab"]')).find((t) => t.textContent === label);

async function openSite(core: FakeCore) {
  await mount(core);
  await click(button('Projects'));
  await click(button('Site'));
}

describe('the Projects page', () => {
  it('opens a project: touch, watch and guide by id, then its top folder; a folder is listed when opened', async () => {
    const core = projectCore();
    await openSite(core);
    expect(core.called('project_touch')).toEqual([{ id: 'p1' }]);
    expect(core.called('project_watch')).toEqual([{ id: 'p1' }]);
    expect(core.called('project_guide')).toEqual([{ id: 'p1' }]);
    expect(core.called('project_list')).toEqual([{ id: 'p1', path: '', depth: 1 }]);
    expect(screen.host.querySelector('li.skipped')?.textContent).toBe('node_modules/');
    await click(button('src/'));
    expect(core.called('project_list')).toEqual([
      { id: 'p1', path: '', depth: 1 },
      { id: 'p1', path: 'src', depth: 1 },
    ]);
    expect(texts('.tree .file button')).toEqual(['main.ts', 'README.md']);
    expect(texts('.note')).toContain(kTruncatedNote);
  });

  it('reloads only the open folders holding a changed path, all of them for "more", and git when it says so', async () => {
    const core = projectCore();
    await openSite(core);
    await click(button('src/'));
    const lists = () => core.called('project_list').map((a) => a.path);
    const gits = () => core.called('project_git').length;
    const before = lists().length;
    const gitBefore = gits();
    await act(async () => core.event(kFilesChangedEvent, { id: 'p1', paths: ['src/new.ts'], more: false, git: false }));
    await settle();
    expect(lists().slice(before)).toEqual(['src']);
    await act(async () => core.event(kFilesChangedEvent, { id: 'p1', paths: ['docs/x.md', 'README.md'], more: false, git: false }));
    await settle();
    expect(lists().slice(before + 1)).toEqual(['']);
    await act(async () => core.event(kFilesChangedEvent, { id: 'other', paths: ['src/a.ts'], more: true, git: true }));
    await settle();
    expect(lists().length).toBe(before + 2);
    expect(gits()).toBe(gitBefore);
    await act(async () => core.event(kFilesChangedEvent, { id: 'p1', paths: [], more: true, git: true }));
    await settle();
    expect(lists().slice(before + 2).sort()).toEqual(['', 'src']);
    expect(gits()).toBe(gitBefore + 1);
  });

  it('sends only the changed settings; an emptied text or list is sent', async () => {
    const core = projectCore();
    await openSite(core);
    await click(tab('Settings'));
    await typeIn(field('Name'), 'Site 2');
    await click(button('Save'));
    await typeIn(field('Instructions'), '');
    await typeIn(field('Checks (one command a line)'), '  \n');
    await click(button('Save'));
    expect(core.called('project_update')).toEqual([
      { id: 'p1', name: 'Site 2' },
      { id: 'p1', instructions: '', checks: [] },
    ]);
    await typeIn(field('Checks (one command a line)'), Array.from({ length: 11 }, (_, i) => `check ${i}`).join('\n'));
    expect(button('Save')?.disabled).toBe(true);
    expect(texts('.under-field')).toContain('At most 10 checks, one a line.');
  });

  it('a closed folder dialog is no error; removing asks first', async () => {
    const core = projectCore({ project_pick: () => null, project_remove: () => null });
    await mount(core);
    await click(button('Projects'));
    await click(button('Open folder'));
    expect(core.called('project_pick')).toEqual([{}]);
    expect(screen.host.querySelectorAll('[role="alert"]')).toHaveLength(0);
    await click(button('Site'));
    await click(button('Remove from list'));
    expect(texts('[role="alertdialog"] p')).toEqual([removeQuestion('Site')]);
    expect(removeQuestion('Site')).toBe('Remove Site from the list? Its files stay on disk; its apps and terminals stop.');
    await click(button('Remove'));
    expect(core.called('project_remove')).toEqual([{ id: 'p1' }]);
    expect(button('Open folder')).toBeDefined();
  });

  it('reads a file the core holds back as secret only after "Show anyway"', async () => {
    const core = projectCore({
      project_read: (a) => {
        if (!a.allowSecret) throw '"README.md" may hold passwords or keys: it\u2019s read only when the user allows it.';
        return { path: a.path, text: 'one\ntwo', bytes: 7, hash: 'a'.repeat(64), bom: false };
      },
    });
    await openSite(core);
    await click(button('README.md'));
    expect(button('Show anyway')).toBeDefined();
    await click(button('Show anyway'));
    expect(core.called('project_read')).toEqual([
      { id: 'p1', path: 'README.md', allowSecret: false },
      { id: 'p1', path: 'README.md', allowSecret: true },
    ]);
    expect(texts('.reader .line')).toEqual(['1 one', '2 two']);
  });

  it('searches with the regex switch and folder scope, and says when there is nothing to search for', async () => {
    const core = projectCore({ project_search: () => ({ matches: [{ path: 'src/a.ts', line: 3, text: 'login()' }, { path: 'src/a.ts', line: 9, text: 'logout()' }], truncated: true }) });
    await openSite(core);
    await click(button('Search'));
    expect(texts('.under-field')).toContain('Give something to search for.');
    expect(core.called('project_search')).toEqual([]);
    await typeIn(field('Search'), 'log(in|out)');
    await click(screen.host.querySelector('.search input[type="checkbox"]'));
    await typeIn(field('In folder'), 'src');
    await click(button('Search'));
    expect(core.called('project_search')).toEqual([{ id: 'p1', query: 'log(in|out)', regex: true, path: 'src' }]);
    expect(texts('.hits h4')).toEqual(['src/a.ts']);
    expect(texts('.hits li')).toEqual(['3 login()', '9 logout()']);
  });
});

describe('Check page', () => {
  const app = { id: 'app1', projectId: 'p1', command: 'npm run dev', startedAt: 1, address: 'http://127.0.0.1:5173/', running: true };
  const errors = ['console.error: Error: x at /index.html:3:9', 'failed to load: /missing.png'];

  it('checks an HTML file of the project by its path, and shows loaded and each error', async () => {
    const held = deferred<unknown>();
    const core = projectCore({
      project_list: () => listing([{ path: 'index.html', dir: false }, { path: 'README.md', dir: false }]),
      project_read: (a) => ({ path: a.path, text: '<p>x</p>', bytes: 8, hash: 'a'.repeat(64), bom: false }),
      project_page_check: () => held.promise,
    });
    await openSite(core);
    await click(button('README.md'));
    expect(button('Check page')).toBeUndefined();
    await click(button('index.html'));
    await click(button('Check page'));
    expect(core.called('project_page_check')).toEqual([{ id: 'p1', path: 'index.html' }]);
    // One check at a time per page.
    expect(button('Checking…')?.disabled).toBe(true);
    await click(button('Checking…'));
    expect(core.called('project_page_check')).toHaveLength(1);
    await act(async () => held.resolve({ url: '/index.html', loaded: true, errors }));
    await settle();
    expect(texts('.page-check-result p')).toEqual(['/index.html The page loaded.']);
    expect(texts('.page-errors li')).toEqual(errors);
  });

  it('checks a running app by its address; a page that did not load and the core\u2019s sentences are shown as they are', async () => {
    let answer: unknown = { url: 'http://127.0.0.1:5173/', loaded: false, errors: [] };
    const core = projectCore({
      project_apps: () => [app, { ...app, id: 'app2', address: undefined }, { ...app, id: 'app3', running: false, address: 'http://127.0.0.1:5174/' }],
      project_page_check: () => {
        if (typeof answer === 'string') throw answer;
        return answer;
      },
    });
    await openSite(core);
    await click(tab('Runs'));
    // Only a running app with an address has a page to check.
    expect(screen.host.querySelectorAll('.apps .page-check')).toHaveLength(1);
    await click(button('Check page'));
    expect(core.called('project_page_check')).toEqual([{ id: '', address: 'http://127.0.0.1:5173/' }]);
    expect(texts('.page-check-result p')).toEqual(["http://127.0.0.1:5173/ The page didn't finish loading.", 'No errors.']);
    answer = 'The page couldn\u2019t be opened: the main window is gone';
    await click(button('Check page'));
    expect(texts('.page-check [role="alert"]')).toEqual(['The page couldn\u2019t be opened: the main window is gone']);
    expect(screen.host.querySelector('.page-check-result')).toBeNull();
  });
});

describe('the git panel', () => {
  it('shows only the keys the core gave', () => {
    expect(statusLines({ repo: true })).toEqual([]);
    expect(statusLines({ repo: true, branch: 'main', ahead: 2 })).toEqual(['Branch: main', '2 ahead']);
    expect(statusLines({ repo: true, branch: 'dev', upstream: 'origin/dev', ahead: 0, remote: 'origin' })).toEqual(['Branch: dev', 'Upstream: origin/dev, 0 ahead', 'Remote: origin']);
  });

  it('offers a repository outside one, and commits the ticked paths', async () => {
    let repo = false;
    const core = projectCore({
      project_git: (a) => {
        if (a.op.op === 'init') repo = true;
        if (!repo) return { repo: false, note: 'This folder is not a git repository.' };
        if (a.op.op === 'status') return { repo: true, branch: 'main', changed: [' M src/a.ts', '?? b.ts'] };
        return { repo: true, text: a.op.op === 'commit' ? 'Committed abc' : '' };
      },
    });
    await openSite(core);
    await click(tab('Git'));
    await click(button('Start a repository'));
    expect(texts('.git p')).toContain('Branch: main');
    expect(screen.host.textContent).not.toContain('undefined');
    await click(screen.host.querySelectorAll('.changed input')[1]);
    await typeIn(field('Commit message'), 'Add b');
    await click(button('Commit 1 ticked'));
    const ops = core.called('project_git').map((a) => a.op);
    expect(ops).toContainEqual({ op: 'init' });
    expect(ops).toContainEqual({ op: 'commit', message: 'Add b', paths: ['b.ts'] });
  });
});

describe('runs and terminals', () => {
  it('keeps every piece as it came, carriage returns too, and the result only once the command answered', async () => {
    const answered = deferred<unknown>();
    const core = new FakeCore({
      project_run: (a, c) => {
        c.send(a.onOutput, '10%\r');
        c.send(a.onOutput, '100%\nok');
        return answered.promise;
      },
    });
    useBridge(core.bridge());
    const store = projectRunsStore();
    const seen: [string, boolean][] = [];
    store.subscribe(() => {
      const r = store.view().runs[0];
      seen.push([r.output, r.result !== null]);
    });
    const done = store.run('p1', 'python3 -c "print(1)"');
    await settle();
    expect(store.view().runs[0]).toMatchObject({ output: '10%\r100%\nok', result: null });
    answered.resolve({ exitCode: null, output: '', seconds: 120, timedOut: true, stopped: false, cut: true });
    await done;
    expect(seen.at(-1)).toEqual(['10%\r100%\nok', true]);
    expect(seen.filter(([, r]) => r).every(([o]) => o === '10%\r100%\nok')).toBe(true);
    expect(resultLine(store.view().runs[0].result!)).toBe('timed out · output cut · 120.0 s');
    expect(core.called('project_run')[0]).toMatchObject({ id: 'p1', command: 'python3 -c "print(1)"' });
  });

  it('keeps a terminal\u2019s shell when the page is left, and closes it with its tab', async () => {
    const events: ((e: unknown) => void)[] = [];
    const core = projectCore({
      project_term_open: (a, c) => {
        events.push((e) => c.send(a.onEvent, e));
        return 't1';
      },
      project_term_write: () => null,
      project_term_close: () => null,
    });
    await openSite(core);
    await click(tab('Terminals'));
    await click(button('New terminal'));
    const [opened] = core.called('project_term_open');
    expect(opened).toEqual({ id: 'p1', cols: expect.any(Number), rows: expect.any(Number), onEvent: expect.stringMatching(/^__CHANNEL__:/) });
    expect(opened.cols).toBeGreaterThan(0);
    await act(async () => events[0]({ kind: 'output', text: 'hi\r\n' }));
    // Another page and back: the same shell, no second one and no close.
    await click(button('Memories'));
    await click(button('Projects'));
    await click(tab('Terminals'));
    expect(core.called('project_term_open')).toHaveLength(1);
    expect(core.called('project_term_close')).toEqual([]);
    await click(button('Close terminal 1'));
    expect(core.called('project_term_close')).toEqual([{ termId: 't1' }]);
  });

  it('hands the terminal one write at a time, in order, the next once the one before is parsed', () => {
    const writes: [string, () => void][] = [];
    const q = new WriteQueue((text, parsed) => writes.push([text, parsed]));
    q.push('a');
    q.push('b\r');
    q.push('\x1b[2Kc');
    expect(writes.map(([t]) => t)).toEqual(['a']);
    writes[0][1]();
    writes[1][1]();
    q.push('d');
    expect(writes.map(([t]) => t)).toEqual(['a', 'b\r', '\x1b[2Kc']);
    writes[2][1]();
    writes[3][1]();
    // Idle again: the next piece goes at once.
    q.push('e');
    expect(writes.map(([t]) => t)).toEqual(['a', 'b\r', '\x1b[2Kc', 'd', 'e']);
    // Many pieces behind a slow write all come, in order.
    const many = Array.from({ length: 3000 }, (_, i) => `${i}\r\n`);
    for (const m of many) q.push(m);
    while (writes.length < 5 + many.length) writes.at(-1)![1]();
    expect(writes.slice(5).map(([t]) => t)).toEqual(many);
  });

  it('sends a resize at most once a frame, and only when the size changed', () => {
    const frames: (() => void)[] = [];
    const sent: Size[] = [];
    let size: Size = { cols: 80, rows: 24 };
    const c = new ResizeCoalescer({ cols: 80, rows: 24 }, () => size, (s) => sent.push(s), (f) => frames.push(f));
    for (let i = 0; i < 20; i++) {
      size = { cols: 80 + i, rows: 24 };
      c.request();
    }
    expect(frames).toHaveLength(1);
    frames.shift()!();
    expect(sent).toEqual([{ cols: 99, rows: 24 }]);
    c.request();
    frames.shift()!();
    expect(sent).toHaveLength(1);
    size = { cols: 99, rows: 30 };
    c.request();
    c.request();
    frames.shift()!();
    expect(sent).toEqual([
      { cols: 99, rows: 24 },
      { cols: 99, rows: 30 },
    ]);
  });
});

describe('the review of proposed changes', () => {
  async function review(extra: Record<string, Handler>, verify = false) {
    const core = new FakeCore({
      projects_list: () => [{ ...project, verify, checks: ['npm test'] }],
      project_read: () => ({ path: 'a.ts', text: 'one\ntwo\nthree\n', bytes: 14, hash: 'a'.repeat(64), bom: false }),
      project_syntax: (a) => (a.path === 'b.ts' ? [{ line: 1, message: 'unexpected "}"' }] : []),
      ...extra,
    });
    useBridge(core.bridge());
    await projectsStore().refresh();
    const host = screen.host;
    const root = createRoot(host);
    screen.root = root;
    await act(async () => root.render(<ReviewPanel chatId="chat1" />));
    const outcome = reviewStore().propose('p1', 'chat1', [
      { kind: 'write', path: 'a.ts', text: 'one\nTWO\nthree\n', expected: 'a'.repeat(64) },
      { kind: 'write', path: 'b.ts', text: '}' },
      { kind: 'delete', path: 'old', expected: 'folder' },
    ]);
    await settle();
    return { core, outcome };
  }

  it('shows the diff against the file as read now, the syntax warning, and applies only the ticked cards', async () => {
    const { core, outcome } = await review({ project_apply: () => ({ checkpoint: 'c9', conflicts: [] }) });
    expect(texts('.patch .removed')).toEqual(['-two']);
    expect(texts('.patch .added')).toEqual(['+TWO']);
    expect(texts('.new-file')).toEqual(['}']);
    expect(texts('.syntax-problems li')).toEqual(['line 1: unexpected "}"']);
    expect(core.called('project_apply')).toEqual([]);
    await click(screen.host.querySelectorAll('.change-card input')[2]);
    await click(button('Apply'));
    expect(core.called('project_apply')).toEqual([
      {
        id: 'p1',
        changes: [
          { kind: 'write', path: 'a.ts', text: 'one\nTWO\nthree\n', expected: 'a'.repeat(64) },
          { kind: 'write', path: 'b.ts', text: '}' },
        ],
      },
    ]);
    expect(await outcome).toBe('applied as checkpoint c9: a.ts, b.ts');
  });

  it('lists conflicts with nothing applied, and undo conflicts offer "Undo anyway"', async () => {
    let conflicts = true;
    const { core, outcome } = await review({
      project_apply: () => (conflicts ? { conflicts: [{ path: 'a.ts', reason: 'changed on disk' }] } : { checkpoint: 'c2', conflicts: [] }),
      project_undo: (a) => (a.force ? { done: true, conflicts: [], notes: ['b.ts went to the trash'] } : { done: false, conflicts: [{ path: 'a.ts', reason: 'edited since' }], notes: [] }),
    });
    await click(button('Apply'));
    expect(await outcome).toBe('Nothing was applied. Conflicts:\na.ts: changed on disk');
    expect(texts('.conflicts li')).toEqual(['a.ts: changed on disk']);
    conflicts = false;
    const second = reviewStore().propose('p1', 'chat1', [{ kind: 'write', path: 'b.ts', text: 'x' }]);
    await settle();
    await click(screen.host.querySelectorAll('.review')[1].querySelector('button.primary'));
    expect(await second).toBe('applied as checkpoint c2: b.ts');
    await click(button('Undo'));
    expect(texts('.conflicts li')).toContain('a.ts: edited since');
    await click(button('Undo anyway'));
    expect(core.called('project_undo')).toEqual([
      { id: 'p1', checkpoint: 'c2', force: false },
      { id: 'p1', checkpoint: 'c2', force: true },
    ]);
    expect(texts('.applied .note')).toContain('b.ts went to the trash');
  });

  it('with verify on runs the checks on a copy first and asks when they fail', async () => {
    const { core, outcome } = await review({
      project_run_staged: (a, c) => {
        c.send(a.onOutput, 'FAIL a.test.ts\n');
        return [{ exitCode: 1, output: 'FAIL', seconds: 1, timedOut: false, stopped: false, cut: false }];
      },
      project_apply: () => ({ checkpoint: 'c3', conflicts: [] }),
    }, true);
    await click(button('Apply'));
    const [staged] = core.called('project_run_staged');
    expect(staged).toMatchObject({ id: 'p1', commands: ['npm test'] });
    expect(staged.staged).toHaveLength(3);
    expect(texts('[role="alertdialog"] p')).toEqual([kChecksFailed]);
    expect(texts('.check-output')).toEqual(['FAIL a.test.ts\n']);
    expect(core.called('project_apply')).toEqual([]);
    await click(button('Apply anyway'));
    expect(await outcome).toBe('applied as checkpoint c3: a.ts, b.ts, old');
  });

  it('keeps Undo for what a reopened project chat applied, from its stored rounds', async () => {
    const call = (id: string) => ({ id, name: 'propose_changes', arguments: '{}' });
    const answer = storedAnswer(3, { ...emptyAnswer(), text: 'Done.' }, 'm', 'c', 1, {
      steps: [],
      sources: [],
      shown: { pictures: [], videos: [], files: [] },
      rounds: [
        { text: '', calls: [call('x1'), call('x2')], results: [{ id: 'x1', text: 'rejected' }, { id: 'x2', text: 'applied as checkpoint k7: a.ts, lib/b.ts' }] },
      ],
    });
    expect(appliedSets([answer])).toEqual([{ checkpoint: 'k7', paths: ['a.ts', 'lib/b.ts'] }]);
    const core = new FakeCore({ project_undo: () => ({ done: true, conflicts: [], notes: [] }) });
    useBridge(core.bridge());
    projectsStore().noteChats([{ id: 'chat2', projectId: 'p1' }]);
    const root = createRoot(screen.host);
    screen.root = root;
    await act(async () => root.render(<ReviewPanel chatId="chat2" messages={[answer]} />));
    await act(async () => root.render(<ReviewPanel chatId="chat2" messages={[answer]} />));
    await settle();
    expect(screen.host.querySelectorAll('.review')).toHaveLength(1);
    await click(button('Undo'));
    expect(core.called('project_undo')).toEqual([{ id: 'p1', checkpoint: 'k7', force: false }]);
    expect(texts('.applied .note')).toContain('Undone.');
  });
});
