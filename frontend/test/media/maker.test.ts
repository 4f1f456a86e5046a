// The picture and video makers on a fake core: the steps of one picture and one video in order with
// their notes, one at a time, the idle stop, the chat models paused for room and brought back, Stop.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import {
  kCreatingNote,
  kImageEngineNote,
  kIdleStopMs,
  kMakingVideoNote,
  kNoImageModel,
  kNoVideoModel,
  kPausingNote,
  kVideoEngineNote,
  kWaiting,
  MediaMaker,
  type Timers,
} from '../../src/media/maker';
import { forgetFlavour } from '../../src/media/sources';
import { DownloadService } from '../../src/models/downloads';
import { ModelManager } from '../../src/models/manager';
import { deferred } from '../fake-core';
import { installedFolder, mediaCore, qwen, runningServer, wan5, zImage } from './media-core';

class FakeTimers implements Timers {
  pending = new Map<number, { f: () => void; ms: number }>();
  private next = 1;
  set(f: () => void, ms: number) {
    const id = this.next++;
    this.pending.set(id, { f, ms });
    return id;
  }
  clear(h: unknown) {
    this.pending.delete(h as number);
  }
  fire() {
    const all = [...this.pending.values()];
    this.pending.clear();
    for (const t of all) t.f();
  }
}

const store = new Map<string, string>();
beforeEach(() => {
  store.clear();
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
    removeItem: (k: string) => void store.delete(k),
  };
  forgetFlavour();
});

let makers: MediaMaker[] = [];
afterEach(async () => {
  for (const m of makers) await m.dispose();
  makers = [];
  useBridge(null);
});

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

function maker(timers = new FakeTimers(), hosted: { id: string; name: string }[] = []) {
  const manager = new ModelManager();
  const downloads = new DownloadService(manager, () => 0);
  let t = 0;
  const m = new MediaMaker({
    manager,
    downloads,
    timers,
    now: () => (t += 20_000),
    hostedModels: () => hosted,
    pictures: { draw: async (b) => b },
  });
  makers.push(m);
  return { m, manager, timers };
}

const imageCommands = (calls: { command: string }[]) => calls.map((c) => c.command).filter((c) => c.startsWith('image_') || c.startsWith('video_') || c.startsWith('server_'));

