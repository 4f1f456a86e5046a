// The models on this computer: the scan, the hardware, the engine installs and the model servers.
// Arguments to commands are built in this folder and nowhere else (see index.ts).
import type { HardwareProbe } from '../../models/hardware';
import type { ModelEntry } from '../../models/facts';
import { invoke } from '../ipc';

export interface RunningServer {
  role: string;
  modelId: string;
  port: number;
  contextSize: number;
  vision: boolean;
  onCpu: boolean;
}

export interface StartServer {
  role: string;
  modelId: string;
  backend: string;
  contextSize: number;
  mmproj: string | null;
  mlx: 'text' | 'vision' | null;
  speculate: boolean;
}

// The payloads of the events an engine install and a server start send.
export interface RuntimeProgress {
  backend: string;
  phase: 'downloading' | 'extracting' | 'installing' | 'ready' | 'failed';
  receivedBytes: number;
  totalBytes: number | null;
  error: string | null;
}

export interface ServerLoadProgress {
  role: string;
  modelId: string;
  loadedBytes: number;
  totalBytes: number;
}

// A model download: the files land in the model's folder, each resumed from what an earlier try left.
// A `sizeBytes` of 0 takes whatever the server sends; `sha256` is checked when given.
export interface DownloadFile {
  url: string;
  name: string;
  sizeBytes: number;
  sha256: string | null;
}

export interface DownloadRequest {
  modelId: string;
  files: DownloadFile[];
  // The digest of the one file, for a request of a single file.
  sha256: string | null;
}

// The payload of "download-progress".
export interface ModelDownloadProgress {
  modelId: string;
  state: 'downloading' | 'verifying' | 'paused' | 'failed' | 'cancelled' | 'done';
  receivedBytes: number;
  totalBytes: number;
  error?: string | null;
}

export const local = {
  servers: () => invoke<RunningServer[]>('servers_list'),
  scan: () => invoke<ModelEntry[]>('models_scan'),
  // Installs the engine build of a backend from its archives; null at once when it is installed.
  ensureEngine: (backend: string, assets: readonly string[]) => invoke<null>('runtime_ensure', { backend, assets: [...assets] }),
  start: (request: StartServer, file: string) => invoke<RunningServer>('server_start', { request, file }),
  stop: (role: string) => invoke<null>('server_stop', { role }),
  hardware: () => invoke<HardwareProbe>('hardware_probe'),
  mlxSupported: () => invoke<boolean>('mlx_supported'),
  saveInfo: (modelId: string, info: unknown) => invoke<null>('model_save_info', { modelId, info }),
  // Null at once: the download runs on, and "download-progress" follows it. Also null, starting nothing,
  // while a download of the model still runs.
  download: (request: DownloadRequest) => invoke<null>('model_download', { request }),
  pause: (modelId: string) => invoke<null>('model_pause', { modelId }),
  cancel: (modelId: string) => invoke<null>('model_cancel', { modelId }),
  remove: (modelId: string) => invoke<null>('model_delete', { modelId }),
  // The first 2 MiB of a GGUF file on the model site, as raw bytes (never JSON).
  ggufHeader: (repo: string, path: string) => invoke<ArrayBuffer>('hf_gguf_header', { repo, path }),
};
