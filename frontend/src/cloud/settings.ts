// The settings a connection's form sends to the save, made from the fields as the user typed them.
import type { ConnectionKind, ConnectionSettings } from '../core/commands';

export const emptySettings = (): ConnectionSettings => ({
  baseUrl: '',
  region: '',
  bedrockAuth: '',
  accessKeyId: '',
  projectId: '',
  clientEmail: '',
  privateKeyId: '',
  models: [],
});

// The model names as the user typed them, one a line; the core trims them, drops repeats and counts.
export function modelLines(text: string): string[] {
  return text.split(/\r?\n/).filter((line) => line.trim() !== '');
}

export interface FormFields {
  baseUrl: string;
  region: string;
  bedrockAuth: string;
  accessKeyId: string;
  projectId: string;
  models: string;
}

// The settings a form sends: what the user typed, and the service account of a stored Vertex connection,
// which only a new key file changes.
export function settingsFor(kind: ConnectionKind, f: FormFields, stored: ConnectionSettings = emptySettings()): ConnectionSettings {
  return {
    baseUrl: f.baseUrl,
    region: f.region,
    bedrockAuth: kind === 'bedrock' ? f.bedrockAuth : '',
    accessKeyId: kind === 'bedrock' && f.bedrockAuth === 'accessKey' ? f.accessKeyId : '',
    projectId: f.projectId,
    clientEmail: stored.clientEmail,
    privateKeyId: stored.privateKeyId,
    models: modelLines(f.models),
  };
}
