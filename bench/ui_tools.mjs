// The chat's tool rounds in the window: a turn whose model calls the test build's tool 20 times in a
// row (each call always allowed, so it runs at once) beside a turn whose model answers without calling
// any, both on the same fake provider in the same run. The page's main thread is watched by a message
// loop that posts to itself: every gap in it is time the thread spent on other work (the store, the
// loop, rendering). Reported: that time for each turn and the difference per round (target <= 5 ms).
// Run through bench/ui.sh BUILD_DIR ui_tools.mjs.
import path from 'node:path';
import { By, Key, eventually, launch, providerFake } from '../tests/window/e2e/harness.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const kHost = 'models.bench.test';
const kRounds = 20;
const kRepeats = 3;

const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
const text = (t) => [sse({ choices: [{ index: 0, delta: { content: t } }] }), sse({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }), 'data: [DONE]\n\n'];
const call = (i) => [
  sse({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: `call_${i}`, type: 'function', function: { name: 'test_tool', arguments: JSON.stringify({ text: `round ${i}` }) } }] } }] }),
  sse({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] }),
  'data: [DONE]\n\n',
];

// The requests in the order the turns make them: a plain turn, then one of kRounds rounds, repeated.
const answers = [];
for (let r = 0; r < kRepeats; r++) {
  answers.push({ pieces: text('A plain answer.') });
  for (let i = 0; i < kRounds; i++) answers.push({ pieces: call(i) });
  answers.push({ pieces: text('All rounds done.') });
}

const busyProbe = `
  const probe = { on: true, last: performance.now(), busy: 0 };
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    const now = performance.now();
    if (now - probe.last >= 1) probe.busy += now - probe.last;
    probe.last = now;
    if (probe.on) channel.port2.postMessage(0);
  };
  window.__busy = { start() { probe.busy = 0; probe.last = performance.now(); }, read() { return probe.busy; } };
  channel.port2.postMessage(0);`;

async function turn(driver, message) {
  await driver.findElement(By.xpath('//button[normalize-space(.)="New chat"]')).click();
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant'))).length === 0, 'a new chat');
  await driver.executeScript('window.__busy.start()');
  const box = (await driver.findElements(By.css('.composer textarea')))[0];
  await box.sendKeys(message, Key.ENTER);
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant:not(.live)'))).length > 0, 'the answer finished', 120000);
  return driver.executeScript('return window.__busy.read()');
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
  const saved = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     localStorage.setItem('vm.permissions', JSON.stringify({ test: { label: 'Always allow the test tool', at: 0 } }));
     window.__VELMORAN__.invoke('cloud_connection_save', { connection: { kind: 'custom', name: 'Bench',
       settings: { baseUrl: arguments[0] } }, secret: null }).then(done, (e) => done({ refused: String(e) }));`,
    `https://${kHost}/v1`,
  );
  if (saved && saved.refused) throw new Error(`the connection was refused: ${saved.refused}`);
  const select = await eventually(async () => (await driver.findElements(By.css('.picker select')))[0], 'the picker');
  await select.click();
  await eventually(async () => {
    for (const o of await select.findElements(By.css('optgroup[label="Bench"] option'))) return o.click().then(() => true);
    return false;
  }, 'the bench model in the picker');
  await driver.executeScript(busyProbe);
  const plain = [];
  const rounds = [];
  for (let r = 0; r < kRepeats; r++) {
    plain.push(await turn(driver, 'Answer plainly.'));
    rounds.push(await turn(driver, `Call the test tool, tool rounds ${kRounds}.`));
  }
  const best = (xs) => Math.min(...xs);
  const perRound = (best(rounds) - best(plain)) / kRounds;
  console.log(`turn without tools: main thread busy ${best(plain).toFixed(1)} ms (runs ${plain.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`turn of ${kRounds} tool rounds: main thread busy ${best(rounds).toFixed(1)} ms (runs ${rounds.map((x) => x.toFixed(1)).join(', ')})`);
  console.log(`added per round: ${perRound.toFixed(2)} ms (target <= 5 ms): ${perRound <= 5 ? 'met' : 'NOT met'}`);
} finally {
  // Closing the window ends the app.
  await driver.close().catch(() => {});
  await Promise.race([run.exited, new Promise((r) => setTimeout(r, 30000))]);
  await driver.quit().catch(() => {});
  await run.stopDriver();
  fake.stop();
}
process.exit(0);
