// The core's model folder commands and model servers over lists that a test holds: model_save_info
// writes the description (making the folder), model_cancel and model_delete remove the folder, and
// models_scan lists a copy, so a test sees what each call changed.
import type { RunningServer } from '../../src/core/commands';
import type { ModelEntry } from '../../src/models/facts';
import type { Handler } from '../fake-core';

const GiB = 1024 ** 3;

// A computer with a 12 GB card, and the models the screens' and the local API's tests install: a 7B chat
// model, a test model too small to chat, and an MLX model (hidden where MLX cannot run).
export const rtx3060 = {
  platform: 'linux',
  arch: 'x64',
  threads: 12,
  totalMemoryBytes: 32 * GiB,
  freeDiskBytes: 200 * GiB,
  cpuBrand: 'Intel(R) Core(TM) i5-12400',
  linux: {
    cpuinfo: null,
    nvidiaList: 'NVIDIA GeForce RTX 3060, 12288, 8.6',
    nvidiaHeader: '| NVIDIA-SMI 550.54.14    Driver Version: 550.54.14    CUDA Version: 12.4 |',
    drm: null,
    vulkan: null,
  },
};
export const qwenFile = 'Qwen2.5-7B-Instruct-Q4_K_M.gguf';
export const qwen = { id: 'qwen', source: 'app', files: [{ name: qwenFile, sizeBytes: 4_683_074_240, partial: false }], info: { name: 'Qwen 2.5 7B', contextLength: 32768 } };
export const tiny = { id: 'tiny', source: 'app', files: [{ name: 'tiny-50M-F16.gguf', sizeBytes: 100_000_000, partial: false }], info: null };
export const mlxModel = {
  id: 'mlx-qwen',
  source: 'app',
  files: [
    { name: 'config.json', sizeBytes: 700, partial: false },
    { name: 'model.safetensors', sizeBytes: 4_000_000_000, partial: false },
  ],
  info: { name: 'Qwen MLX' },
};

export const runningServer = (id: string, contextSize = 8192): RunningServer => ({ role: `chat-${id}`, modelId: id, port: 40123, contextSize, vision: false, onCpu: false });

// The model servers over a list that a test holds: a start adds the model's server, a stop removes it.
export function serverHandlers(servers: RunningServer[]): Record<string, Handler> {
  return {
    servers_list: () => [...servers],
    server_stop: (a) => {
      const i = servers.findIndex((s) => s.role === a.role);
      if (i >= 0) servers.splice(i, 1);
      return null;
    },
    runtime_ensure: () => null,
    server_start: (a) => {
      const s = runningServer(a.request.modelId, a.request.contextSize);
      servers.push(s);
      return s;
    },
  };
}

export function folderHandlers(folders: ModelEntry[]): Record<string, Handler> {
  const removeFolder: Handler = ({ modelId }) => {
    const i = folders.findIndex((x) => x.id === modelId);
    if (i >= 0) folders.splice(i, 1);
    return null;
  };
  return {
    models_scan: () => structuredClone(folders),
    model_save_info: ({ modelId, info }) => {
      const f = folders.find((x) => x.id === modelId);
      if (f) f.info = info;
      else folders.push({ id: modelId, source: 'app', files: [], info });
      return null;
    },
    model_download: () => null,
    model_pause: () => null,
    model_cancel: removeFolder,
    model_delete: removeFolder,
  };
}
