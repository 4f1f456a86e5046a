// Every core command the interface calls, with the records that cross. Arguments are built here and
// nowhere else, so the contract test that replays them against the core covers what the screens send.
import type { HardwareProbe } from '../../models/hardware';
import type { ModelEntry } from '../../models/facts';
import { channel, invoke, type Channel } from '../ipc';

export interface StoredMessage {
  seq: number;
  role: string;
  display: string;
  content: string;
  meta: string;
}

export interface ConversationSummary {
  id: string;
  title: string;
  updatedAt: number;
  projectId?: string;
}

export interface Memory {
  id: number;
  text: string;
  origin: 'user' | 'model';
  conversationId: string | null;
  pinned: boolean;
  createdAt: number;
  updatedAt: number;
  lastUsedAt: number | null;
}

export type ConnectionKind =
  | 'openai'
  | 'anthropic'
  | 'gemini'
  | 'openrouter'
  | 'custom'
  | 'azure'
  | 'bedrock'
  | 'vertex'
  | 'hosted';

export interface ConnectionSettings {
  baseUrl: string;
  region: string;
  bedrockAuth: string;
  accessKeyId: string;
  projectId: string;
  clientEmail: string;
  privateKeyId: string;
  models: string[];
}

export interface Connection {
  id: string;
  kind: ConnectionKind;
  name: string;
  settings: ConnectionSettings;
  hasKey: boolean;
}

export interface ModelPrice {
  input: number;
  output: number;
  cachedInput?: number;
  cacheWrite?: number;
}

export interface CloudModel {
  id: string;
  name: string;
  context?: number;
  price?: ModelPrice;
  server?: string | null;
}

export interface RunningServer {
  role: string;
  modelId: string;
  port: number;
  contextSize: number;
  vision: boolean;
  onCpu: boolean;
}

export interface AttachedFile {
  name: string;
  kind: 'image' | 'text';
  size: number;
  text: string | null;
  image: string | null;
  truncated: boolean;
  error: string | null;
  fileId: string | null;
  pages: number | null;
}

export const conversations = {
  list: () => invoke<ConversationSummary[]>('conversations_list'),
  messages: (id: string) => invoke<StoredMessage[]>('conversation_messages', { id }),
  // The title only names a conversation that is new; renaming is `rename`.
  saveMessage: (id: string, title: string, message: StoredMessage, projectId: string | null = null) =>
    invoke<null>('conversation_save_message', { id, title, message, projectId }),
  rename: (id: string, title: string) => invoke<null>('conversation_rename', { id, title }),
  remove: (id: string) => invoke<null>('conversation_delete', { id }),
};

export const memories = {
  list: () => invoke<Memory[]>('memory_list'),
  add: (text: string, conversationId: string | null = null) =>
    invoke<Memory>('memory_add', { text, origin: 'user', conversationId }),
  update: (id: number, change: { text?: string; pinned?: boolean }) =>
    invoke<Memory>('memory_update', { id, text: change.text ?? null, pinned: change.pinned ?? null }),
  markUsed: (ids: number[]) => invoke<null>('memory_mark_used', { ids }),
  search: (terms: string[], limit: number) => invoke<number[]>('memory_search', { terms, limit }),
  remove: (id: number) => invoke<null>('memory_delete', { id }),
  clear: () => invoke<number>('memory_clear'),
  enabled: () => invoke<boolean>('memory_enabled'),
  setEnabled: (enabled: boolean) => invoke<null>('memory_enabled_set', { enabled }),
  withCloud: () => invoke<boolean>('memory_with_cloud'),
  setWithCloud: (on: boolean) => invoke<null>('memory_with_cloud_set', { on }),
};

// A connection as the save reads it: never `hasKey`, which only the core can know.
export type ConnectionRecord = Omit<Connection, 'hasKey'>;

export interface SavedConnection {
  connection: Connection;
  models: CloudModel[];
}

export const cloud = {
  connections: () => invoke<Connection[]>('cloud_connections'),
  models: (id: string) => invoke<CloudModel[]>('cloud_models', { id }),
  keychainNotice: () => invoke<string | null>('keychain_notice'),
  // The key (for Vertex the key file's text) goes only when the user gave one: without it the core keeps
  // the key it has.
  save: (connection: ConnectionRecord, secret?: string) => {
    const { id, kind, name, settings } = connection;
    const args: Record<string, unknown> = { connection: { id, kind, name, settings } };
    if (secret !== undefined) args.secret = secret;
    return invoke<SavedConnection>('cloud_connection_save', args);
  },
  remove: (id: string) => invoke<null>('cloud_connection_delete', { id }),
};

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

// A streamed answer: every piece goes to onPiece, and the call settles after the last one.
export interface StreamCall {
  command: 'cloud_chat' | 'local_chat';
  cancel: 'cloud_chat_cancel' | 'local_chat_cancel';
  args: Record<string, unknown>;
}

export function cloudChatCall(connectionId: string, model: string, body: unknown, ollama: boolean): StreamCall {
  const args: Record<string, unknown> = { connectionId, model, body };
  if (ollama) args.ollama = true;
  return { command: 'cloud_chat', cancel: 'cloud_chat_cancel', args };
}

export function localChatCall(role: string, body: unknown): StreamCall {
  return { command: 'local_chat', cancel: 'local_chat_cancel', args: { role, body } };
}

export function startStream(call: StreamCall, requestId: string, onPiece: (piece: string) => void): Promise<null> {
  const onChunk: Channel<string> = channel<string>(onPiece);
  return invoke<null>(call.command, { requestId, ...call.args, onChunk });
}

export function cancelStream(call: StreamCall, requestId: string): Promise<null> {
  return invoke<null>(call.cancel, { requestId });
}

export const app = {
  version: () => invoke<string>('plugin:app|version'),
};
