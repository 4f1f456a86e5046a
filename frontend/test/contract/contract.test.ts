// Every core command the interface calls, called with the arguments the interface itself builds, through
// the real core (velmoran-cli on fresh data folders). A reply may be any result or any sentence of the
// command's own, but never a refusal of the arguments and never an unknown command. Commands whose core
// half has not landed yet are listed as awaited: for them the core must still say it has no such
// command, so the list cannot outlive the need for it.
//
// To cover a new call, add a line to `calls` that goes through the interface's own function.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { storedAnswer, storedUser, emptyAnswer } from '../../src/chat/answer';
import { prepareChat, type ChatRequest, type ChatTarget } from '../../src/chat/providers';
import { account, phoneBridge, app, browser, cancelStream, cloud, connectors, conversations, data, feedback, files, git, local, localApi, media, memories, menu, pageChecks, projectApps, projectRuns, projects, speech, terminals, startStream, updates, web, webReading, windowTheme } from '../../src/core/commands';
import { kImageModels, kVideoModels } from '../../src/media/catalogue';
import { planVideo } from '../../src/media/sizes';
import { barTree } from '../../src/menu/menus';
import { useBridge } from '../../src/core/ipc';
import { kEngineAssets } from '../../src/models/engine';
import { downloadRequest, modelDescription } from '../../src/models/hub';
import { settingsFor, type FormFields } from '../../src/cloud/settings';
import type { Bridge, BridgeChannel } from '../../src/core/bridge';
import { coreFolders } from './folders';
import { kGitHubRisky, kGitHubTools, kRiskyRefused, kStopped, notUsedByApp } from '../../src/connectors/github';

// The updater plugin's own download and install: only a build with an updater that finds updates (not
// the Linux one) serves them.
const awaited = new Set<string>(['plugin:updater|download', 'plugin:updater|install']);

interface Recorded {
  command: string;
  payload: string;
}

const recorded: Recorded[] = [];
let nextChannel = 1;

class RecordingChannel<T> implements BridgeChannel<T> {
  readonly id = nextChannel++;
  onmessage: ((message: T) => void) | null = null;
  toJSON() {
    return `__CHANNEL__:${this.id}`;
  }
}

const recorder: Bridge = {
  invoke: async <T,>(cmd: string, args?: unknown, options?: { text?: boolean }) => {
    recorded.push({ command: cmd, payload: JSON.stringify(args ?? {}) });
    return (options?.text ? 'null' : null) as T;
  },
  listen: async () => async () => {},
  emit: async () => {},
  Channel: RecordingChannel as unknown as Bridge['Channel'],
};

const request: ChatRequest = {
  model: 'model-1',
  messages: [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: [{ type: 'text', text: 'Hello' }, { type: 'image', dataUrl: 'data:image/png;base64,iVBORw0KGgo=' }] },
  ],
  stream: true,
  maxTokens: 64,
};

const cloudTarget = (connectionKind: string, model: string, extra: Record<string, unknown> = {}) =>
  ({ kind: 'cloud', connectionId: connectionKind, connectionKind, model, ...extra }) as ChatTarget;

const chatTargets: ChatTarget[] = [
  cloudTarget('openai', 'gpt-4o-mini'),
  cloudTarget('anthropic', 'claude-sonnet-4-5'),
  cloudTarget('custom', 'llama3', { server: 'ollama', context: 8192 }),
  cloudTarget('bedrock', 'anthropic.claude-3'),
  cloudTarget('vertex', 'claude-sonnet-4@20250514'),
  { kind: 'local', role: 'chat-qwen', modelId: 'qwen', vision: false },
];

const fields = (f: Partial<FormFields>): FormFields => ({ baseUrl: '', region: '', bedrockAuth: '', accessKeyId: '', projectId: '', models: '', ...f });

