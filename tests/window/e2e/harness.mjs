// The window tests' harness: the real program in its test flavour, driven through WebKitWebDriver over
// WebKit's inspector server, beside the fakes it talks to. The caller's shell (e2e.sh) has put us on a
// virtual display inside a private session bus with an unlocked keyring and fresh XDG folders.
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';

const here = path.dirname(new URL(import.meta.url).pathname);
export const sourceDir = path.resolve(here, '../../..');
// The exact selenium-webdriver of the frontend's lock, installed with the frontend's packages.
const require = createRequire(path.join(sourceDir, 'frontend/package.json'));
export const webdriver = require('selenium-webdriver');
export const { By, until, Key } = webdriver;

export const identifier = 'com.velmoran.app.test';
export const dataHome = process.env.XDG_DATA_HOME;
export const dataDir = path.join(dataHome, identifier);
// Every XDG folder the app is given, whole: WebKit or a library may write beside the app's own folders.
export const xdgRoots = ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME'].map((name) => {
  if (!process.env[name]) throw new Error(`${name} is not set (e2e.sh runs the flows with fresh XDG folders)`);
  return process.env[name];
});
// Our own files (the fakes' settings and certificates) stay outside the folders the app may write.
export const workDir = fs.mkdtempSync(path.join(path.dirname(dataHome), 'e2e-'));

const children = new Set();
let launches = 0;
process.on('exit', () => {
  for (const child of children) child.kill('SIGKILL');
});

export async function freePort() {
  const server = net.createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

function track(child, name) {
  children.add(child);
  child.once('exit', () => children.delete(child));
  child.on('error', (e) => console.error(`${name}: ${e.message}`));
  return child;
}

// Waits until `probe` gives a truthy value, polling; fails with `what` after `ms`. The limit only ends a
// wait that will never succeed: it is far above what any step takes on a loaded machine.
export async function eventually(probe, what, ms = 60000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    // A probe that never answers (a driver call into a window that stopped answering) ends the wait at
    // its limit too, so the failure names what was awaited.
    let timer;
    const stuck = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error('the probe did not answer')), Math.max(end - Date.now(), 1000));
    });
    try {
      const value = await Promise.race([probe(), stuck]);
      if (value) return value;
    } catch (e) {
      last = e;
    } finally {
      clearTimeout(timer);
    }
    if (Date.now() > end) throw new Error(`${what} within ${ms / 1000}s${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A CA and one certificate for every host name the fake answers for, made with openssl.
export function certificates(hosts) {
  const dir = fs.mkdtempSync(path.join(workDir, 'tls-'));
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  run('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
    '-subj', '/CN=Velmoran window test CA');
  run('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'key.pem', '-out', 'leaf.csr', '-subj', `/CN=${hosts[0]}`);
  fs.writeFileSync(path.join(dir, 'ext.cnf'), `subjectAltName=${hosts.map((h) => `DNS:${h}`).join(',')}\n`);
  run('x509', '-req', '-in', 'leaf.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'cert.pem',
    '-days', '2', '-extfile', 'ext.cnf');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'cert.pem'), key: path.join(dir, 'key.pem') };
}

// tests/peers/provider_fake.py with `routes` on a free port, over TLS for `hosts`.
export async function providerFake(routes, hosts) {
  const tls = certificates(hosts);
  const dir = fs.mkdtempSync(path.join(workDir, 'fake-'));
  const config = path.join(dir, 'routes.json');
  const log = path.join(dir, 'requests.jsonl');
  fs.writeFileSync(config, JSON.stringify({ routes }));
  const child = track(
    spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/peers/provider_fake.py'), '--config', config,
      '--tls-cert', tls.cert, '--tls-key', tls.key, '--requests-log', log], { stdio: ['pipe', 'pipe', 'inherit'] }),
    'provider fake',
  );
  const first = await once(readline.createInterface({ input: child.stdout }), 'line');
  const port = Number(/^PORT (\d+)$/.exec(first[0])?.[1]);
  if (!port) throw new Error(`the provider fake said ${first[0]}`);
  return {
    port,
    ca: tls.ca,
    hosts: hosts.map((h) => `${h}=127.0.0.1:${port}`).join(','),
    requests: () =>
      fs.existsSync(log)
        ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l))
        : [],
    stop: () => child.kill('SIGTERM'),
  };
}

// tests/peers/engine_mirror.py serving `root` as the model site lays its files out, over TLS for `hosts`,
// at about `trickle` bytes a second when given.
export async function modelMirror(root, hosts, trickle) {
  const tls = certificates(hosts);
  const log = path.join(fs.mkdtempSync(path.join(workDir, 'mirror-')), 'requests.jsonl');
  const args = [path.join(sourceDir, 'tests/peers/engine_mirror.py'), '--root', root, '--tls-cert', tls.cert,
    '--tls-key', tls.key, '--requests-log', log, ...(trickle ? ['--trickle', String(trickle)] : [])];
  const child = track(spawn('/usr/bin/python3', args, { stdio: ['pipe', 'pipe', 'inherit'] }), 'model mirror');
  const first = await once(readline.createInterface({ input: child.stdout }), 'line');
  const port = Number(/^PORT (\d+)$/.exec(first[0])?.[1]);
  if (!port) throw new Error(`the model mirror said ${first[0]}`);
  return {
    ca: tls.ca,
    hosts: hosts.map((h) => `${h}=127.0.0.1:${port}`).join(','),
    requests: () =>
      fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : [],
    stop: () => child.kill('SIGTERM'),
  };
}

// WebKitWebDriver on a free port. The port is free when it is picked, but another process may take it
// before the driver binds it (the driver then exits at once): such a start is tried again on a new port.
async function startDriver(inspector, attempts = 5) {
  for (let attempt = 1; ; attempt++) {
    const driverPort = await freePort();
    const driverProcess = track(
      spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${inspector}`], {
        stdio: ['ignore', 'ignore', 'inherit'],
      }),
      'WebKitWebDriver',
    );
    let gone = false;
    driverProcess.once('exit', () => (gone = true));
    const server = `http://127.0.0.1:${driverPort}`;
    const answered = await eventually(async () => gone || (await fetch(`${server}/status`)).ok,
      'WebKitWebDriver answering');
    if (answered && !gone) return { driverProcess, server };
    if (attempt === attempts) throw new Error(`WebKitWebDriver exited at start ${attempts} times`);
  }
}

