// Connectors: custom servers reached over HTTP, probed first, signed in through the browser when they
// ask for it, and added from what the last probe or sign-in found.
// Arguments to commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface McpTool {
  name: string;
  title?: string;
  description: string;
  inputSchema: unknown;
  readOnly?: boolean;
  destructive?: boolean;
}

// What a server needs before it can be added; "ready" carries its tools.
export interface ProbeResult {
  url: string;
  needs: 'ready' | 'token' | 'signIn' | 'clientId';
  tools: McpTool[];
}

// A stored connection as the core writes it; keys without a value are left out.
export interface ConnectorRecord {
  id: string;
  account: string;
  accountName?: string;
  connectedAt: number;
  allowRisky?: boolean;
  name?: string;
  url?: string;
  command?: string;
  args?: string[];
  envNames?: string[];
  readOnly?: boolean;
  offTools?: string[];
  byToken?: boolean;
  host?: string;
  login?: string;
}

// The events of a finished browser sign-in: "connector-signed-in" (a ProbeResult, "ready") and
// "connector-connect-error".
export interface ConnectError {
  error: string;
  id: string;
}

export const connectors = {
  probe: (url: string, token?: string) => invoke<ProbeResult>('connector_probe', { url, token: token ?? null }),
  addCustom: (name: string, url: string, replace?: string) =>
    invoke<ConnectorRecord>('connector_add_custom', { name, url, replace: replace ?? null }),
  signIn: (url: string, clientId?: string, clientSecret?: string) =>
    invoke<null>('connector_sign_in', { url, clientId: clientId ?? null, clientSecret: clientSecret ?? null }),
};