// Saves that the core refuses or fails before it stores anything: a port where nothing listens, keys and
// key files of the wrong shape.
const saves: [Parameters<typeof cloud.save>[0], string | undefined][] = [
  [{ id: '', kind: 'custom', name: 'Local', settings: settingsFor('custom', fields({ baseUrl: 'http://127.0.0.1:9/v1', models: 'm1\nm2' })) }, undefined],
  [{ id: 'openai', kind: 'openai', name: 'OpenAI', settings: settingsFor('openai', fields({})) }, 'short'],
  [{ id: '', kind: 'azure', name: '', settings: settingsFor('azure', fields({ baseUrl: 'example.test', models: 'prod' })) }, 'key-12345678'],
  [{ id: '', kind: 'bedrock', name: '', settings: settingsFor('bedrock', fields({ region: 'us-east-1', bedrockAuth: 'accessKey', accessKeyId: 'AKIA' })) }, 'secret-12345678'],
  [{ id: '', kind: 'vertex', name: '', settings: settingsFor('vertex', fields({ region: 'europe-west4' })) }, '{}'],
  [{ id: 'hosted', kind: 'hosted', name: 'Hosted models', settings: settingsFor('hosted', fields({})) }, undefined],
];

const noConnection = { id: 'c-0123456789', account: '127.0.0.1:9' };

const hfFile = { repo: 'org/m', path: 'm-00001-of-00002.gguf', revision: 'main' };