// The program with its inspector server on a free port, started with `args`, and a WebDriver session
// on its window. The test owns the process: the driver only connects to it.
//
// The inspector's port is free when it is picked, but a program of a flow running beside this one may
// take it first. The program then runs without an inspector ("Failed to start remote inspector server"
// in its log) while the other one answers on the port, and a session asked for there would be made on
// the other flow's window. So a session is asked for only once the listener on the port is this
// program's own; a program that lost its port is ended and started again on a new one.
export async function launch({ program, flavour = 'test', args = ['--automation'], env = {} }) {
  const session = {
    app: null,
    exited: null,
    server: null,
    inspector: 0,
    logFile: null,
    driverProcess: null,
    log() {
      return fs.readFileSync(this.logFile, 'utf8');
    },
    driver: null,
    async start() {
      this.inspector = await freePort();
      this.logFile = path.join(workDir, `app-${++launches}.log`);
      const output = fs.openSync(this.logFile, 'a');
      this.app = track(
        spawn(program, args, {
          env: { ...process.env, ...env, VELMORAN_FLAVOUR: flavour, WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${this.inspector}` },
          stdio: ['ignore', output, output],
        }),
        'app',
      );
      fs.closeSync(output);
      const app = this.app;
      this.exited = new Promise((resolve) => app.once('exit', (code, signal) => resolve({ code, signal })));
      const { driverProcess, server } = await startDriver(this.inspector);
      this.driverProcess = driverProcess;
      this.server = server;
    },
    async connect() {
      // The inspector server opens once the window's web context exists. A session asked for before that
      // can hang in the driver instead of failing (seen on a loaded machine under the sanitizers), so the
      // port is awaited first; a session that still fails is asked for again.
      for (let attempt = 1; ; attempt++) {
        const state = await eventually(() => {
          if (this.log().includes('Failed to start remote inspector server')) return 'taken';
          return listenerOf(this.app.pid, this.inspector) ? 'ours' : null;
        }, "the window's inspector server listening");
        if (state === 'ours') break;
        if (attempt === 3) throw new Error(`the window's inspector server lost its port ${attempt} times`);
        console.error(`e2e: port ${this.inspector} was taken before the app's inspector could listen; starting again`);
        this.app.kill('SIGKILL');
        await this.exited;
        await this.stopDriver();
        await this.start();
      }
      this.driver = await eventually(
        () => new webdriver.Builder().usingServer(this.server).withCapabilities({ browserName: 'Velmoran' }).build(),
        'a WebDriver session on the window',
      );
      return this.driver;
    },
    async stopDriver() {
      this.driverProcess.kill('SIGTERM');
      await once(this.driverProcess, 'exit').catch(() => {});
    },
  };
  await session.start();
  return session;
}

// Whether process `pid` holds the socket that listens on 127.0.0.1:`port` (read from /proc: the
// listener's inode in the namespace's table, then among the process's descriptors).
export function listenerOf(pid, port) {
  const want = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  let inode = null;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const fields = line.trim().split(/\s+/);
    // local address, remote address, state (0A: listening), …, inode
    if (fields[1] === want && fields[3] === '0A') inode = fields[9];
  }
  if (!inode) return false;
  let fds;
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      return fs.readlinkSync(`/proc/${pid}/fd/${fd}`) === `socket:[${inode}]`;
    } catch {
      return false;
    }
  });
}

