// A fake core for the local API's answers: an account that is signed in, the local API's commands with
// every line and end recorded per request, models on this computer and one cloud connection.
import type { RunningServer } from '../../src/core/commands';
import { FakeCore, type Handler } from '../fake-core';
import { runningServer, serverHandlers } from '../models/folder-core';

const GiB = 1024 ** 3;
export const machine = {
  platform: 'linux',
  arch: 'x64',
  threads: 12,
  totalMemoryBytes: 32 * GiB,
  freeDiskBytes: 200 * GiB,
  cpuBrand: 'Intel(R) Core(TM) i5-12400',
  linux: { cpuinfo: null, nvidiaList: 'NVIDIA GeForce RTX 3060, 12288, 8.6', nvidiaHeader: '| NVIDIA-SMI 550.54.14    Driver Version: 550.54.14    CUDA Version: 12.4 |', drm: null, vulkan: null },
};

const gguf = (id: string, name: string, file: string, sizeBytes: number, info: Record<string, unknown> = {}) => ({
  id,
  source: 'app',
  files: [{ name: file, sizeBytes, partial: false }],
  info: { name, ...info },
});
export const qwen = gguf('qwen', 'Qwen 2.5 7B', 'Qwen2.5-7B-Instruct-Q4_K_M.gguf', 4_683_074_240, { contextLength: 32768 });
// Under 0.1 billion parameters: installed, but it cannot hold a chat.
export const tiny = gguf('tiny', 'tiny', 'tiny-50M-F16.gguf', 100_000_000);
// Far more than the card and the memory hold together.
export const huge = gguf('huge', 'Huge 405B', 'Huge-405B-Q4_K_M.gguf', 240_000_000_000);
export const mlxModel = {
  id: 'mlx-qwen',
  source: 'app',
  files: [
    { name: 'config.json', sizeBytes: 700, partial: false },
    { name: 'model.safetensors', sizeBytes: 4_000_000_000, partial: false },
  ],
  info: { name: 'Qwen MLX' },
};

export const connection = {
  id: 'router-1a2b3c4d',
  kind: 'custom',
  name: 'My router',
  settings: { baseUrl: 'http://127.0.0.1:8080/v1', region: '', bedrockAuth: '', accessKeyId: '', projectId: '', clientEmail: '', privateKeyId: '', models: [] },
  hasKey: false,
};

export const server = (id: string): RunningServer => runningServer(id);

// Nothing here renders: the waits need no act().
export const pause = () => new Promise<void>((r) => setTimeout(r, 5));

// One recorded item of a request's answer: a parsed line, or its end.
export type Item = { first: any } | { data: string } | 'end';

export function apiCore(extra: Record<string, Handler> = {}) {
  const servers: RunningServer[] = [];
  const answers = new Map<string, Item[]>();
  const journal = (id: string) => {
    const list = answers.get(id) ?? [];
    answers.set(id, list);
    return list;
  };
  const core = new FakeCore({
    account_has_token: () => true,
    account_get_status: () => ({ state: 'signedIn', profile: { user: { id: 'u1', name: 'Ada', email: 'ada@example.test' }, plan: { id: 'p', name: 'Free', status: 'active' } } }),
    account_config: () => null,
    account_hosted_status: () => null,
    app_version: () => '0.3.0',
    local_api_start: ({ port }) => port,
    local_api_stop: () => null,
    local_api_send: ({ id, line }) => {
      const parsed = JSON.parse(line);
      const list = journal(id);
      list.push(list.length === 0 ? { first: parsed } : { data: parsed.data });
      return null;
    },
    local_api_end: ({ id }) => {
      journal(id).push('end');
      return null;
    },
    hardware_probe: () => machine,
    mlx_supported: () => false,
    models_scan: () => [qwen, tiny, huge],
    ...serverHandlers(servers),
    keychain_notice: () => null,
    cloud_connections: () => [connection],
    cloud_models: () => [
      { id: 'gpt-4o', name: 'GPT-4o' },
      { id: 'meta/llama-3/70b', name: 'Llama 3 70B' },
    ],
    ...extra,
  });
  let next = 1;
  // Sends a request as the server relays it and waits until its answer ended.
  const request = async (kind: string, body: unknown, id = `req${next++}`): Promise<Item[]> => {
    core.event('local-api-request', { body, id, kind });
    for (let i = 0; i < 500 && !journal(id).includes('end'); i++) await pause();
    return journal(id);
  };
  // The whole body a streamed answer gave, after its head.
  const body = (items: Item[]) =>
    items
      .filter((i): i is { data: string } => typeof i === 'object' && 'data' in i)
      .map((i) => i.data)
      .join('');
  return { core, servers, answers, journal, request, body };
}