const calls: (() => Promise<unknown>)[] = [
  () => app.version(),
  () => app.identifier(),
  // No window: the pane can't be made, and every command that needs it says the browser is not open.
  () => browser.show({ x: 240.5, y: 48, width: 480, height: 600 }),
  () => browser.hide(),
  () => browser.navigate('https://example.com/', false),
  () => browser.navigate('http://10.0.0.5/', true),
  () => browser.history('back'),
  () => browser.read(8000),
  () => browser.scroll('down'),
  () => browser.click(3),
  () => browser.type(4, 'lighthouse'),
  () => browser.type(4, 'lighthouse', true),
  () => browser.media('pause'),
  () => browser.media('volume', 0.5),
  () => browser.media('seek', 30, 2),
  () => browser.openOutside('https://example.com/'),
  () => web.settings(),
  () => web.set({ searxngUrl: 'http://127.0.0.1:9/' }),
  () => web.set({ searxngUrl: '' }),
  () => web.set({}),
  () => web.setToken('  token-12345  '),
  () => web.setToken(''),
  () => conversations.list(),
  () => conversations.saveMessage('0123456789abcdef01234567', 'Hello', storedUser(0, 'Hello', ['data:image/png;base64,AA=='], [{ name: 'a.txt', text: 'x' }])),
  () => conversations.saveMessage('0123456789abcdef01234567', 'Hello', storedAnswer(1, { ...emptyAnswer(), text: 'Hi', stopped: true }, 'm', 'openai')),
  () => conversations.messages('0123456789abcdef01234567'),
  () => conversations.rename('0123456789abcdef01234567', 'Renamed'),
  () => conversations.remove('0123456789abcdef01234567'),
  // No dialog is answered in a batch, and no such copy or document is stored: each gives its own answer.
  () => files.pick(),
  () => files.fromPage([{ name: 'notes.txt', data: 'bWlsaw==' }]),
  () => files.attachment('0123456789abcdef01234567', 'q3.csv'),
  () => files.storeDocument('Q3 report.pdf', new Uint8Array([37, 80, 68, 70])),
  () => files.document('0123456789abcdef01234567', 'Q3 report.pdf'),
  () => files.documentSize('0123456789abcdef01234567', 'Q3 report.pdf'),
  () => files.saveDocument('0123456789abcdef01234567', 'Q3 report.pdf'),
  () => files.openDocument('0123456789abcdef01234567', 'Q3 report.pdf'),
  () => files.revealDocument('0123456789abcdef01234567', 'Q3 report.pdf'),
  () => files.deleteChatFiles({ images: ['0123456789abcdef01234567'], videos: [], documents: ['../x'], attachments: ['0123456789abcdef01234567'] }),
  // No dialog is answered, and the data folder holds no dataset or pending file: each answers its own way.
  () => data.pick(),
  () => data.previewAttachment('0123456789abcdef01234567', 'q3.csv'),
  () => data.forget(['0123456789abcdef01234567']),
  () => data.import('0123456789abcdef01234567', null, 'Sales', []),
  () =>
    data.import('0123456789abcdef01234567', 4, 'Sales', [
      { index: 0, include: true, headerRow: 2, kinds: ['integer', 'text'], dayFirst: false, label: 'Q3' },
      { index: 1, include: false, headerRow: null, kinds: null, dayFirst: null, label: null },
    ]),
  () => data.list(),
  () => data.rename(1, 'Sales 2026'),
  () => data.setLocalOnly(1, true),
  () => data.removeTable(1),
  () => data.describeColumn(1, 0, 'Order number'),
  () => data.describeColumn(1, 0, null),
  () => data.removeDocument(1),
  () => data.pinDocument(1, true),
  () => data.describePicture(1, 'A lighthouse at dusk'),
  () => data.image(1),
  () => data.read(1, 0, 40),
  () => data.search(['lighthouse', 'dusk'], [1, 2], 20),
  () => data.search(['lighthouse'], [1], 5, [3]),
  () => data.query('SELECT 1', [1], 1000),
  () => data.query('SELECT 1', [1], 200, [2]),
  () => data.queryTable('SELECT 1', [1], 1000),
  () => data.addNote(1, 'Amounts are in euros'),
  () => data.restoreNote({ id: 7, datasetId: 1, text: 'Amounts are in euros', origin: 'model', createdAt: 0, updatedAt: 0 }),
  () => data.updateNote(1, 'Amounts are in euros, without VAT'),
  () => data.removeNote(1),
  () => data.saveModel(1, 'Churn', 'logistic', 'churned', { features: ['age'] }, { auc: 0.8 }),
  () => data.removeModel(1),
  () => data.setChatSources('0123456789abcdef01234567', { all: false, datasets: [1], documents: [2], tables: [3] }),
  () => data.chatSources('0123456789abcdef01234567'),
  () => data.pruneChats(['0123456789abcdef01234567']),
  () => data.remove(1),
  () => memories.list(),
  () => memories.add('Likes tea'),
  () => memories.add('Lives in Graz', '0123456789abcdef01234567'),
  () => memories.update(1, { text: 'Likes green tea' }),
  () => memories.update(1, { pinned: true }),
  () => memories.search(['tea', 'coffee'], 8),
  () => memories.markUsed([1, 2]),
  () => memories.remove(2),
  () => memories.clear(),
  () => memories.enabled(),
  () => memories.setEnabled(false),
  () => memories.withCloud(),
  () => memories.setWithCloud(true),
  () => account.hasToken(),
  () => account.status(),
  () => account.config('0.3.0'),
  () => account.hostedStatus(),
  () => account.hostedImage({ model: 'hosted-image', prompt: 'A lighthouse', width: 512, height: 512 }),
  // Nothing here reaches the network, so the sign-in stops at its first request to the website.
  () => account.startLogin(),
  () => account.submitLoginCode('a'.repeat(43)),
  () => account.cancelLogin(),
  () => account.signOut(),
  // No browser opens: the folders' XDG data holds no handler for https.
  () => account.openPage('account'),
  () => account.openDevices(),
  () => phoneBridge.enable(true),
  () => phoneBridge.send('0123456789abcdef01234567', '{"ok":true}'),
  () => phoneBridge.end('0123456789abcdef01234567'),
  () => phoneBridge.enable(false),
  () => cloud.connections(),
  () => cloud.models('openai'),
  () => cloud.keychainNotice(),
  ...saves.map(([connection, secret]) => () => cloud.save(connection, secret)),
  () => cloud.remove('custom-00000000'),
  () => feedback.pendingCrash(),
  () => feedback.forgetCrash(),
  () => feedback.logs(),
  () => feedback.logError('TypeError at chat.tsx:12:7'),
  () => feedback.send({ text: 'It froze', images: [], model: null, includeLogs: false, crash: null }),
  () => git.status('no-such-project'),
  () => git.init('no-such-project'),
  () => git.remote('no-such-project'),
  () => git.push('no-such-project'),
  () => git.diff('no-such-project'),
  () => git.diff('no-such-project', 'src/app.ts'),
  () => git.log('no-such-project'),
  () => git.log('no-such-project', 5),
  () => git.commit('no-such-project', 'Fix the login', ['src/app.ts']),
  () => git.commit('no-such-project', 'Everything'),
  () => git.newBranch('no-such-project', 'fix-login'),
  () => git.addRemote('no-such-project', 'https://github.com/owner/name.git'),
  () => projectApps.start('no-such-project', 'npm run dev'),
  () => projectApps.start('no-such-project', 'npm run dev', 5),
  () => projectApps.list('no-such-project'),
  () => projectApps.stop('a000000000000'),
  () => projectApps.output('a000000000000'),
  () => projectApps.watch('no-such-project'),
  () => projectApps.remove('no-such-project'),
  () => projects.list(),
  () => projects.touch('no-such-project'),
  // No dialog is answered in a batch.
  () => projects.pick(),
  () => projects.create('Site'),
  () => projects.create('bad/name'),
  () => projects.update('no-such-project', { name: 'Site' }),
  () => projects.update('no-such-project', { instructions: '', checks: [], verify: true }),
  () => projects.reveal('no-such-project'),
  () => projects.reveal('no-such-project', 'src'),
  () => projects.terminal('no-such-project'),
  () => projects.guide('no-such-project'),
  () => projects.read('no-such-project', 'src/app.ts'),
  () => projects.read('no-such-project', '.env', true),
  () => projects.listFolder('no-such-project', ''),
  () => projects.search('no-such-project', 'login', false, ''),
  () => projects.search('no-such-project', 'log(in|out)', true, 'src'),
  () => projects.findSymbol('no-such-project', 'login'),
  () => projects.map('no-such-project'),
  () => projects.syntax('a.ts', 'const x = ;'),
  () => projects.stat('no-such-project', 'src/app.ts'),
  () =>
    projects.apply('no-such-project', [
      { kind: 'write', path: 'new.ts', text: 'x' },
      { kind: 'write', path: 'a.ts', text: 'y', expected: 'a'.repeat(64) },
      { kind: 'folder', path: 'lib' },
      { kind: 'move', from: 'lib', to: 'lib2', expected: 'folder' },
      { kind: 'delete', path: 'old' },
      { kind: 'delete', path: 'b.ts', expected: 'b'.repeat(64) },
    ]),
  () => projects.undo('no-such-project', 'c000000000000'),
  () => projects.undo('no-such-project', 'c000000000000', true),
  () => projectRuns.run('no-such-project', '6f1c1b7e-2b1f-4d6a-9a55-0c7a1e1d2f3b', 'npm test', () => {}),
  () => projectRuns.runStaged('no-such-project', '6f1c1b7e-2b1f-4d6a-9a55-0c7a1e1d2f3c', ['npm test'], [{ kind: 'write', path: 'a.ts', text: 'x' }], () => {}),
  () => projectRuns.cancel('6f1c1b7e-2b1f-4d6a-9a55-0c7a1e1d2f3b'),
  () => pageChecks.address('http://localhost:5173'),
  () => pageChecks.address('http://127.0.0.1:3000/app/', '/login'),
  () => pageChecks.project('no-such-project'),
  () => pageChecks.project('no-such-project', 'docs/a.html', [{ kind: 'write', path: 'docs/a.html', text: '<p>a</p>' }]),
  () => terminals.open('no-such-project', 80, 24, () => {}),
  () => terminals.write('t000000000000', 'ls\r'),
  () => terminals.resize('t000000000000', 100, 30),
  () => terminals.close('t000000000000'),
  // The bar as the page builds it is rid 1 in a fresh core (its items follow); a context menu after it.
  () => menu.create('menu', { id: 'bar', items: barTree('system') }),
  () => menu.setAsAppMenu(1),
  () => menu.setAsWindowMenu(1),
  () => menu.items(1),
  () => menu.get(1, 'view.theme.dark'),
  () => menu.create('menu', { items: [{ kind: 'item', id: 'context.1.copy', text: '_Copy' }] }),
  () => menu.popup(1000),
  () => menu.popup(1000, { x: 12.5, y: 40 }),
  () => menu.text(3),
  () => menu.setText(3, '_New conversation'),
  () => menu.isEnabled(3),
  () => menu.setEnabled(3, false),
  () => menu.isChecked(3),
  () => menu.setChecked(3, true),
  () => menu.setAccelerator(3, 'CmdOrCtrl+Shift+N'),
  () => menu.setAccelerator(3, null),
  () => menu.removeAt(2, 0),
  () => menu.prepend(2, [3]),
  () => menu.remove(2, 3),
  () => menu.insert(2, [3], 1),
  () => menu.append(2, []),
  () => menu.close(1000),
  () => windowTheme.set('dark'),
  () => windowTheme.set(null),
  () => windowTheme.get(),
  () => speech.status(),
  // Not from a package: each refuses, and nothing reaches the network.
  () => updates.packageUpdate(),
  () => updates.linuxDownload(() => {}),
  () => updates.linuxInstall(),
  () => updates.check(30_000),
  () => updates.updaterDownload(1, () => {}),
  () => updates.updaterInstall(1),
  () => updates.macDownload(1, () => {}),
  () => updates.macInstall(),
  () => speech.stop(),
  () => speech.cancel(),
  () => local.servers(),
  () => local.scan(),
  () => local.hardware(),
  () => local.mlxSupported(),
  ...Object.entries(kEngineAssets).flatMap(([backend, assets]) => (assets ? [() => local.ensureEngine(backend, assets)] : [])),
  () => local.start({ role: 'chat-qwen', modelId: 'qwen', backend: 'cpu', contextSize: 8192, mmproj: null, mlx: null, speculate: false }, 'qwen-7B-Q4_K_M.gguf'),
  () => local.start({ role: 'chat-qwen', modelId: 'qwen', backend: 'cpu', contextSize: 8192, mmproj: 'mmproj-F16.gguf', mlx: 'text', speculate: false }, 'qwen-7B-Q4_K_M.gguf'),
  () => local.stop('chat-qwen'),
  // Nothing here reaches the network: the header's path and the request's id are ones the core refuses.
  () => local.saveInfo('org--m', modelDescription(hfFile, downloadRequest('org--m', hfFile), null, 'mmproj.gguf')),
  () => local.download(downloadRequest('org m', hfFile)),
  () => local.pause('org--m'),
  () => local.cancel('org--m'),
  () => local.remove('org--m'),
  () => local.ggufHeader('org/m', 'm.bin'),
  // No image engine is installed in a fresh data folder: each refuses with its own sentence.
  () => media.running(),
  () => media.ensureEngine('cpu'),
  ...kImageModels.map((m) => () => media.startServer({ modelId: m.id, backend: 'cpu', files: m.files })),
  ...kVideoModels.map((m) => () => media.startServer({ modelId: m.id, backend: 'vulkan', ...planVideo(m, 20, 'landscape') })),
  () => media.stopServer(),
  () => media.generate({ prompt: 'A lighthouse', width: 512, height: 512, steps: 8, cfgScale: 1 }, () => {}),
  () => media.generate({ prompt: 'A lighthouse', width: 512, height: 512, steps: 20, cfgScale: 6, sampleMethod: 'euler' }, () => {}),
  () =>
    media.generateVideo(
      { prompt: 'Waves', negativePrompt: 'blurry', width: 832, height: 480, frames: 81, fps: 16, steps: 10, cfgScale: 3.5, flowShift: 3, sampleMethod: 'euler', highNoise: { steps: 8, cfgScale: 3.5 }, fromPicture: '0123456789abcdef01234567' },
      () => {},
    ),
  () => media.addPicture(new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])),
  () => media.replacePicture('0123456789abcdef01234567', new Uint8Array([137, 80, 78, 71, 13, 10, 26, 10])),
  () => media.picture('0123456789abcdef01234567'),
  () => media.video('0123456789abcdef01234567'),
  () => media.savePicture('0123456789abcdef01234567', 'A lighthouse'),
  () => media.saveVideo('0123456789abcdef01234567', 'Waves'),
  // Nothing listens on the discard port: the probe and the sign-in answer their network sentence, and
  // the add finds no probe behind it.
  () => connectors.probe('http://127.0.0.1:9/mcp'),
  () => connectors.probe('http://127.0.0.1:9/mcp', 'Bearer abc'),
  () => connectors.addCustom('Docs', 'http://127.0.0.1:9/mcp'),
  () => connectors.addCustom('Docs', 'http://127.0.0.1:9/mcp', 'c-0123456789'),
  () => connectors.signIn('http://127.0.0.1:9/mcp'),
  () => connectors.signIn('http://127.0.0.1:9/mcp', 'client', 'secret'),
  // No connection is stored and no program starts: each answers its own sentence.
  () => connectors.list(),
  () => connectors.probeLocal('/nonexistent/server', ['--stdio', 'a b'], { API_KEY: 'k' }),
  () => connectors.probeLocal('/nonexistent/server', [], {}, 'c-0123456789'),
  () => connectors.addLocal('Files', '/nonexistent/server', ['--stdio'], { API_KEY: 'k' }),
  () => connectors.addLocal('Files', '/nonexistent/server', [], {}, 'c-0123456789'),
  () => connectors.cancelLocal(),
  () => connectors.cancelConnect(),
  () => connectors.connectToken('ghp_invalid', 'github.example.test'),
  () => connectors.connectToken('ghp_invalid'),
  () => connectors.disconnect(noConnection),
  () => connectors.rename(noConnection, 'Docs'),
  () => connectors.allowRisky(noConnection, true),
  () => connectors.setReadOnly(noConnection, true),
  () => connectors.setToolsOff(noConnection, ['echo']),
  () => connectors.names(noConnection),
  () => connectors.tools(noConnection, false),
  () => connectors.callCancel('5b0c6a2e-0d0e-4a57-9d1c-6f1f3b0d2a11'),
  () => connectors.call('5b0c6a2e-0d0e-4a57-9d1c-6f1f3b0d2a11', noConnection, 'echo', { message: 'hi' }),
  // Last: the browser sign-in finds no handler to open, and the cancel that follows ends it.
  () => connectors.connect('github'),
  () => connectors.cancelConnect(),
  // Every address here is refused by the core's address check before anything is looked up or loaded.
  () => webReading.fetch('http://127.0.0.1:9/'),
  () => webReading.fetch('http://127.0.0.1:9/', { timeoutMs: 1000, maxBytes: 4096, headers: { Accept: 'text/plain' } }),
  () => webReading.rendered('http://127.0.0.1:9/', 12000),
  () => webReading.searchPage('http://127.0.0.1:9/?q=a%20b'),
  () => webReading.stop(),
  // A port another program may hold answers its busy sentence; lines for a request that was never
  // relayed are dropped.
  () => localApi.start(47821, true),
  () => localApi.key(false),
  () => localApi.key(true),
  () => localApi.sendFirst('0123456789abcdef01234567', { error: { status: 404, message: 'No model x: see GET /v1/models.', code: 'MODEL_NOT_FOUND' } }),
  () => localApi.sendData('0123456789abcdef01234567', 'data: [DONE]\n\n'),
  () => localApi.end('0123456789abcdef01234567'),
  () => localApi.log(),
  () => localApi.clearLog(),
  () => localApi.stop(),
  ...chatTargets.flatMap((t) => {
    const { call } = prepareChat(t, request);
    return [() => startStream(call, '6f1c1b7e-2b1f-4d6a-9a55-0c7a1e1d2f3a', () => {}), () => cancelStream(call, '6f1c1b7e-2b1f-4d6a-9a55-0c7a1e1d2f3a')];
  }),
];

