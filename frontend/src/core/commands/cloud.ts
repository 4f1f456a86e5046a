// The cloud connections, their keys and their models. Arguments to commands are built in this folder
// and nowhere else (see index.ts).
import { invoke } from '../ipc';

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