// Whether something listens on 127.0.0.1:`port`.
export function listening(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Files under `root` whose bytes hold `needle`, as UTF-8 or as UTF-16LE: WebKit's local storage is an
// SQLite file that keeps its values in UTF-16, where a UTF-8 search would never see them. A file that
// goes while we walk (a service of the session bus still tidying up) is passed over.
export function filesHolding(root, needle) {
  const found = [];
  const forms = [Buffer.from(needle, 'utf8'), Buffer.from(needle, 'utf16le')];
  const walk = (dir) => {
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch (e) {
      if (e.code === 'ENOENT') return;
      throw e;
    }
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        walk(full);
        continue;
      }
      if (!entry.isFile()) continue;
      let bytes;
      try {
        bytes = fs.readFileSync(full);
      } catch (e) {
        if (e.code === 'ENOENT') continue;
        throw e;
      }
      if (forms.some((form) => bytes.includes(form))) found.push(full);
    }
  };
  walk(root);
  return found;
}

// The WebKit web process the app started (a process under it), by id.
export function webProcessOf(pid) {
  const parents = new Map();
  const names = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const m = /^\d+ \((.*)\) \S+ (\d+)/.exec(fs.readFileSync(`/proc/${entry}/stat`, 'utf8'));
      if (m) {
        names.set(Number(entry), m[1]);
        parents.set(Number(entry), Number(m[2]));
      }
    } catch {
      // gone meanwhile
    }
  }
  for (const [child, name] of names) {
    if (!name.startsWith('WebKitWebProces')) continue;
    for (let p = parents.get(child); p && p > 1; p = parents.get(p)) if (p === pid) return child;
  }
  return null;
}

// tests/peers/account_site.py over TLS for the account website's host, with its control routes.
export async function accountSite() {
  const host = 'velmoran.app';
  const tls = certificates([host]);
  const child = spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/peers/account_site.py'), '--tls-cert', tls.cert,
    '--tls-key', tls.key], { stdio: ['pipe', 'pipe', 'inherit'] });
  const first = await once(readline.createInterface({ input: child.stdout }), 'line');
  const [, port, controlPort] = /^PORT (\d+) (\d+)$/.exec(first[0]) ?? [];
  if (!port) throw new Error(`the account site said ${first[0]}`);
  const control = async (method, route, body) => {
    const r = await fetch(`http://127.0.0.1:${controlPort}${route}`, { method, body: body && JSON.stringify(body) });
    if (!r.ok) throw new Error(`the account site refused ${route}: ${await r.text()}`);
    return r.json().catch(() => null);
  };
  return {
    ca: tls.ca,
    pin: `${host}=127.0.0.1:${port}`,
    control,
    requests: async (route) => (await control('GET', '/requests')).filter((r) => r.target.split('?')[0] === route),
    stop: () => child.kill('SIGTERM'),
  };
}

