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

export const local = {
  servers: () => invoke<RunningServer[]>('servers_list'),
  scan: () => invoke<ModelEntry[]>('models_scan'),
  // Installs the engine build of a backend from its archives; null at once when it is installed.
  ensureEngine: (backend: string, assets: readonly string[]) => invoke<null>('runtime_ensure', { backend, assets: [...assets] }),
  start: (request: StartServer, file: string) => invoke<RunningServer>('server_start', { request, file }),
  stop: (role: string) => invoke<null>('server_stop', { role }),
  hardware: () => invoke<HardwareProbe>('hardware_probe'),
  mlxSupported: () => invoke<boolean>('mlx_supported'),
};
