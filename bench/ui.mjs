// The chat screen under load, beside the least WebKitGTK program showing the same text (ui_reference).
//  1. Streaming: a fake provider streams a 2,000-line Markdown answer (prose, code, formulas, a diagram)
//     at 100 pieces a second into the product's chat, through a custom connection. The page stamps each
//     piece on arrival and at the next paint (bench/ui_stamps.js, put into the page through the test
//     flavour's WebDriver session) and keeps every frame's time. The reference appends the same pieces
//     at the same pace to a <pre>, stamped by the same script. Reported: chunk-to-paint p50 and p99 of
//     both, their p50 ratio (target <= 2), and the longest frame gap of each while the answer streams
//     (target: the product's at most the reference's + 20 %). Each side streams once unmeasured before,
//     to fill the run's shader cache (ui.sh). Also reported: the time each page's main thread spent on
//     a processor for the stream (the product's from the send to the finished answer; the reference's
//     from its start, a one-line page, to its end).
//  2. Idle memory: a conversation of 500 messages opened in the product, then left alone; the PSS of
//     the program and every process under it, beside the reference showing the same 500 messages as
//     static HTML: the HTML and style rules the product's page drew, without a script (target <= 1.3x).
//     Each process's PSS and USS (its private pages) are listed beside the totals.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { By, Key, eventually, launch, providerFake, sourceDir, webProcessOf, workDir } from '../tests/window/e2e/harness.mjs';
import { conversation, openConversation, staticConversation } from './ui_conversation.mjs';
import { longAnswer, split } from './ui_answer.mjs';
import { mainThreadMs } from './ui_chat.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const reference = path.join(build, 'bench', 'bench_ui_reference');
const stampsScript = fs.readFileSync(path.join(sourceDir, 'bench/ui_stamps.js'), 'utf8');
const kIntervalMs = 10;
const kHost = 'models.bench.test';

// ---- stamps -------------------------------------------------------------------------------------------

function quantile(sorted, q) {
  if (sorted.length === 0) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
}

function summarise(name, { arrivals, painted, frames, mainThreadMs: busy }) {
  if (process.env.VELMORAN_UI_BENCH_STAMPS)
    fs.writeFileSync(`${process.env.VELMORAN_UI_BENCH_STAMPS}-${name}.json`, JSON.stringify({ arrivals, painted, frames }));
  const delays = arrivals.map((a, i) => (painted[i] ?? NaN) - a).filter((d) => Number.isFinite(d));
  delays.sort((a, b) => a - b);
  const first = arrivals[0];
  const last = arrivals[arrivals.length - 1];
  let gap = 0;
  for (let i = 1; i < frames.length; i++)
    if (frames[i] >= first && frames[i - 1] <= last + 100) gap = Math.max(gap, frames[i] - frames[i - 1]);
  const result = {
    name,
    pieces: arrivals.length,
    unpainted: arrivals.length - delays.length,
    p50: quantile(delays, 0.5),
    p99: quantile(delays, 0.99),
    longestFrameGap: gap,
    seconds: (last - first) / 1000,
    busy,
  };
  console.log(
    `${name}: ${result.pieces} pieces over ${result.seconds.toFixed(1)} s, chunk-to-paint p50 ` +
      `${result.p50.toFixed(1)} ms, p99 ${result.p99.toFixed(1)} ms, longest frame gap ${gap.toFixed(1)} ms` +
      `, page main thread ${busy.toFixed(0)} ms on a processor` +
      (result.unpainted ? `, ${result.unpainted} never painted` : ''),
  );
  return result;
}

// ---- memory -------------------------------------------------------------------------------------------

function descendants(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      parents.set(Number(entry), ppid);
    } catch {
      // gone meanwhile
    }
  }
  const all = [root];
  for (let i = 0; i < all.length; i++) for (const [pid, ppid] of parents) if (ppid === all[i]) all.push(pid);
  return all;
}

// PSS of the process tree, and each process's PSS and USS (its private pages, which no other process
// shares and which PSS's split of shared libraries does not move).
function pssKiB(root) {
  let total = 0;
  const names = [];
  for (const pid of descendants(root)) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(rollup)[1]);
      const kib = field('Pss');
      const uss = field('Private_Clean') + field('Private_Dirty');
      total += kib;
      names.push(`${fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim()} ${(kib / 1024).toFixed(1)} (USS ${(uss / 1024).toFixed(1)})`);
    } catch {
      // gone meanwhile
    }
  }
  return { total, names };
}

