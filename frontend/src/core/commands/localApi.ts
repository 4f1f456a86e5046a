// The loopback HTTP API: starting and stopping its server, its key, the answer lines of the requests it
// relays to the page, and its request log. Arguments to commands are built in this folder and nowhere
// else (see index.ts).
import { invoke } from '../ipc';

// One line of the request log, oldest first as the core lists them.
export interface LocalApiLogEntry {
  // When the answer's head was ready, in milliseconds since the Unix epoch.
  at: number;
  method: string;
  path: string;
  model: string | null;
  status: number;
  // From the request's arrival to the answer's head.
  ms: number;
  error: string | null;
}

// The payload of "local-api-request"; "local-api-cancel" carries the id alone.
export interface LocalApiRequest {
  body: unknown;
  id: string;
  kind: string;
}

// The first line of an answer says how it goes on; later lines carry bytes of a streamed answer.
export type FirstLine =
  | { json: unknown }
  | { error: { status: number; message: string; code: string | null } }
  | { head: { status: number; type: string } }
  | { forward: { role: string; path: string; body: unknown } };

export const localApi = {
  // Settles with the port the server listens on.
  start: (port: number, cors: boolean) => invoke<number>('local_api_start', { port, cors }),
  stop: () => invoke<null>('local_api_stop'),
  key: (regenerate: boolean) => invoke<string>('local_api_key', { regenerate }),
  sendFirst: (id: string, first: FirstLine) => invoke<null>('local_api_send', { id, line: JSON.stringify(first) }),
  sendData: (id: string, data: string) => invoke<null>('local_api_send', { id, line: JSON.stringify({ data }) }),
  end: (id: string) => invoke<null>('local_api_end', { id }),
  log: () => invoke<LocalApiLogEntry[]>('local_api_log'),
  clearLog: () => invoke<null>('local_api_log_clear'),
};
