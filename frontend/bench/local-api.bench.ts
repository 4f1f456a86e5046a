// The local API as a program's OpenAI client meets it, beside the same client straight at the source:
// (a) a cloud connection's stream, answered by the page's handler through the core's cloud chat, beside
// the client straight at the provider; (b) a local model forwarded by the core, beside the client
// straight at the fake llama-server. Each piece carries the monotonic nanoseconds of its send
// (process.hrtime here for the provider, CLOCK_MONOTONIC in the fake), and the client stamps its
// arrival: the added latency per piece is the through figure minus the direct one. Then unpaced pieces
// per second as ratios of direct, and the added time to the first piece.
//
// Run by bench/local_api_frontend.sh; VELMORAN_BENCH_PIECES (2000) and VELMORAN_BENCH_PACE_MS (10).
import { mkdirSync, readFileSync, writeFileSync, chmodSync, copyFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { basename, join } from 'node:path';
import OpenAI from 'openai';
import { expect, it } from 'vitest';
import { accountState } from '../src/account/state';
import { settingsFor } from '../src/cloud/settings';
import { cloud } from '../src/core/commands';
import { useBridge } from '../src/core/ipc';
import { localApiStore } from '../src/localApi/settings';
import { modelManager } from '../src/models/manager';
import { coreFolders } from '../test/contract/folders';
import { BatchBridge } from '../test/contract/real-core';

const cli = process.env.VELMORAN_CLI as string;
const engine = process.env.VELMORAN_FAKE_ENGINE as string;
const engineLib = process.env.VELMORAN_FAKE_ENGINE_LIB as string;
const pieces = Number(process.env.VELMORAN_BENCH_PIECES ?? 2000);
const paceMs = Number(process.env.VELMORAN_BENCH_PACE_MS ?? 10);
const folders = coreFolders('velmoran-bench-local-api-');

const now = () => process.hrtime.bigint();
const chunk = (content: string) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content } }] })}\n\n`;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

// The provider: `pieces` stamped pieces, `paced` ms apart (0: as fast as it can write).
function provider(): Server {
  return createServer((req, res) => {
    let text = '';
    req.on('data', (c) => (text += c));
    req.on('end', async () => {
      if (req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        return res.end(JSON.stringify({ object: 'list', data: [{ id: 'paced' }, { id: 'unpaced' }] }));
      }
      const body = JSON.parse(text);
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      const paced = body.model === 'paced';
      for (let i = 0; i < pieces; i++) {
        if (paced && i > 0) await sleep(paceMs);
        res.write(chunk(now().toString()));
      }
      res.end('data: [DONE]\n\n');
    });
  });
}

// A model folder whose fake server streams `pieces` stamped pieces, paced or not, and records its key.
function writeModel(id: string, pause: number) {
  const folder = join(folders.data, 'models', id);
  mkdirSync(folder, { recursive: true });
  const piece = `data: {"choices":[{"index":0,"delta":{"content":"{mono_ns}"}}]}\\x0a\\x0a`;
  writeFileSync(
    join(folder, `${id}-7B-Q4_K_M.gguf`),
    `record=${join(folders.root, `${id}.record`)}\nstamp=1\npause_ms=${pause}\nrepeat=${pieces}\npiece=${piece}\nend\n`,
  );
  writeFileSync(join(folder, 'model.json'), JSON.stringify({ name: id, contextLength: 32768 }));
}

function installEngine() {
  const root = join(folders.data, 'runtime', 'b12110', 'cpu');
  mkdirSync(join(root, 'bin'), { recursive: true });
  copyFileSync(engine, join(root, 'bin', 'llama-server'));
  chmodSync(join(root, 'bin', 'llama-server'), 0o755);
  copyFileSync(engineLib, join(root, 'bin', basename(engineLib)));
  writeFileSync(join(root, 'ready-signed'), '');
}

interface Run {
  latencies: number[];
  firstMs: number;
  perSecond: number;
}

async function read(client: OpenAI, model: string): Promise<Run> {
  const start = now();
  const latencies: number[] = [];
  let first = 0n;
  const stream = await client.chat.completions.create({ model, messages: [{ role: 'user', content: 'Go' }], stream: true });
  for await (const c of stream) {
    const content = c.choices[0]?.delta?.content;
    if (!content) continue;
    const at = now();
    if (first === 0n) first = at;
    latencies.push(Number(at - BigInt(content)) / 1e6);
  }
  const end = now();
  expect(latencies.length).toBe(pieces);
  return { latencies, firstMs: Number(first - start) / 1e6, perSecond: pieces / (Number(end - first) / 1e9) };
}

const quantile = (xs: number[], q: number) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
const fixed = (n: number, d = 2) => n.toFixed(d);

function report(name: string, direct: Run, through: Run, directFast: Run, throughFast: Run) {
  const median = quantile(through.latencies, 0.5) - quantile(direct.latencies, 0.5);
  const p99 = quantile(through.latencies, 0.99) - quantile(direct.latencies, 0.99);
  console.log(
    `${name}: ${pieces} pieces ${paceMs} ms apart; latency per piece direct median ${fixed(quantile(direct.latencies, 0.5))} ms p99 ${fixed(quantile(direct.latencies, 0.99))} ms, ` +
      `through median ${fixed(quantile(through.latencies, 0.5))} ms p99 ${fixed(quantile(through.latencies, 0.99))} ms: added median ${fixed(median)} ms, p99 ${fixed(p99)} ms; ` +
      `unpaced ${Math.round(throughFast.perSecond)} pieces/s through, ${Math.round(directFast.perSecond)} direct (${fixed(throughFast.perSecond / directFast.perSecond)} of direct); ` +
      `first piece added ${fixed(through.firstMs - direct.firstMs, 1)} ms`,
  );
}

it('times the local API beside direct calls', async () => {
  installEngine();
  writeModel('paced', paceMs);
  writeModel('unpaced', 0);
  const fake = provider();
  await new Promise<void>((r) => fake.listen(0, '127.0.0.1', r));
  const fakeUrl = `http://127.0.0.1:${(fake.address() as AddressInfo).port}/v1`;
  const core = new BatchBridge(cli, folders.env());
  useBridge(core.bridge());
  try {
    const saved = await cloud.save({
      id: '',
      kind: 'custom',
      name: 'Bench',
      settings: settingsFor('custom', { baseUrl: fakeUrl, region: '', bedrockAuth: '', accessKeyId: '', projectId: '', models: 'paced\nunpaced' }),
    });
    const store = localApiStore();
    await store.load();
    for (let i = 0; i < 400 && !accountState().view().tokenRead; i++) await sleep(10);
    core.fire('account-signed-in', { user: { id: 'u', name: 'Bench', email: 'bench@example.test' }, plan: { id: 'free', name: 'Free', status: 'active' } });
    const probe = createServer();
    await new Promise<void>((r) => probe.listen(0, '127.0.0.1', r));
    const port = (probe.address() as AddressInfo).port;
    await new Promise((r) => probe.close(r));
    await store.update({ on: true, port });
    await store.settled();
    await store.showKey(false);
    const api = new OpenAI({ apiKey: store.view().key as string, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
    const direct = new OpenAI({ apiKey: 'none', baseURL: fakeUrl, maxRetries: 0 });

    // (a) a cloud connection.
    const conn = saved.connection.id;
    const a = [await read(direct, 'paced'), await read(api, `cloud/${conn}/paced`), await read(direct, 'unpaced'), await read(api, `cloud/${conn}/unpaced`)] as const;
    report('(a) cloud', ...a);

    // (b) a forwarded local model, loaded first, beside its own server.
    for (const id of ['paced', 'unpaced']) expect((await modelManager().start(id)).state.kind).toBe('ready');
    const server = (id: string) => {
      const s = modelManager().model(id)?.state;
      const key = /^key\t(.*)$/m.exec(readFileSync(join(folders.root, `${id}.record`), 'utf8'))?.[1] ?? '';
      return new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${s?.kind === 'ready' ? s.server.port : 0}/v1`, maxRetries: 0 });
    };
    const b = [await read(server('paced'), 'paced'), await read(api, 'local/paced'), await read(server('unpaced'), 'unpaced'), await read(api, 'local/unpaced')] as const;
    report('(b) forwarded', ...b);
    await store.update({ on: false });
  } finally {
    useBridge(null);
    await core.close();
    fake.close();
  }
}, 600_000);