// Idle: a few seconds after the last change, the lowest of five readings a second apart. PSS splits
// the pages of shared libraries among every process that maps them, so both programs are read side by
// side, at the same moments.
async function settledPss(roots) {
  await new Promise((r) => setTimeout(r, 5000));
  const best = roots.map(() => null);
  for (let i = 0; i < 5; i++) {
    roots.forEach((root, k) => {
      const reading = pssKiB(root);
      if (!best[k] || reading.total < best[k].total) best[k] = reading;
    });
    await new Promise((r) => setTimeout(r, 1000));
  }
  return best;
}

// ---- the product -----------------------------------------------------------------------------------

// The connection is kept in the app's data folder, so the warm-up pass saves it for the measured one.
let connectionSaved = false;

async function saveCustomConnection(driver) {
  // The connection is set up through the page's bridge: this run measures the chat, not the form.
  if (connectionSaved) return;
  const saved = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VELMORAN__.invoke('cloud_connection_save', { connection: { kind: 'custom', name: 'Bench',
       settings: { baseUrl: arguments[0] } }, secret: null }).then(done, (e) => done({ refused: String(e) }));`,
    `https://${kHost}/v1`,
  );
  if (saved.refused) throw new Error(`the connection was refused: ${saved.refused}`);
  connectionSaved = true;
}

async function pick(driver) {
  const select = await eventually(async () => (await driver.findElements(By.css('.picker select')))[0], 'the picker');
  await select.click();
  await eventually(async () => {
    // The picker groups its models under their connection's name (older builds wrote "Bench: model").
    for (const o of await select.findElements(By.css('optgroup[label="Bench"] option, option')))
      if ((await o.getText()).startsWith('Bench:') || (await o.getText()) === 'bench-model') return o.click().then(() => true);
    return false;
  }, 'the bench model in the picker');
}

async function productStream(pieces) {
  const events = [
    ...pieces.map((p) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: p } }] })}\n\n`),
    'data: [DONE]\n\n',
  ];
  const fake = await providerFake(
    [
      { host: kHost, method: 'GET', target: '/v1/models', answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'bench-model', object: 'model' }] }) } },
      { host: kHost, method: 'POST', target: '/v1/chat/completions', answer: { pieces: events, interval_ms: kIntervalMs } },
    ],
    [kHost],
  );
  const run = await launch({ program, env: { VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca } });
  const driver = await run.connect();
  await saveCustomConnection(driver);
  await pick(driver);
  await driver.executeScript(
    `${stampsScript}
     const bridge = window.__VELMORAN__;
     const deliver = bridge.__deliver;
     bridge.__deliver = function () { window.__uiBench.arrived(); return deliver.apply(this, arguments); };`,
  );
  const page = webProcessOf(run.app.pid);
  if (!page) throw new Error('the web process was not found under the app');
  await driver.manage().setTimeouts({ script: pieces.length * kIntervalMs + 60000 });
  const box = (await driver.findElements(By.css('.composer textarea')))[0];
  const before = mainThreadMs(page);
  await box.sendKeys('Write the long answer.', Key.ENTER);
  // Waited for inside the page, without polling it: polls would run on the very thread measured.
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const finished = () => document.querySelector('li.message.assistant:not(.live)') !== null;
    if (finished()) return done();
    const watch = new MutationObserver(() => finished() && (watch.disconnect(), done()));
    watch.observe(document.body, { subtree: true, childList: true, attributes: true });`);
  const busy = mainThreadMs(page) - before;
  await new Promise((r) => setTimeout(r, 1000));
  const stamps = await driver.executeScript('return window.__uiBench.finish()');
  stamps.mainThreadMs = busy;
  // The view follows the conversation to the end of the answer once it is finished.
  stamps.shortOfEnd = await driver.executeScript(
    `const list = document.querySelector('ol.messages'); return list.scrollHeight - list.scrollTop - list.clientHeight;`,
  );
  await driver.close().catch(() => {});
  await run.exited;
  await run.stopDriver();
  fake.stop();
  return stamps;
}

async function referenceStream(pieces) {
  const dir = fs.mkdtempSync(path.join(workDir, 'reference-'));
  fs.writeFileSync(path.join(dir, 'stamps.js'), stampsScript);
  fs.writeFileSync(path.join(dir, 'pieces.jsonl'), pieces.map((p) => JSON.stringify(p)).join('\n') + '\n');
  const out = path.join(dir, 'stamps.json');
  const child = spawn(reference, ['stream', path.join(dir, 'stamps.js'), path.join(dir, 'pieces.jsonl'), String(kIntervalMs), out], {
    stdio: 'inherit',
  });
  // Its page's main thread, read until the program ends (it idles a second after the last piece), from
  // the start: loading its one-line page is all it does besides the stream.
  let busy = NaN;
  const reading = setInterval(() => {
    const page = webProcessOf(child.pid);
    try {
      if (page) busy = mainThreadMs(page);
    } catch {
      // ended meanwhile
    }
  }, 50);
  const [code] = await once(child, 'exit');
  clearInterval(reading);
  if (code !== 0) throw new Error(`the reference ended with ${code}`);
  return { ...JSON.parse(fs.readFileSync(out, 'utf8')), mainThreadMs: busy };
}