// Signed in by a device token in the test keyring that the account site knows (a new account site).
export async function signedInSite(token) {
  const site = await accountSite();
  await site.control('POST', '/tokens', { add: token });
  execFileSync('secret-tool', ['store', '--label=Velmoran device token', 'service', identifier, 'account', 'account:device_token'],
    { input: token });
  return site;
}

// The reference MCP server of tests/peers/mcp_servers (scripts/install-test-peers installs it).
export const everythingScript = path.join(sourceDir,
  'tests/peers/mcp_servers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');

// server-everything over streamable HTTP on 127.0.0.1, once it says it listens. It exits when its port
// was taken meanwhile: another port then.
export async function everythingOverHttp() {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const child = track(spawn('node', [everythingScript, 'streamableHttp'], { env: { ...process.env, PORT: String(port) },
      stdio: ['ignore', 'ignore', 'pipe'] }), 'server-everything');
    let said = '';
    const up = await new Promise((resolve) => {
      child.stderr.on('data', (chunk) => {
        said += chunk;
        if (said.includes('listening on port')) resolve(true);
      });
      child.once('exit', () => resolve(false));
    });
    if (up) return { url: `http://127.0.0.1:${port}/mcp`, stop: () => child.kill('SIGTERM') };
    if (attempt === 5) throw new Error(`server-everything did not start: ${said}`);
  }
}

// The first line of a peer that says "port N" once it listens, and the lines of its JSON log.
async function peerPort(child, name) {
  const first = await once(readline.createInterface({ input: child.stdout }), 'line');
  const port = Number(/^port (\d+)$/.exec(first[0])?.[1]);
  if (!port) throw new Error(`${name} said ${first[0]}`);
  return port;
}
const jsonLines = (file) => (fs.existsSync(file) ? fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l)) : []);

// tests/peers/http_peer.py serving `script` on `bind` (127.0.0.1 when not said) and `port` (any when not
// said): its port and the requests it logged. It ends when the flow's process does.
export async function httpPeer(script, { bind, port } = {}) {
  const dir = fs.mkdtempSync(path.join(workDir, 'http-peer-'));
  fs.writeFileSync(path.join(dir, 'script.json'), JSON.stringify(script));
  const log = path.join(dir, 'requests.jsonl');
  const args = ['--script', path.join(dir, 'script.json'), '--requests-log', log, '--exit-with-stdin'];
  if (bind) args.push('--bind', bind);
  if (port) args.push('--port', String(port));
  const child = track(spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/peers/http_peer.py'), ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] }), 'the HTTP peer');
  const first = await once(readline.createInterface({ input: child.stdout }), 'line');
  const given = Number(/^PORT (\d+)$/.exec(first[0])?.[1]);
  if (!given) throw new Error(`the HTTP peer said ${first[0]}`);
  return { port: given, requests: () => jsonLines(log), stop: () => child.kill('SIGTERM') };
}

// tests/peers/mcp_http_peer.py with `args`: its port and its log's lines. Its standard input stays
// open, as the peer ends when it closes.
export async function mcpHttpPeer(args = []) {
  const log = path.join(fs.mkdtempSync(path.join(workDir, 'mcp-http-')), 'requests.jsonl');
  const child = track(spawn('/usr/bin/python3', [path.join(sourceDir, 'tests/peers/mcp_http_peer.py'), log, ...args],
    { stdio: ['pipe', 'pipe', 'inherit'] }), 'the MCP peer');
  const port = await peerPort(child, 'the MCP peer');
  return { port, lines: () => jsonLines(log), stop: () => child.kill('SIGTERM') };
}

// tests/peers/mcp_servers' OAuth-protected SDK server: its address and the events of its log.
export async function sdkPeer() {
  const log = path.join(fs.mkdtempSync(path.join(workDir, 'sdk-')), 'log.jsonl');
  const child = track(spawn('node', [path.join(sourceDir, 'tests/peers/mcp_servers/oauth_mcp_peer.mjs'), log],
    { stdio: ['pipe', 'pipe', 'inherit'] }), 'the SDK peer');
  const port = await peerPort(child, 'the SDK peer');
  return {
    url: `http://127.0.0.1:${port}/mcp`,
    events: () => jsonLines(log).map((l) => l.event).filter(Boolean),
    stop: () => child.kill('SIGTERM'),
  };
}
