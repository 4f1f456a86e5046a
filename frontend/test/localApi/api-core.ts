// A fake core for the local API's answers: an account that is signed in, the local API's commands with
// every line and end recorded per request, models on this computer and one cloud connection.
import type { RunningServer } from '../../src/core/commands';
import { FakeCore, type Handler } from '../fake-core';
import { mlxModel, qwen, rtx3060, runningServer, serverHandlers, tiny } from '../models/folder-core';

export { mlxModel, qwen, tiny };

// Far more than the card and the memory hold together.
export const huge = { id: 'huge', source: 'app', files: [{ name: 'Huge-405B-Q4_K_M.gguf', sizeBytes: 240_000_000_000, partial: false }], info: { name: 'Huge 405B' } };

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

// Waits until `ready` holds, for at most about 20 s.
export async function until(ready: () => boolean) {
  for (let i = 0; i < 4000 && !ready(); i++) await pause();
}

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
    hardware_probe: () => rtx3060,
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
  // Sends a request as the server relays it and waits until its answer ended (on a loaded machine for
  // up to 20 s; the test's own check then says what is missing).
  const request = async (kind: string, body: unknown, id = `req${next++}`): Promise<Item[]> => {
    core.event('local-api-request', { body, id, kind });
    await until(() => journal(id).includes('end'));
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
