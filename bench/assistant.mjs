// An answer followed from outside: one 2,000-piece answer at about 100 pieces a second written into the
// chat on screen, once sent from the composer and once by an assistant "send" of a program that follows
// it through the local API (the app then also sends the answer's entry lines), in the same run on the
// same fake provider. Reported: the CPU seconds (utime + stime from /proc) of the app and its web process
// during each answer, their ratio with ÷ without (target <= 1.3), and the entry lines the program got per
// second with their mean size.
// Run through bench/ui.sh BUILD_DIR assistant.mjs (VELMORAN_BENCH_PAIRS=N for N pairs, medians reported).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, eventually, freePort, launch, listening, providerFake, signedInSite, webProcessOf } from '../tests/window/e2e/harness.mjs';
import { longAnswer } from './ui_answer.mjs';
import { chooseBenchModel, endRun } from './ui_chat.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const kHost = 'models.bench.test';
const kPieces = 2000;
const kIntervalMs = 10;
const kPairs = Math.max(1, Number(process.env.VELMORAN_BENCH_PAIRS ?? 1));

const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
// The chat benchmark's answer, in 2,000 pieces (or the first `count` of them).
const text = longAnswer();
const cut = Array.from({ length: kPieces }, (_, i) => text.slice(Math.floor((i * text.length) / kPieces), Math.floor(((i + 1) * text.length) / kPieces)));
function answer(count) {
  const out = cut.slice(0, count).map((content) => sse({ choices: [{ index: 0, delta: { content } }] }));
  out.push(sse({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }), 'data: [DONE]\n\n');
  return out;
}

const ticks = Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());
// utime + stime of the process and all its threads, in seconds.
function cpuSeconds(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return (Number(fields[11]) + Number(fields[12])) / ticks;
}

const answers = [{ pieces: answer(20), interval_ms: kIntervalMs }];
for (let i = 0; i < 2 * kPairs; i++) answers.push({ pieces: answer(cut.length), interval_ms: kIntervalMs });
console.log(`answer: ${text.split('\n').length - 1} lines, ${text.length} characters in ${cut.length} pieces, one every ${kIntervalMs} ms`);
const fake = await providerFake(
  [
    { host: kHost, method: 'GET', target: '/v1/models', answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'bench-model', object: 'model' }] }) } },
    { host: kHost, method: 'POST', target: '/v1/chat/completions', answers },
  ],
  [kHost],
);
const site = await signedInSite('dt_bench_assistant_0123456789');
const ca = path.join(path.dirname(fake.ca), 'both-ca.pem');
fs.writeFileSync(ca, fs.readFileSync(fake.ca, 'utf8') + fs.readFileSync(site.ca, 'utf8'));
const port = await freePort();
const run = await launch({ program, env: { VELMORAN_TEST_HOSTS: `${fake.hosts},${site.pin}`, VELMORAN_TEST_CA: ca } });
const driver = await run.connect();
try {
  // The local API on, as its settings page keeps it; read at the page's start.
  await driver.executeScript(`localStorage.setItem('vm.localApi', JSON.stringify({ on: true, port: ${port} }))`);
  await driver.navigate().refresh();
  await eventually(() => listening(port), 'the local API listening');
  await chooseBenchModel(driver, kHost);
  const key = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    window.__VELMORAN__.invoke('local_api_key', { regenerate: false }).then(done, (e) => done('refused: ' + e));`);
  const apiCall = async (body, onLine = () => {}) => {
    const res = await fetch(`http://127.0.0.1:${port}/api/v1/assistant`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const decoder = new TextDecoder();
    let held = '';
    for await (const chunk of res.body) {
      held += decoder.decode(chunk, { stream: true });
      const cut = held.lastIndexOf('\n');
      if (cut < 0) continue;
      for (const text of held.slice(0, cut).split('\n')) onLine(text);
      held = held.slice(cut + 1);
    }
  };
  const app = run.app.pid;
  const page = webProcessOf(app);
  const cpu = () => cpuSeconds(app) + cpuSeconds(page);
  await driver.manage().setTimeouts({ script: 300000 });
  const stored = async () => (await driver.findElements(By.css('li.message.assistant:not(.live)'))).length;
  // Waited for inside the page, without polling it from here.
  const answered = (count) =>
    driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
      const finished = () => document.querySelectorAll('li.message.assistant:not(.live)').length > arguments[0];
      if (finished()) return done();
      const watch = new MutationObserver(() => finished() && (watch.disconnect(), done()));
      watch.observe(document.body, { subtree: true, childList: true, attributes: true });`, count);
  const box = async () => (await driver.findElements(By.css('.composer textarea')))[0];

  // The chat on screen gets its first (short) answer, so it is saved and the program can name it.
  await (await box()).sendKeys('Start.', Key.ENTER);
  await answered(0);
  let chatId = null;
  await apiCall({ call: 'chats' }, (t) => (chatId = JSON.parse(t).chats[0].id));
  if (!chatId) throw new Error('the chat was not listed');

  const without = [];
  const withCalls = [];
  const lineRates = [];
  const lineSizes = [];
  for (let p = 0; p < kPairs; p++) {
    let before = await stored();
    let start = cpu();
    await (await box()).sendKeys('Count on.', Key.ENTER);
    await answered(before);
    without.push(cpu() - start);

    before = await stored();
    start = cpu();
    const entries = [];
    await apiCall({ call: 'send', chatId, text: 'Count on.' }, (t) => {
      if (t.startsWith('{"entry":')) entries.push({ at: performance.now(), bytes: Buffer.byteLength(t) + 1 });
    });
    await answered(before);
    withCalls.push(cpu() - start);
    const span = (entries.at(-1).at - entries[0].at) / 1000;
    lineRates.push((entries.length - 1) / span);
    lineSizes.push(entries.reduce((n, e) => n + e.bytes, 0) / entries.length);
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const ratio = median(withCalls) / median(without);
  const runs = (xs) => xs.map((x) => x.toFixed(2)).join(', ');
  console.log(`answer of ${cut.length} pieces at ${1000 / kIntervalMs}/s, sent from the composer: app + web process ${median(without).toFixed(2)} CPU s (runs ${runs(without)})`);
  console.log(`the same answer for an assistant "send" followed through the local API: ${median(withCalls).toFixed(2)} CPU s (runs ${runs(withCalls)})`);
  console.log(`with ÷ without: ${ratio.toFixed(2)}x (target <= 1.3x): ${ratio <= 1.3 ? 'met' : 'NOT met'}`);
  console.log(`entry lines: ${median(lineRates).toFixed(1)} per second, ${Math.round(median(lineSizes))} bytes per line on average`);
} finally {
  await endRun({ run, driver, fake });
  site.stop();
}
process.exit(0);
