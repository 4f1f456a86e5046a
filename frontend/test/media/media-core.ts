// A fake core for the makers: model folders (image and video models installed at the catalogue's
// sizes), chat model servers, and the image engine's commands, each call kept in order.
import { imageModel, videoModel, type MediaModel } from '../../src/media/catalogue';
import type { ModelEntry } from '../../src/models/facts';
import { FakeCore, type Handler } from '../fake-core';
import { folderHandlers, qwen, runningServer, serverHandlers } from '../models/folder-core';
import type { RunningServer } from '../../src/core/commands';

const GB = 1e9;

// A computer without a graphics card, with this much memory (60 % of it for models).
export const processor = (memoryGB: number) => ({ platform: 'linux', arch: 'x64', threads: 8, totalMemoryBytes: memoryGB * GB, freeDiskBytes: 500 * GB, cpuBrand: 'Test CPU' });

export const installedFolder = (m: MediaModel): ModelEntry => ({
  id: m.id,
  source: 'app',
  files: m.files.map((f) => ({ name: f.name, sizeBytes: f.sizeBytes, partial: false })),
  info: { kind: m.kind, id: m.id, name: m.name },
});

export const zImage = imageModel('image-z-image-turbo-q4') as MediaModel;
export const wan5 = videoModel('video-wan2.2-ti2v-5b-q8') as MediaModel;

export interface MediaCoreOptions {
  memoryGB?: number;
  folders?: ModelEntry[];
  servers?: RunningServer[];
  // The engine is not installed yet: ensuring it announces its download first.
  engineMissing?: boolean;
  handlers?: Record<string, Handler>;
}

export function mediaCore(o: MediaCoreOptions = {}) {
  const folders = o.folders ?? [installedFolder(zImage)];
  const servers = o.servers ?? [];
  let running: string | null = null;
  let made = 0;
  const core: FakeCore = new FakeCore({
    mlx_supported: () => false,
    hardware_probe: () => processor(o.memoryGB ?? 32),
    ...folderHandlers(folders),
    ...serverHandlers(servers),
    'plugin:app|identifier': () => 'com.velmoran.app.test',
    image_engine_ensure: ({ backend }) => {
      if (o.engineMissing) core.event('image-engine-progress', { backend, phase: 'downloading', receivedBytes: 0, totalBytes: null, error: null });
      return null;
    },
    image_server_running: () => running,
    image_server_start: ({ request }) => {
      running = request.modelId;
      return null;
    },
    image_server_stop: () => {
      running = null;
      return null;
    },
    image_generate: ({ request, onProgress }, c) => {
      c.send(onProgress, { step: 1, totalSteps: request.steps, preview: 'data:image/png;base64,AA==' });
      made++;
      return { id: `${'0'.repeat(23)}${made}`, width: request.width, height: request.height, seed: 42 };
    },
    video_generate: ({ request, onProgress }, c) => {
      c.send(onProgress, { step: 3, totalSteps: request.steps, preview: null });
      return { id: 'f'.repeat(24), width: request.width, height: request.height, frames: request.frames, fps: request.fps, seed: 7 };
    },
    image_add: () => 'a'.repeat(24),
    ...o.handlers,
  });
  return { core, folders, servers, isRunning: () => running };
}

export { qwen, runningServer, GB };
