// An OAuth-protected MCP server for the connector tests, on the MCP SDK's own authorization-server
// router and bearer middleware: plain http on 127.0.0.1 (which the SDK's issuer check accepts), an
// in-memory provider that approves every authorization at once, dynamic registration, PKCE checked by
// the SDK, refresh tokens, and no rate limits.
//
//   node oauth_mcp_peer.mjs LOG [--token-lifetime SECONDS]
//
// Prints "port N" once it listens. The MCP endpoint is /mcp (stateless streamable HTTP, one tool
// "whoami"); a request without a valid token gets 401 naming resource_metadata. Each registration,
// authorization, token grant and MCP message is appended to LOG as one JSON line.
import { randomUUID } from 'node:crypto';
import { appendFileSync } from 'node:fs';
import http from 'node:http';
import express from 'express';
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { InvalidGrantError, InvalidTokenError } from '@modelcontextprotocol/sdk/server/auth/errors.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';

const args = process.argv.slice(2);
const logPath = args[0];
const option = (name, fallback) => (args.includes(name) ? args[args.indexOf(name) + 1] : fallback);
const tokenLifetime = Number(option('--token-lifetime', '3600'));

const log = (entry) => appendFileSync(logPath, JSON.stringify(entry) + '\n');

class Clients {
  constructor() {
    this.clients = new Map();
  }
  async getClient(id) {
    return this.clients.get(id);
  }
  async registerClient(client) {
    const full = { ...client, client_id: randomUUID(), client_id_issued_at: Math.floor(Date.now() / 1000) };
    this.clients.set(full.client_id, full);
    log({ event: 'register', redirect_uris: full.redirect_uris, token_endpoint_auth_method: full.token_endpoint_auth_method });
    return full;
  }
}

class Provider {
  constructor(issuer) {
    this.issuer = issuer;
    this.clientsStore = new Clients();
    this.codes = new Map();
    this.access = new Map();
    this.refresh = new Map();
  }
  async authorize(client, params, res) {
    const code = randomUUID();
    this.codes.set(code, { client: client.client_id, params });
    log({ event: 'authorize', resource: params.resource?.href ?? null, scopes: params.scopes ?? [] });
    const target = new URL(params.redirectUri);
    target.searchParams.set('code', code);
    if (params.state !== undefined) target.searchParams.set('state', params.state);
    target.searchParams.set('iss', this.issuer);
    res.redirect(302, target.href);
  }
  async challengeForAuthorizationCode(client, code) {
    const entry = this.codes.get(code);
    if (!entry || entry.client !== client.client_id) throw new InvalidGrantError('unknown code');
    return entry.params.codeChallenge;
  }
  issue(clientId, resource) {
    const token = randomUUID();
    const refresh = randomUUID();
    this.access.set(token, { clientId, expiresAt: Math.floor(Date.now() / 1000) + tokenLifetime, resource });
    this.refresh.set(refresh, { clientId, resource });
    return { access_token: token, token_type: 'bearer', expires_in: tokenLifetime, refresh_token: refresh };
  }
  async exchangeAuthorizationCode(client, code, _verifier, redirectUri, resource) {
    const entry = this.codes.get(code);
    if (!entry || entry.client !== client.client_id) throw new InvalidGrantError('unknown code');
    if (redirectUri !== entry.params.redirectUri) throw new InvalidGrantError('another redirect_uri');
    this.codes.delete(code);
    log({ event: 'token', grant: 'authorization_code', client_id: client.client_id, resource: resource?.href ?? null });
    return this.issue(client.client_id, resource?.href);
  }
  async exchangeRefreshToken(client, refreshToken, _scopes, resource) {
    const entry = this.refresh.get(refreshToken);
    if (!entry || entry.clientId !== client.client_id) throw new InvalidGrantError('unknown refresh token');
    this.refresh.delete(refreshToken);
    log({ event: 'token', grant: 'refresh_token', client_id: client.client_id, resource: resource?.href ?? null });
    return this.issue(client.client_id, resource?.href);
  }
  async verifyAccessToken(token) {
    const entry = this.access.get(token);
    if (!entry) throw new InvalidTokenError('unknown token');
    return { token, clientId: entry.clientId, scopes: [], expiresAt: entry.expiresAt };
  }
}

function mcpServer() {
  const server = new McpServer({ name: 'oauth-peer', version: '1.0.0' });
  server.registerTool('whoami', { description: 'Says who called.' }, async (extra) => ({
    content: [{ type: 'text', text: 'client ' + (extra?.authInfo?.clientId ?? 'unknown') }],
  }));
  return server;
}

const listener = http.createServer();
listener.listen(0, '127.0.0.1', () => {
  const port = listener.address().port;
  const origin = `http://127.0.0.1:${port}`;
  const issuer = new URL(origin);
  const resource = new URL(`${origin}/mcp`);
  const provider = new Provider(issuer.href);
  const app = express();
  const noLimit = { rateLimit: false };
  app.use(
    mcpAuthRouter({
      provider,
      issuerUrl: issuer,
      resourceServerUrl: resource,
      scopesSupported: ['mcp'],
      authorizationOptions: noLimit,
      clientRegistrationOptions: noLimit,
      revocationOptions: noLimit,
      tokenOptions: noLimit,
    }),
  );
  const bearer = requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(resource) });
  app.post('/mcp', (req, res, next) => {
    log({ event: 'mcp', authorized: Boolean(req.headers.authorization) });
    next();
  }, bearer, express.json(), async (req, res) => {
    log({ event: 'mcp', method: req.body?.method ?? null });
    const server = mcpServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  listener.on('request', app);
  process.stdout.write(`port ${port}\n`);
});
