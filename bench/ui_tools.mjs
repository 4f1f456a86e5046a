// The chat's tool rounds in the window: a turn whose model calls the test build's tool 20 times in a
// row (each call always allowed, so it runs at once) beside a turn whose model answers without calling
// any, both on the same fake provider in the same run. Reported: the time the page's main thread spent
// on a processor during each turn (the store, the loop, rendering) and the difference per round
// (target <= 5 ms).
// Run through bench/ui.sh BUILD_DIR ui_tools.mjs.
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, eventually, launch, providerFake } from '../tests/window/e2e/harness.mjs';
import { chooseBenchModel, descendants, endRun, mainThreadMs } from './ui_chat.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const kHost = 'models.bench.test';
const kRounds = 20;
// Turns of each kind measured, after one of each that warms the page up.
const kRepeats = 5;

const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
const text = (t) => [sse({ choices: [{ index: 0, delta: { content: t } }] }), sse({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }), 'data: [DONE]\n\n'];
const call = (i) => [
  sse({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: `call_${i}`, type: 'function', function: { name: 'test_tool', arguments: JSON.stringify({ text: `round ${i}` }) } }] } }] }),
  sse({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] }),
  'data: [DONE]\n\n',
];

// The requests in the order the turns make them: a plain turn, then one of kRounds rounds, repeated.
const answers = [];
for (let r = 0; r <= kRepeats; r++) {
  answers.push({ pieces: text('A plain answer.') });
  for (let i = 0; i < kRounds; i++) answers.push({ pieces: call(i) });
  answers.push({ pieces: text('All rounds done.') });
}

// The page's main thread is the main thread of the web process under the app. Its time on a processor
// (from the kernel's schedstat, in nanoseconds) counts the work only, not the waits a busy machine adds.
function webProcess(appPid) {
  const found = descendants(appPid).find((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').startsWith('WebKitWebProces');
    } catch {
      return false;
    }
  });
  if (!found) throw new Error('the web process was not found under the app');
  return found;
}

async function turn(driver, page, message) {
  await driver.findElement(By.xpath('//button[normalize-space(.)="New chat"]')).click();
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant'))).length === 0, 'a new chat');
  const box = (await driver.findElements(By.css('.composer textarea')))[0];
  // The question is typed before the clock starts (WebDriver's typing draws a frame per key, more
  // than the turn itself costs), and its last frame has been drawn.
  await box.sendKeys(message);
  await driver.executeAsyncScript('const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 0)));');
  const before = mainThreadMs(page);
  await box.sendKeys(Key.ENTER);
  // Waited for inside the page, without polling it: polls would run on the very thread measured, and
  // more of them in the longer turn.
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const finished = () => document.querySelector('li.message.assistant:not(.live)') !== null;
    if (finished()) return done();
    const watch = new MutationObserver(() => finished() && (watch.disconnect(), done()));
    watch.observe(document.body, { subtree: true, childList: true, attributes: true });`);
  return mainThreadMs(page) - before;
}

const fake = await providerFake(
  [
    { host: kHost, method: 'GET', target: '/v1/models', answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'bench-model', object: 'model' }] }) } },
    { host: kHost, method: 'POST', target: '/v1/chat/completions', answers },
  ],
  [kHost],
);
const run = await launch({ program, env: { VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca } });
const driver = await run.connect();
try {
  await chooseBenchModel(driver, kHost,
    `localStorage.setItem('vm.permissions', JSON.stringify({ test: { label: 'Always allow the test tool', at: 0 } }));`);
  const page = webProcess(run.app.pid);
  await driver.manage().setTimeouts({ script: 120000 });
  // Both questions are as long as each other.
  const asked = `Call the test tool, tool rounds ${kRounds}.`;
  const plainly = 'Answer plainly.'.padEnd(asked.length, '.');
  const plain = [];
  const rounds = [];
  await turn(driver, page, plainly);
  await turn(driver, page, asked);
  for (let r = 0; r < kRepeats; r++) {
    plain.push(await turn(driver, page, plainly));
    rounds.push(await turn(driver, page, asked));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const runs = (xs) => xs.map((x) => x.toFixed(1)).join(', ');
  const perRound = (median(rounds) - median(plain)) / kRounds;
  console.log(`turn without tools: page main thread ${median(plain).toFixed(1)} ms on a processor, median (runs ${runs(plain)})`);
  console.log(`turn of ${kRounds} tool rounds: page main thread ${median(rounds).toFixed(1)} ms on a processor, median (runs ${runs(rounds)})`);
  console.log(`added per round: ${perRound.toFixed(2)} ms (target <= 5 ms): ${perRound <= 5 ? 'met' : 'NOT met'}`);
} finally {
  await endRun({ run, driver, fake });
}
process.exit(0);
