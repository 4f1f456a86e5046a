// The download service on a fake core that keeps model folders as the core lists them: starting saves
// the request first, a resume waits behind a pause that has not ended, a cancel without a running task
// gets no event, and a restart finds its paused downloads in the folders.
import { afterEach, describe, expect, it } from 'vitest';
import type { DownloadRequest, ModelDownloadProgress } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { DownloadService, kNoRequest } from '../../src/models/downloads';
import type { ModelEntry } from '../../src/models/facts';
import { kOneAtATime, ModelManager } from '../../src/models/manager';
import { folderHandlers } from './folder-core';
import { FakeCore } from '../fake-core';

const request: DownloadRequest = {
  modelId: 'a--b--m',
  files: [{ url: 'https://huggingface.co/a/b/resolve/main/m.gguf', name: 'm.gguf', sizeBytes: 0, sha256: null }],
  sha256: null,
};

// A core with model folders: model_save_info writes "model.json", a download adds a partial file.
function folderCore(folders: ModelEntry[] = []) {
  const core = new FakeCore({
    servers_list: () => [],
    mlx_supported: () => false,
    hardware_probe: () => ({ platform: 'linux', arch: 'x64', threads: 8, totalMemoryBytes: 32e9, freeDiskBytes: 100e9, cpuBrand: null }),
    ...folderHandlers(folders),
  });
  useBridge(core.bridge());
  return core;
}

const progress = (state: ModelDownloadProgress['state'], receivedBytes: number, totalBytes = 0, error?: string): ModelDownloadProgress => ({
  modelId: 'a--b--m',
  state,
  receivedBytes,
  totalBytes,
  ...(error ? { error } : {}),
});

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

let services: DownloadService[] = [];
function service(clock = { t: 0 }) {
  const manager = new ModelManager();
  const s = new DownloadService(manager, () => clock.t);
  services.push(s);
  return { s, manager, clock };
}

afterEach(async () => {
  for (const s of services) await s.dispose();
  services = [];
  useBridge(null);
});