describe('the picture maker', () => {
  it('takes the nine steps in order with their notes, pausing a chat model for room and bringing it back', async () => {
    // 16 GB: 9.6 GB for models; the chat model's 5 GB and the picture model's 7 GB do not fit together.
    const { core } = mediaCore({ memoryGB: 16, folders: [installedFolder(zImage), qwen as never], servers: [runningServer('qwen')], engineMissing: true });
    useBridge(core.bridge());
    const { m, manager, timers } = maker();
    await m.load();
    expect(manager.model('qwen')?.state.kind).toBe('ready');
    const notes: string[] = [];
    const previews: (string | null)[] = [];
    const made = await m.makePicture({ prompt: 'A lighthouse', size: { width: 512, height: 512 }, onNote: (n, p) => (notes.push(n), previews.push(p)) });
    expect(notes).toEqual([kImageEngineNote, kPausingNote, 'Loading Z-Image Turbo…', kCreatingNote, 'Creating the image… step 1 of 8']);
    expect(previews.at(-1)).toBe('data:image/png;base64,AA==');
    expect(imageCommands(core.calls)).toEqual(['image_engine_ensure', 'server_stop', 'image_server_running', 'image_server_start', 'image_generate']);
    expect(core.called('image_engine_ensure')[0]).toEqual({ backend: 'cpu' });
    expect(core.called('image_server_start')[0]).toEqual({
      request: {
        modelId: 'image-z-image-turbo-q4',
        backend: 'cpu',
        files: [
          { role: 'diffusion', name: 'z_image_turbo-Q4_K.gguf' },
          { role: 'vae', name: 'ae.safetensors' },
          { role: 'llm', name: 'Qwen3-4B-Instruct-2507-Q4_K_M.gguf' },
        ],
      },
    });
    // On the processor: the processor preset, at the size asked.
    expect(core.called('image_generate')[0].request).toEqual({ prompt: 'A lighthouse', width: 512, height: 512, steps: 8, cfgScale: 1 });
    expect(made).toMatchObject({ width: 512, height: 512, seed: 42, prompt: 'A lighthouse', model: 'Z-Image Turbo', hosted: false });
    // The first picture's speed is kept as one made right after loading; the model becomes the choice.
    expect(JSON.parse(store.get('vm.image.speed') as string)['image-z-image-turbo-q4/cpu'].count).toBe(0);
    expect(store.get('vm.image.model')).toBe('image-z-image-turbo-q4');
    // A chat model waits for the memory: no idle stop.
    expect(timers.pending.size).toBe(0);
    core.calls = [];
    await m.settle();
    await flush();
    expect(imageCommands(core.calls)).toEqual(['image_server_stop', 'server_start']);
    expect(core.called('server_start')[0].request.modelId).toBe('qwen');
  });

  it('stops the idle server five minutes after a picture, unless another picture came first', async () => {
    const { core, isRunning } = mediaCore();
    useBridge(core.bridge());
    const { m, timers } = maker();
    await m.makePicture({ prompt: 'A', size: { width: 512, height: 512 } });
    expect([...timers.pending.values()].map((t) => t.ms)).toEqual([kIdleStopMs]);
    // A second picture cancels the pending stop and finds the model loaded.
    await m.makePicture({ prompt: 'B', size: { width: 512, height: 512 } });
    expect(core.called('image_server_start')).toHaveLength(1);
    expect(timers.pending.size).toBe(1);
    expect(JSON.parse(store.get('vm.image.speed') as string)['image-z-image-turbo-q4/cpu'].count).toBe(1);
    timers.fire();
    await flush();
    await flush();
    expect(isRunning()).toBeNull();
    expect(core.called('image_server_stop')).toHaveLength(1);
  });

  it('makes one at a time: the second waits with its note, and an abort ends the wait', async () => {
    const held = deferred<void>();
    const { core } = mediaCore({
      handlers: {
        image_generate: async ({ request }) => {
          await held.promise;
          return { id: 'b'.repeat(24), width: request.width, height: request.height, seed: 1 };
        },
      },
    });
    useBridge(core.bridge());
    const { m } = maker();
    await m.load();
    const first = m.makePicture({ prompt: 'A', size: { width: 512, height: 512 } });
    await flush();
    const notes: string[] = [];
    const second = m.makePicture({ prompt: 'B', size: { width: 512, height: 512 }, onNote: (n) => notes.push(n) });
    const stop = new AbortController();
    const third = m.makePicture({ prompt: 'C', size: { width: 512, height: 512 }, signal: stop.signal });
    await flush();
    expect(notes).toEqual([kWaiting]);
    expect(core.called('image_generate')).toHaveLength(1);
    stop.abort();
    await expect(third).rejects.toThrow('The request was stopped.');
    held.resolve();
    await first;
    await second;
    expect(core.called('image_generate').map((a) => a.request.prompt)).toEqual(['A', 'B']);
  });

  it('leaves the server of the picture being made alone when a video waiting behind it is stopped', async () => {
    const held = deferred<void>();
    const { core } = mediaCore({
      memoryGB: 40,
      folders: [installedFolder(zImage), installedFolder(wan5)],
      handlers: {
        image_generate: async ({ request }) => {
          await held.promise;
          return { id: 'b'.repeat(24), width: request.width, height: request.height, seed: 1 };
        },
      },
    });
    useBridge(core.bridge());
    const { m } = maker();
    await m.load();
    const picture = m.makePicture({ prompt: 'A', size: { width: 512, height: 512 } });
    await flush();
    const stop = new AbortController();
    const notes: string[] = [];
    const video = m.makeVideo({ prompt: 'Waves', shape: 'landscape', signal: stop.signal, onNote: (n) => notes.push(n) });
    await flush();
    expect(notes).toEqual([kWaiting]);
    stop.abort();
    await expect(video).rejects.toThrow('The request was stopped.');
    expect(core.called('image_server_stop')).toEqual([]);
    held.resolve();
    await picture;
    expect(core.called('video_generate')).toEqual([]);
    // A failure that is not a stop is the pages' maker error; a made picture clears it.
    expect(m.view().error).toBeNull();
  });

  it('makes a hosted picture while a local one is being made, without waiting', async () => {
    const held = deferred<void>();
    const { core } = mediaCore({
      handlers: {
        image_generate: async ({ request }) => {
          await held.promise;
          return { id: 'b'.repeat(24), width: request.width, height: request.height, seed: 1 };
        },
        account_hosted_image: () => ({ image: 'iVBORw0KGgo=' }),
      },
    });
    useBridge(core.bridge());
    const { m } = maker(new FakeTimers(), [{ id: 'h1', name: 'Cloud Draw' }]);
    await m.load();
    const local = m.makePicture({ prompt: 'Here', size: { width: 512, height: 512 } });
    await flush();
    const notes: string[] = [];
    const hosted = await m.makePicture({ prompt: 'There', size: { width: 512, height: 512 }, elsewhere: true, onNote: (n) => notes.push(n) });
    expect(hosted).toMatchObject({ hosted: true, seed: 0, model: 'Cloud Draw' });
    expect(notes).toEqual(['Creating the image with Cloud Draw…']);
    held.resolve();
    await expect(local).resolves.toMatchObject({ hosted: false });
  });

  it('stops the server when the picture is stopped', async () => {
    const held = deferred<never>();
    const { core } = mediaCore({ handlers: { image_generate: () => held.promise } });
    useBridge(core.bridge());
    const { m } = maker();
    await m.load();
    const stop = new AbortController();
    const picture = m.makePicture({ prompt: 'A', size: { width: 512, height: 512 }, signal: stop.signal });
    await flush();
    await flush();
    stop.abort();
    await flush();
    expect(core.called('image_server_stop')).toHaveLength(1);
    held.reject('Image generation was stopped.');
    await expect(picture).rejects.toThrow();
  });

  it('refuses without an installed model, and makes hosted pictures without the queue', async () => {
    const { core } = mediaCore({ folders: [{ ...installedFolder(zImage), files: [{ name: 'z_image_turbo-Q4_K.gguf', sizeBytes: 5, partial: true }] }], handlers: { account_hosted_image: () => ({ image: 'iVBORw0KGgo=' }) } });
    useBridge(core.bridge());
    const none = maker();
    await expect(none.m.makePicture({ prompt: 'A', size: { width: 512, height: 512 } })).rejects.toThrow(kNoImageModel);
    const { m } = maker(new FakeTimers(), [{ id: 'hosted-1', name: 'Cloud One' }]);
    const notes: string[] = [];
    const made = await m.makePicture({ prompt: 'A', size: { width: 3840, height: 2160 }, onNote: (n) => notes.push(n) });
    expect(notes).toEqual(['Creating the image with Cloud One…']);
    // Hosted: side 1024, at most 2,100,000 pixels.
    expect(core.called('account_hosted_image')[0]).toEqual({ request: { model: 'hosted-1', prompt: 'A', width: 1920, height: 1088 } });
    expect(made).toMatchObject({ id: 'a'.repeat(24), seed: 0, width: 1920, height: 1088, hosted: true });
    expect(core.called('image_engine_ensure')).toHaveLength(0);
  });
});

