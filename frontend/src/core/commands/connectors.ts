// Connectors: the GitHub connector (browser sign-in or a pasted token), custom servers reached over HTTP
// (probed first, signed in through the browser when they ask for it, added from what the last probe or
// sign-in found) and programs on this computer (checked, then added with the same launch); each
// connection's settings, its tools and the calls of those tools.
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

// What a tool call answers; `isError` marks a result the tool itself reports as failed.
export interface ConnectorToolResult {
  text: string;
  structured?: unknown;
  isError: boolean;
}

// Names a connection: its connector and the account it was connected with.
export interface ConnectionKey {
  id: string;
  account: string;
}

const keyOf = (c: ConnectionKey) => ({ id: c.id, account: c.account });

export const connectors = {
  list: () => invoke<ConnectorRecord[]>('connectors_list'),
  probe: (url: string, token?: string) => invoke<ProbeResult>('connector_probe', { url, token: token ?? null }),
  addCustom: (name: string, url: string, replace?: string) =>
    invoke<ConnectorRecord>('connector_add_custom', { name, url, replace: replace ?? null }),
  signIn: (url: string, clientId?: string, clientSecret?: string) =>
    invoke<null>('connector_sign_in', { url, clientId: clientId ?? null, clientSecret: clientSecret ?? null }),
  // A program's launch: the same command, arguments and variables for the check and the add.
  probeLocal: (command: string, args: string[], env: Record<string, string>, replace?: string) =>
    invoke<ProbeResult>('connector_probe_local', { command, args, env, replace: replace ?? null }),
  addLocal: (name: string, command: string, args: string[], env: Record<string, string>, replace?: string) =>
    invoke<ConnectorRecord>('connector_add_local', { name, command, args, env, replace: replace ?? null }),
  cancelLocal: () => invoke<null>('connector_cancel_local'),
  cancelConnect: () => invoke<null>('connector_cancel_connect'),
  connect: (id: string) => invoke<null>('connector_connect', { id }),
  connectToken: (token: string, host?: string) => invoke<ConnectorRecord>('connector_connect_token', { token, host: host ?? null }),
  disconnect: (c: ConnectionKey) => invoke<null>('connector_disconnect', keyOf(c)),
  rename: (c: ConnectionKey, name: string) => invoke<ConnectorRecord>('connector_rename', { ...keyOf(c), name }),
  allowRisky: (c: ConnectionKey, allow: boolean) => invoke<ConnectorRecord>('connector_allow_risky', { ...keyOf(c), allow }),
  setReadOnly: (c: ConnectionKey, readOnly: boolean) => invoke<ConnectorRecord>('connector_set_read_only', { ...keyOf(c), readOnly }),
  setToolsOff: (c: ConnectionKey, off: string[]) => invoke<ConnectorRecord>('connector_set_tools_off', { ...keyOf(c), off }),
  names: (c: ConnectionKey) => invoke<string[]>('connector_names', keyOf(c)),
  tools: (c: ConnectionKey, refresh: boolean) => invoke<McpTool[]>('connector_tools', { ...keyOf(c), refresh }),
  // `requestId` is the call's own: `callCancel` with it stops this call and no other.
  call: (requestId: string, c: ConnectionKey, name: string, args: unknown) =>
    invoke<ConnectorToolResult>('connector_call', { requestId, ...keyOf(c), name, arguments: args }),
  callCancel: (requestId: string) => invoke<null>('connector_call_cancel', { requestId }),
};