// ---- idle with a long conversation ----------------------------------------------------------------

async function productIdle(messages) {
  const { run: second, view } = await openConversation(program, messages);
  // What the page shows, as static HTML with its style rules, for the reference to show alike.
  const [html, css] = await staticConversation(view);
  const bare = await showStatic(html, css);
  // Measured with the WebDriver session still attached: ending it closes the window. Its share is one
  // inspector connection.
  const [product, reference] = await settledPss([second.app.pid, bare.pid]);
  bare.kill('SIGTERM');
  await once(bare, 'exit');
  await view.close().catch(() => {});
  await second.exited;
  await second.stopDriver();
  return { product, reference };
}

// The reference shows the very HTML the product's page drew (typeset formulas, highlighted code and
// all), with the same style rules, and no script.
async function showStatic(html, css) {
  const page = path.join(workDir, 'conversation.html');
  fs.writeFileSync(page, `<!doctype html><html><head><meta charset=utf-8><style>${css}</style></head><body>${html}</body></html>`);
  const child = spawn(reference, ['static', page], { stdio: ['ignore', 'pipe', 'inherit'] });
  await once(readline.createInterface({ input: child.stdout }), 'line');
  return child;
}

// ---- the run -------------------------------------------------------------------------------------------

const text = longAnswer();
const pieces = split(text, 100);
console.log(`answer: ${text.split('\n').length - 1} lines, ${text.length} characters in ${pieces.length} pieces, one every ${kIntervalMs} ms`);
// VELMORAN_UI_BENCH_STREAM_ONLY=1 or VELMORAN_UI_BENCH_IDLE_ONLY=1 runs one part alone;
// VELMORAN_UI_BENCH_STAMPS=PREFIX keeps every stamp in PREFIX-product.json and PREFIX-reference.json.
if (!process.env.VELMORAN_UI_BENCH_IDLE_ONLY) {
  // One unmeasured pass of each program first: it fills the run's shader cache (see ui.sh), which a
  // desktop's GPU driver has long filled, so that neither side's first frames of each kind of drawing
  // wait for the software renderer's shader compiler.
  await productStream(pieces);
  await referenceStream(pieces);
  const streamed = await productStream(pieces);
  const product = summarise('product', streamed);
  const ref = summarise('reference', await referenceStream(pieces));
  const ratio = product.p50 / ref.p50;
  console.log(`chunk-to-paint p50 ratio ${ratio.toFixed(2)} (target <= 2): ${ratio <= 2 ? 'met' : 'NOT met'}`);
  // The frame gap is held to the bare program's own in the same run: both draw on one loaded machine.
  const gapLimit = ref.longestFrameGap * 1.2;
  console.log(
    `longest frame gap ${product.longestFrameGap.toFixed(1)} ms beside the reference's ${ref.longestFrameGap.toFixed(1)} ms ` +
      `(target <= reference + 20 %, ${gapLimit.toFixed(1)} ms): ${product.longestFrameGap <= gapLimit ? 'met' : 'NOT met'}`,
  );
  // The work the page's main thread did for the stream, which a loaded machine's waits do not enter:
  // the figure that says what drawing the chat costs, where the delays above swing with the load.
  console.log(`page main thread for the stream: ${(product.busy / ref.busy).toFixed(2)}x the reference's`);
  console.log(`the finished answer's view ended ${streamed.shortOfEnd.toFixed(0)} px short of the end of the conversation`);
}
if (process.env.VELMORAN_UI_BENCH_STREAM_ONLY) process.exit(0);
const messages = conversation();
const { product: idle, reference: bare } = await productIdle(messages);
const memory = idle.total / bare.total;
console.log(`idle PSS with 500 messages, MiB: product ${(idle.total / 1024).toFixed(1)} (${idle.names.join(', ')}), ` +
  `reference ${(bare.total / 1024).toFixed(1)} (${bare.names.join(', ')})`);
console.log(`idle PSS ratio ${memory.toFixed(2)} (target <= 1.3): ${memory <= 1.3 ? 'met' : 'NOT met'}`);
process.exit(0);
