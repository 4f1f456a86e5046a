// Every core command the interface calls, with the records that cross. Arguments are built here and
// nowhere else, so the contract test that replays them against the core covers what the screens send.
import { channel, invoke, type Channel } from './ipc';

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

export const cloud = {
  connections: () => invoke<Connection[]>('cloud_connections'),
  models: (id: string) => invoke<CloudModel[]>('cloud_models', { id }),
  keychainNotice: () => invoke<string | null>('keychain_notice'),
};

export const local = {
  servers: () => invoke<RunningServer[]>('servers_list'),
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