const cli = process.env.VELMORAN_CLI;
const folders = coreFolders('velmoran-contract-');

function runCore(lines: Recorded[]): Map<number, { reply?: unknown; error?: string }> {
  const input = lines.map((l) => `${l.command} ${l.payload}`).join('\n') + '\n';
  const out = execFileSync(cli as string, ['batch'], { input, encoding: 'utf8', timeout: 120_000, env: folders.env() });
  const replies = new Map<number, { reply?: unknown; error?: string }>();
  for (const text of out.split('\n')) {
    if (!text.startsWith('{"line"')) continue;
    const r = JSON.parse(text) as { line: number; reply?: unknown; error?: string };
    replies.set(r.line - 1, r);
  }
  return replies;
}

describe.runIf(cli)('the interface against the core', () => {
  it('calls only commands that exist, with arguments the core reads', async () => {
    useBridge(recorder);
    for (const call of calls) await call();
    useBridge(null);
    const replies = runCore(recorded);
    const problems: string[] = [];
    recorded.forEach((r, i) => {
      const reply = replies.get(i);
      if (!reply) return problems.push(`${r.command}: no reply`);
      const error = reply.error ?? '';
      const missing = error === `Command ${r.command} not found`;
      if (awaited.has(r.command)) {
        if (!missing) problems.push(`${r.command} is in the core now (${error || 'it replied'}): take it off the awaited list`);
      } else if (missing || error.startsWith('invalid args') || error.startsWith('invalid channel value')) {
        problems.push(`${r.command} ${r.payload}: ${error}`);
      }
    });
    expect(problems).toEqual([]);
    // A fresh data folder holds no account.
    const status = recorded.findIndex((r) => r.command === 'account_get_status');
    expect(replies.get(status), JSON.stringify(replies.get(status))).toEqual({ line: status + 1, reply: { state: 'signedOut' } });
    expect(new Set(recorded.map((r) => r.command)).size).toBeGreaterThanOrEqual(25);
  });

  // The app's list of GitHub tools and its risky pair are the core's: a call cancelled before it starts
  // passes every check of its name and then stops, a risky one is refused first, and a name off the
  // list is refused before anything. No token is stored, so nothing could reach the network.
  it('uses the GitHub tools the core lets through', () => {
    runCore([{ command: 'connectors_list', payload: '{}' }]);
    const record = JSON.stringify([{ id: 'github', account: 'octocat', connectedAt: 1700000000, login: 'octocat' }]);
    execFileSync('sqlite3', [join(folders.data, 'velmoran.db'), `INSERT OR REPLACE INTO settings (key, value) VALUES ('connectors.connections', '${record}')`]);
    const names = [...kGitHubTools, 'list_gists'];
    const lines = names.flatMap((name, i) => {
      const requestId = `0b1e2c3d-0000-4000-8000-${String(i).padStart(12, '0')}`;
      return [
        { command: 'connector_call_cancel', payload: JSON.stringify({ requestId }) },
        { command: 'connector_call', payload: JSON.stringify({ requestId, id: 'github', account: 'octocat', name, arguments: {} }) },
      ];
    });
    const replies = runCore(lines);
    const answers = names.map((name, i) => [name, replies.get(2 * i + 1)?.error ?? 'replied']);
    const expected = names.map((name) => [name, !kGitHubTools.includes(name) ? notUsedByApp(name) : kGitHubRisky.includes(name) ? kRiskyRefused : kStopped]);
    expect(answers).toEqual(expected);
    expect(kGitHubTools.length).toBe(23);
    expect(kGitHubRisky.filter((n) => kGitHubTools.includes(n))).toEqual(['merge_pull_request', 'delete_file']);
  });

  // The core checks the backend and every archive name before it looks anything up, and refuses a bad
  // one with "invalid runtime request"; each row of the engine table must pass those checks.
  it('installs engines by backend and archive names the core accepts', () => {
    const rows = Object.entries(kEngineAssets).filter(([, assets]) => assets !== null);
    const lines: Recorded[] = rows.map(([backend, assets]) => ({ command: 'runtime_ensure', payload: JSON.stringify({ backend, assets }) }));
    lines.push({ command: 'runtime_ensure', payload: JSON.stringify({ backend: 'CPU', assets: kEngineAssets.cpu }) });
    const replies = runCore(lines);
    rows.forEach(([backend], i) => expect(replies.get(i)?.error, backend).not.toBe('invalid runtime request'));
    expect(replies.get(rows.length)?.error).toBe('invalid runtime request');
  });
});