describe('the download service', () => {
  it('saves the description with the request before it asks for the download', async () => {
    const core = folderCore();
    const { s } = service();
    await s.start({ kind: 'chat', name: 'M', downloadBytes: 4000 }, request);
    const order = core.calls.map((c) => c.command).filter((c) => c.startsWith('model_'));
    expect(order).toEqual(['model_save_info', 'model_download']);
    expect(core.called('model_save_info')[0]).toEqual({
      modelId: 'a--b--m',
      info: { kind: 'chat', name: 'M', downloadBytes: 4000, download: { files: request.files, sha256: null } },
    });
    expect(core.called('model_download')[0]).toEqual({ request });
    // Without declared sizes the header's estimate is the total the line shows.
    expect(s.get('a--b--m')).toMatchObject({ state: 'downloading', running: true, totalBytes: 4000, name: 'M' });
  });

  it('queues a resume behind a pause the core has not ended yet, and sends it once "paused" comes', async () => {
    const core = folderCore();
    const { s, clock } = service();
    await s.start({ kind: 'chat', name: 'M' }, request);
    core.event('download-progress', progress('downloading', 1000));
    clock.t = 1000;
    core.event('download-progress', progress('downloading', 3000));
    expect(s.get('a--b--m')?.speed).toBe(2000);
    await s.pause('a--b--m');
    await s.resume('a--b--m');
    // The task still runs: a download call now would be answered null and start nothing.
    expect(core.called('model_download')).toHaveLength(1);
    core.event('download-progress', progress('paused', 3500));
    await flush();
    expect(core.called('model_download')).toEqual([{ request }, { request }]);
    expect(s.get('a--b--m')).toMatchObject({ state: 'downloading', running: true, receivedBytes: 3500, speed: 0 });
    // A resume when nothing runs goes out at once.
    core.event('download-progress', progress('paused', 4000));
    await s.resume('a--b--m');
    expect(core.called('model_download')).toHaveLength(3);
  });

  it('shows the refusal of a queued resume as a failed download', async () => {
    const core = folderCore();
    const { s } = service();
    await s.start({ name: 'M' }, request);
    await s.resume('a--b--m');
    core.handlers.model_download = () => Promise.reject('busy');
    core.event('download-progress', progress('paused', 700));
    await flush();
    expect(s.get('a--b--m')).toMatchObject({ state: 'failed', error: 'busy', running: false });
  });

  it('clears a paused download that is cancelled without a running task, with no event to wait for', async () => {
    const folders: ModelEntry[] = [
      { id: 'a--b--m', source: 'app', files: [{ name: 'm.gguf', sizeBytes: 600, partial: true }], info: { name: 'M', download: { files: request.files, sha256: null } } },
    ];
    const core = folderCore(folders);
    const { s, manager } = service();
    await s.load();
    expect(s.get('a--b--m')).toMatchObject({ state: 'paused', receivedBytes: 600, running: false });
    const scans = core.called('models_scan').length;
    await s.cancel('a--b--m');
    expect(core.called('model_cancel')).toEqual([{ modelId: 'a--b--m' }]);
    expect(s.get('a--b--m')).toBeUndefined();
    expect(core.called('models_scan').length).toBe(scans + 1);
    expect(manager.view().folders).toEqual([]);
  });

  it('waits for "cancelled" when the task runs, then rescans once', async () => {
    const core = folderCore();
    const { s } = service();
    await s.start({ name: 'M' }, request);
    await s.cancel('a--b--m');
    expect(s.get('a--b--m')?.running).toBe(true);
    const scans = core.called('models_scan').length;
    core.event('download-progress', progress('cancelled', 0));
    await flush();
    expect(s.get('a--b--m')).toBeUndefined();
    expect(core.called('models_scan').length).toBe(scans + 1);
  });

  it('rebuilds a paused download from the folders after a restart and resumes it with the stored request', async () => {
    const stored = { ...request, files: [{ ...request.files[0], sizeBytes: 2000 }] };
    const folders: ModelEntry[] = [
      { id: 'a--b--m', source: 'app', files: [{ name: 'm.gguf', sizeBytes: 500, partial: true }], info: { name: 'M', download: { files: stored.files, sha256: null } } },
      // Another root's copy and a whole model are no downloads.
      { id: 'c--d--n', source: 'app', files: [{ name: 'n.gguf', sizeBytes: 9, partial: false }], info: null },
      { id: 'x', source: 'mainApp', files: [{ name: 'x.gguf', sizeBytes: 9, partial: false }], info: null },
    ];
    const core = folderCore(folders);
    const { s } = service();
    await s.load();
    expect(s.view()).toEqual([{ modelId: 'a--b--m', name: 'M', state: 'paused', receivedBytes: 500, totalBytes: 2000, error: null, speed: 0, running: false }]);
    await s.resume('a--b--m');
    expect(core.called('model_download')).toEqual([{ request: stored }]);
  });

  it("takes up a model's paused image add-on with the model, and leaves one that runs or failed alone", async () => {
    const file = (name: string) => ({ url: `https://huggingface.co/a/b/resolve/main/${name}`, name, sizeBytes: 2000, sha256: null });
    const paused = (id: string, name: string): ModelEntry => ({ id, source: 'app', files: [{ name, sizeBytes: 500, partial: true }], info: { name: id, download: { files: [file(name)], sha256: null } } });
    for (const addOnState of ['paused', 'unbegun', 'whole', 'none'] as const) {
      const folders = [paused('a--b--m', 'm.gguf')];
      if (addOnState === 'paused') folders.push(paused('a--b--m.vision', 'mmproj.gguf'));
      // Stopped before its first bytes: only the description is there.
      if (addOnState === 'unbegun') folders.push({ ...paused('a--b--m.vision', 'mmproj.gguf'), files: [] });
      if (addOnState === 'whole') folders.push({ id: 'a--b--m.vision', source: 'app', files: [{ name: 'mmproj.gguf', sizeBytes: 2000, partial: false }], info: null });
      const core = folderCore(folders);
      const { s } = service();
      await s.load();
      await s.resume('a--b--m');
      const sent = core.called('model_download').map((c) => (c as { request: DownloadRequest }).request.modelId);
      expect(sent, addOnState).toEqual(addOnState === 'paused' || addOnState === 'unbegun' ? ['a--b--m', 'a--b--m.vision'] : ['a--b--m']);
      // A second resume while both run starts nothing more.
      await s.resume('a--b--m');
      expect(core.called('model_download').length, addOnState).toBe(sent.length);
      await s.dispose();
      services = [];
    }
  });

  it('refuses to resume a folder whose description lost its request', async () => {
    folderCore([{ id: 'a--b--m', source: 'app', files: [{ name: 'm.gguf', sizeBytes: 5, partial: true }], info: { name: 'M' } }]);
    const { s } = service();
    await s.load();
    await expect(s.resume('a--b--m')).rejects.toThrow(kNoRequest);
  });

  it('shows downloads another page started, to every page alike, and keeps a failure with its sentence', async () => {
    const core = folderCore();
    const { s } = service();
    await s.load();
    const seen: string[][] = [[], []];
    s.subscribe(() => seen[0].push(s.get('a--b--m')?.state ?? 'none'));
    s.subscribe(() => seen[1].push(s.get('a--b--m')?.state ?? 'none'));
    core.event('download-progress', progress('downloading', 10, 100));
    core.event('download-progress', progress('verifying', 100, 100));
    core.event('download-progress', progress('failed', 100, 100, 'm.gguf is corrupted (checksum mismatch) and was removed; download it again'));
    expect(seen[0]).toEqual(['downloading', 'verifying', 'failed']);
    expect(seen[1]).toEqual(seen[0]);
    expect(s.get('a--b--m')).toMatchObject({ error: 'm.gguf is corrupted (checksum mismatch) and was removed; download it again', running: false });
  });

  it('rescans once when a download is done', async () => {
    const folders: ModelEntry[] = [];
    const core = folderCore(folders);
    const { s, manager } = service();
    await s.start({ name: 'M' }, request);
    folders[0].files = [{ name: 'm.gguf', sizeBytes: 2000, partial: false }];
    core.event('download-progress', progress('done', 2000, 2000));
    await flush();
    await flush();
    expect(s.get('a--b--m')).toBeUndefined();
    expect(manager.view().models.map((m) => m.id)).toEqual(['a--b--m']);
  });

  it('deletes a model with its image add-on, but not while it answers a chat', async () => {
    const folders: ModelEntry[] = [
      { id: 'a--b--m', source: 'app', files: [{ name: 'm.gguf', sizeBytes: 9, partial: false }], info: { name: 'M' } },
      { id: 'a--b--m.vision', source: 'app', files: [{ name: 'mmproj.gguf', sizeBytes: 9, partial: false }], info: null },
    ];
    const core = folderCore(folders);
    const { s, manager } = service();
    await s.load();
    manager.beginAnswer('a--b--m');
    await expect(s.remove('a--b--m')).rejects.toThrow(kOneAtATime);
    expect(core.called('model_delete')).toEqual([]);
    manager.endAnswer('a--b--m');
    await s.remove('a--b--m');
    expect(core.called('model_delete')).toEqual([{ modelId: 'a--b--m' }, { modelId: 'a--b--m.vision' }]);
    expect(manager.view().folders).toEqual([]);
  });
});
