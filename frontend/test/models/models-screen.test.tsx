// @vitest-environment happy-dom
// The local models pages driven as a user would, against a fake core: the list and its facts, Rescan,
// the engine install replayed from events the core recorded, start, chat, stop, and the refusals.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { RunningServer, RuntimeProgress } from '../../src/core/commands';
import { kNoVerifiedEngine, kNoRoom, kOneAtATime, modelManager } from '../../src/models/manager';
import { deferred, FakeCore, type Handler } from '../fake-core';
import { mlxModel, qwen, qwenFile, rtx3060, runningServer, serverHandlers, tiny } from './folder-core';
import { pickerTexts, alerts, button, click as clickOn, focus, mount, press, screen, settle, typeIn, useScreen } from '../user';

useScreen();

// Buttons are found by their accessible names; a disabled one cannot be clicked.
async function click(label: string) {
  const el = button(label);
  if (!el) throw new Error(`no button ${label}`);
  if (el.disabled) throw new Error(`button ${label} is disabled`);
  await clickOn(el);
}

const row = (name: string) => screen.host.querySelector(`li.model[aria-label="${name}"]`) as HTMLElement | null;
const status = (name: string) => row(name)?.querySelector('[role="status"]')?.textContent;

const recorded = (name: string): RuntimeProgress[] =>
  readFileSync(join(__dirname, '..', 'fixtures', 'runtime-progress', name), 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((l) => JSON.parse(l));

const GiB = 1024 ** 3;
const processorOnly = (memoryGiB: number) => ({ ...rtx3060, totalMemoryBytes: memoryGiB * GiB, linux: { ...rtx3060.linux, nvidiaList: null, nvidiaHeader: null } });

const addOn = { id: 'qwen.vision', source: 'app', files: [{ name: 'mmproj-F16.gguf', sizeBytes: 600_000_000, partial: false }], info: null };

const server = runningServer;

function modelsCore(extra: Record<string, Handler> = {}) {
  const servers: RunningServer[] = [];
  const core = new FakeCore({
    conversations_list: () => [],
    conversation_messages: () => [],
    conversation_save_message: () => null,
    keychain_notice: () => null,
    cloud_connections: () => [],
    memory_enabled: () => false,
    memory_with_cloud: () => false,
    hardware_probe: () => rtx3060,
    mlx_supported: () => false,
    models_scan: () => [qwen, tiny, mlxModel],
    ...serverHandlers(servers),
    ...extra,
  });
  return { core, servers };
}

async function open(core: FakeCore, page = 'Local models') {
  await mount(core);
  await click(page);
}

describe('the local models page', () => {
  it('lists each chat model with its facts, its fit here and why it cannot run', async () => {
    const { core } = modelsCore({ models_scan: () => [qwen, addOn, tiny, mlxModel] });
    await open(core);
    expect(screen.host.querySelector('.hardware')?.textContent).toBe('Models run on NVIDIA GeForce RTX 3060 (CUDA 12): 11.5 GB for models, about 360 GB/s.');
    // The add-on folder belongs to its model, and MLX models stay hidden where MLX cannot run.
    expect(Array.from(screen.host.querySelectorAll('li.model')).map((l) => l.getAttribute('aria-label'))).toEqual(['Qwen 2.5 7B', 'tiny']);
    expect(row('Qwen 2.5 7B')?.querySelector('.model-facts')?.textContent).toBe('5.3 GB · 7 billion parameters · 32,768 tokens of context · reads pictures');
    // 5.28 GB of weights read per token at 70 % of 360 GB/s.
    expect(row('Qwen 2.5 7B')?.querySelector('.fit')?.textContent).toBe('Runs well here · about 48 tokens per second');
    expect(status('Qwen 2.5 7B')).toBe('Off');
    expect(row('tiny')?.querySelector('.problem')?.textContent).toBe('It is a test model (under 0.1 billion parameters), too small to hold a conversation.');
    expect((row('tiny')?.querySelector('button') as HTMLButtonElement).disabled).toBe(true);
  });

  it('lists the models while the hardware check still runs, and starts only once it has answered', async () => {
    const probe = deferred<typeof rtx3060>();
    const { core } = modelsCore({ hardware_probe: () => probe.promise });
    await open(core);
    expect(row('Qwen 2.5 7B')?.querySelector('.fit')).toBeNull();
    expect(screen.host.querySelector('.hardware')?.textContent).toBe('Checking what this computer can run…');
    await click('Start Qwen 2.5 7B for chat');
    // The engine build depends on the hardware, so the start waits for the answer.
    expect(core.called('runtime_ensure')).toEqual([]);
    await act(async () => probe.resolve(rtx3060));
    await settle();
    expect(row('Qwen 2.5 7B')?.querySelector('.fit')?.textContent).toBe('Runs well here · about 54 tokens per second');
    expect(core.called('runtime_ensure').map((a) => a.backend)).toEqual(['cuda-12']);
    expect(status('Qwen 2.5 7B')).toBe('Ready for chat');
  });

  it('shows MLX models where MLX runs, and finds new models on Rescan', async () => {
    let scans = 0;
    const { core } = modelsCore({ mlx_supported: () => true, models_scan: () => (++scans === 1 ? [mlxModel] : [mlxModel, qwen]) });
    await open(core);
    expect(row('Qwen MLX')).not.toBeNull();
    expect(row('Qwen 2.5 7B')).toBeNull();
    await click('Start Qwen MLX for chat');
    expect(core.called('server_start')).toEqual([
      { request: { role: 'chat-mlx-qwen', modelId: 'mlx-qwen', backend: 'cuda-12', contextSize: 8192, mmproj: null, mlx: 'text', speculate: false }, file: 'model.safetensors' },
    ]);
    await click('Rescan the model folders');
    expect(row('Qwen 2.5 7B')).not.toBeNull();
    expect(core.called('models_scan')).toHaveLength(2);
  });

  it('installs the engine, replaying the events the core recorded, then starts the model and stops it', async () => {
    const install = deferred<null>();
    const start = deferred<RunningServer>();
    const { core, servers } = modelsCore({ runtime_ensure: () => install.promise, server_start: () => start.promise });
    await open(core);
    await click('Start Qwen 2.5 7B for chat');
    expect(core.called('runtime_ensure')).toEqual([
      { backend: 'cuda-12', assets: ['llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz', 'cudart-llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz'] },
    ]);
    expect(status('Qwen 2.5 7B')).toBe('Starting…');

    const shown: string[] = [];
    const bars: (string | null)[] = [];
    for (const event of recorded('cuda-12.jsonl')) {
      await act(async () => core.event('runtime-progress', event));
      shown.push(status('Qwen 2.5 7B') as string);
      bars.push(row('Qwen 2.5 7B')?.querySelector('progress[aria-label="Engine download"]')?.getAttribute('value') ?? null);
    }
    // Another backend's install says nothing about this one.
    await act(async () => core.event('runtime-progress', { backend: 'vulkan', phase: 'downloading', receivedBytes: 5, totalBytes: 10, error: null }));
    expect(shown).toEqual([
      'Getting the engine ready (first time only)… 16 KB of 288 KB',
      'Getting the engine ready (first time only)… 64 KB of 288 KB',
      'Getting the engine ready (first time only)… 112 KB of 288 KB',
      'Getting the engine ready (first time only)… 161 KB of 288 KB',
      'Getting the engine ready (first time only)… 209 KB of 288 KB',
      'Getting the engine ready (first time only)… 257 KB of 288 KB',
      'Getting the engine ready (first time only)… unpacking',
      // The second archive's length joins the total when its download starts.
      'Getting the engine ready (first time only)… 289 KB of 291 KB',
      'Getting the engine ready (first time only)… 290 KB of 291 KB',
      'Getting the engine ready (first time only)… 291 KB of 291 KB',
      'Getting the engine ready (first time only)… unpacking',
      'Getting the engine ready (first time only)… unpacking',
    ]);
    expect(bars.slice(0, 3)).toEqual(['16384', '64436', '112488']);
    expect(status('Qwen 2.5 7B')).toBe('Getting the engine ready (first time only)… unpacking');

    await act(async () => install.resolve(null));
    await settle();
    expect(status('Qwen 2.5 7B')).toBe('Starting…');
    expect(core.called('server_start')).toEqual([
      {
        request: { role: 'chat-qwen', modelId: 'qwen', backend: 'cuda-12', contextSize: 8192, mmproj: null, mlx: null, speculate: false },
        file: qwenFile,
      },
    ]);
    await act(async () => core.event('server-progress', { role: 'chat-qwen', modelId: 'qwen', loadedBytes: 2_341_537_120, totalBytes: 4_683_074_240 }));
    expect(status('Qwen 2.5 7B')).toBe('Starting… 50%');
    // A lower reading of the process never moves the bar back.
    await act(async () => core.event('server-progress', { role: 'chat-qwen', modelId: 'qwen', loadedBytes: 1_000, totalBytes: 4_683_074_240 }));
    expect(status('Qwen 2.5 7B')).toBe('Starting… 50%');

    servers.push(server('qwen'));
    await act(async () => start.resolve(server('qwen')));
    await settle();
    expect(status('Qwen 2.5 7B')).toBe('Ready for chat');

    await click('Running');
    expect(row('Qwen 2.5 7B')?.querySelector('.model-facts')?.textContent).toBe('chat-qwen · 8,192 tokens of context');
    await click('Stop Qwen 2.5 7B');
    expect(core.called('server_stop')).toEqual([{ role: 'chat-qwen' }]);
    expect(screen.host.querySelector('.empty')?.textContent).toBe('No model is running.');
    await click('Local models');
    expect(status('Qwen 2.5 7B')).toBe('Off');
  });

  it('stops a model while its engine installs, and does not start it afterwards', async () => {
    const install = deferred<null>();
    const { core } = modelsCore({ runtime_ensure: () => install.promise });
    await open(core);
    await click('Start Qwen 2.5 7B for chat');
    const [first] = recorded('cuda-12.jsonl');
    await act(async () => core.event('runtime-progress', first));
    expect(status('Qwen 2.5 7B')).toBe('Getting the engine ready (first time only)… 16 KB of 288 KB');
    await click('Stop Qwen 2.5 7B');
    expect(core.called('server_stop')).toEqual([{ role: 'chat-qwen' }]);
    expect(status('Qwen 2.5 7B')).toBe('Off');
    // The install goes on in the core and keeps reporting; the stopped model stays off.
    for (const e of recorded('cuda-12.jsonl').slice(1)) await act(async () => core.event('runtime-progress', e));
    await act(async () => install.resolve(null));
    await settle();
    expect(status('Qwen 2.5 7B')).toBe('Off');
    expect(core.called('server_start')).toEqual([]);
  });

  it('starts a model once when the page and another caller ask for it together', async () => {
    const start = deferred<RunningServer>();
    const { core, servers } = modelsCore({ server_start: () => start.promise });
    await open(core);
    await click('Start Qwen 2.5 7B for chat');
    const other = modelManager().start('qwen');
    servers.push(server('qwen'));
    await act(async () => start.resolve(server('qwen')));
    expect((await other).state).toEqual({ kind: 'ready', server: server('qwen') });
    expect(core.called('server_start')).toHaveLength(1);
    expect(core.called('runtime_ensure')).toHaveLength(1);
  });

  it("shows the core's sentence when the install or the start fails", async () => {
    const install = deferred<null>();
    let starts = 0;
    const { core } = modelsCore({
      runtime_ensure: () => install.promise,
      server_start: () => {
        starts++;
        throw 'The model server exited (exit code 1). error: failed to load model';
      },
    });
    await open(core);
    await click('Start Qwen 2.5 7B for chat');
    const events = recorded('checksum-failed.jsonl');
    for (const e of events) await act(async () => core.event('runtime-progress', { ...e, backend: 'cuda-12' }));
    await act(async () => install.reject((events.at(-1) as RuntimeProgress).error));
    await settle();
    expect(status('Qwen 2.5 7B')).toBe("The downloaded chat engine (llama-b12110-bin-ubuntu-tampered-x64.tar.gz) didn't match its checksum, so it wasn't installed. Try again.");
    expect(starts).toBe(0);

    core.handlers.runtime_ensure = () => null;
    await click('Start Qwen 2.5 7B for chat');
    expect(status('Qwen 2.5 7B')).toBe('The model server exited (exit code 1). error: failed to load model');
  });

  it('says plainly that this build has no verified engine, instead of asking for an update, and offers no start', async () => {
    const { core } = modelsCore({
      models_scan: () => [qwen, { ...qwen, id: 'other', info: { name: 'Other 7B', contextLength: 32768 } }],
      runtime_ensure: () => {
        throw "The chat engine file llama-b12110-bin-ubuntu-cuda-12.8-x64.tar.gz isn't one this version knows; update the app.";
      },
    });
    await open(core);
    await click('Start Qwen 2.5 7B for chat');
    expect(status('Qwen 2.5 7B')).toBe(kNoVerifiedEngine);
    expect(screen.host.textContent).not.toContain('update the app');
    expect(screen.host.querySelector('.models > .banner')?.textContent).toBe(kNoVerifiedEngine);
    for (const name of ['Qwen 2.5 7B', 'Other 7B'])
      expect((row(name)?.querySelector(`button[aria-label="Start ${name} for chat"]`) as HTMLButtonElement).disabled).toBe(true);
    // Nothing asks the core again for what it refused.
    expect(core.called('runtime_ensure')).toHaveLength(1);
  });

  it('uses the processor engine and says why when the hardware check is refused', async () => {
    const { core } = modelsCore({
      hardware_probe: () => {
        throw 'Command hardware_probe not found';
      },
    });
    await open(core);
    expect(screen.host.querySelector('.hardware')?.textContent).toBe('Models run on the processor. The hardware check failed: Command hardware_probe not found');
    await click('Start Qwen 2.5 7B for chat');
    expect(core.called('runtime_ensure')).toEqual([{ backend: 'cpu', assets: ['llama-b12110-bin-ubuntu-x64.tar.gz'] }]);
    expect(status('Qwen 2.5 7B')).toBe('Ready for chat');
  });

  it('makes room by stopping a model that is not answering, and refuses while one answers', async () => {
    // 16 GiB on the processor leave 10.3 GB for models: room for one 7B model with its context.
    const other = { ...qwen, id: 'mistral', files: [{ name: 'Mistral-7B-Instruct-Q4_K_M.gguf', sizeBytes: 4_370_000_000, partial: false }], info: { name: 'Mistral 7B' } };
    const { core } = modelsCore({ hardware_probe: () => processorOnly(16), models_scan: () => [qwen, other] });
    await open(core);
    await click('Start Qwen 2.5 7B for chat');
    expect(status('Qwen 2.5 7B')).toBe('Ready for chat');

    await act(async () => modelManager().beginAnswer('qwen'));
    expect(row('Qwen 2.5 7B')?.querySelector('.badge')?.textContent).toBe('answering in the app');
    await click('Start Mistral 7B for chat');
    expect(status('Mistral 7B')).toBe(kNoRoom);
    await click('Stop Qwen 2.5 7B');
    expect(alerts()).toContain(kOneAtATime);
    expect(core.called('server_stop')).toEqual([]);

    await act(async () => modelManager().endAnswer('qwen'));
    await click('Start Mistral 7B for chat');
    expect(core.called('server_stop')).toEqual([{ role: 'chat-qwen' }]);
    expect(status('Mistral 7B')).toBe('Ready for chat');
    expect(status('Qwen 2.5 7B')).toBe('Off');
  });
});

describe('a local model in the chat', () => {
  it('appears in the picker once started, answers through local_chat and counts as answering meanwhile', async () => {
    const answer = deferred<null>();
    const { core } = modelsCore({ local_chat: () => answer.promise });
    await open(core);
    await click('Start Qwen 2.5 7B for chat');
    await click('New chat');
    const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
    await focus(box);
    const select = screen.host.querySelector('.picker select') as HTMLSelectElement;
    expect(pickerTexts()).toEqual(['Local: Qwen 2.5 7B']);
    expect(select.value).toBe('local:chat-qwen');

    await typeIn(box, 'Hello');
    await press(box, 'Enter');
    const [chat] = core.called('local_chat');
    expect(chat.role).toBe('chat-qwen');
    expect(chat.body.messages).toEqual([{ role: 'user', content: 'Hello' }]);
    expect(modelManager().isAnswering('qwen')).toBe(true);

    core.send(chat.onChunk, 'data: {"choices":[{"delta":{"content":"Hi from here"}}]}\n\ndata: [DONE]\n\n');
    await act(async () => answer.resolve(null));
    await settle();
    expect(screen.host.querySelector('.message.assistant .markdown')?.textContent?.trim()).toBe('Hi from here');
    expect(modelManager().isAnswering('qwen')).toBe(false);
  });
});