describe('the video maker', () => {
  it('takes the seven steps with the video texts and always stops the server', async () => {
    const { core, isRunning } = mediaCore({ memoryGB: 40, folders: [installedFolder(wan5)], engineMissing: true });
    useBridge(core.bridge());
    const { m, timers } = maker();
    const notes: string[] = [];
    const made = await m.makeVideo({ prompt: 'Waves', shape: 'landscape', seconds: 5, onNote: (n) => notes.push(n) });
    expect(notes).toEqual([kVideoEngineNote, 'Loading Wan 2.2 5B…', kMakingVideoNote, 'Making the video… step 3 of 30']);
    expect(imageCommands(core.calls)).toEqual(['image_engine_ensure', 'image_server_start', 'video_generate', 'image_server_stop']);
    const request = core.called('video_generate')[0].request;
    expect(request).toMatchObject({ prompt: 'Waves', width: 1280, height: 704, frames: 121, fps: 24, steps: 30, cfgScale: 5, flowShift: 5, sampleMethod: 'euler' });
    expect(request.negativePrompt.startsWith('色调艳丽')).toBe(true);
    expect(request.highNoise).toBeUndefined();
    expect(made).toMatchObject({ id: 'f'.repeat(24), frames: 121, fps: 24, model: 'Wan 2.2 5B', prompt: 'Waves' });
    expect(isRunning()).toBeNull();
    expect(timers.pending.size).toBe(0);
    expect(store.get('vm.video.speed')).toBeDefined();
  });

  it('refuses when no fitting video model is installed', async () => {
    // 16 GB: 9.6 GB for models, too little for any video model.
    const { core } = mediaCore({ memoryGB: 16, folders: [installedFolder(wan5)] });
    useBridge(core.bridge());
    const { m } = maker();
    await expect(m.makeVideo({ prompt: 'Waves', shape: 'landscape' })).rejects.toThrow(kNoVideoModel);
    expect(core.called('image_engine_ensure')).toHaveLength(0);
  });
});
