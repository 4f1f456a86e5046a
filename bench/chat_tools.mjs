// A connector's tool in the chat's rounds, in the window: a turn whose model calls server-everything's
// echo over streamable HTTP 20 times in a row (a read-only tool, so each call runs at once) and then
// answers, beside a Node script in the same run that sends the very same model requests (the bytes the
// window's turn sent, replayed over HTTPS with a kept-alive connection) and makes the same echo calls
// through the MCP SDK's client on a session of its own. Both talk to the same provider fake and the
// same server, taking turns. Reported: the wall time of each (median of the measured turns), their
// ratio (target <= 1.3), the time the window adds per round and the CPU the window's processes spend
// on a turn.
// Run through bench/ui.sh BUILD_DIR chat_tools.mjs (after scripts/install-test-peers).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { By, Key, eventually, everythingOverHttp, everythingScript, launch, providerFake, sourceDir } from '../tests/window/e2e/harness.mjs';
import { chooseBenchModel, descendants, endRun } from './ui_chat.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const kHost = 'models.bench.test';
const kRounds = 20;
// Turns of each side measured, after one of each that warms both up.
const kRepeats = 5;
const peers = path.join(sourceDir, 'tests/peers/mcp_servers');
if (!fs.existsSync(everythingScript)) throw new Error('server-everything is not installed (scripts/install-test-peers)');
const load = createRequire(path.join(peers, 'package.json'));
const { Client } = load('@modelcontextprotocol/sdk/client/index.js');
const { StreamableHTTPClientTransport } = load('@modelcontextprotocol/sdk/client/streamableHttp.js');

const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
const text = (t) => [sse({ choices: [{ index: 0, delta: { content: t } }] }), sse({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }), 'data: [DONE]\n\n'];
const echoArguments = (i) => ({ message: `round ${i}` });
const call = (i) => [
  sse({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: `call_${i}`, type: 'function', function: { name: 'everything__echo', arguments: JSON.stringify(echoArguments(i)) } }] } }] }),
  sse({ choices: [{ index: 0, delta: {}, finish_reason: 'tool_calls' }] }),
  'data: [DONE]\n\n',
];
// One turn's answers: the calls, then the answer. The window's turn and the script's replay each take
// one such run of answers, in the order they go.
const turnAnswers = [...Array.from({ length: kRounds }, (_, i) => ({ pieces: call(i) })), { pieces: text('All rounds done.') }];
const answers = Array.from({ length: 2 * (kRepeats + 1) }, () => turnAnswers).flat();

// Adds the server in Settings → Connectors as a user does, then goes back to the chat.
async function addServer(driver, url) {
  const settings = By.xpath('//nav[@aria-label="Pages"]//button[normalize-space(.)="Settings"]');
  await driver.findElement(settings).click();
  const section = await eventually(async () => (await driver.findElements(By.css('section[aria-labelledby="settings-connectors"]')))[0], 'the Connectors section');
  await section.findElement(By.xpath('.//button[normalize-space(.)="Add a server"]')).click();
  const dialog = await eventually(async () => (await driver.findElements(By.css('[aria-label="Add a server"]')))[0], 'the server dialog');
  await dialog.findElement(By.xpath('.//label[contains(., "Name")]//input')).sendKeys('Everything');
  await dialog.findElement(By.xpath('.//label[contains(., "Address")]//input')).sendKeys(url);
  await dialog.findElement(By.xpath('.//button[normalize-space(.)="Check"]')).click();
  const add = await eventually(async () => (await dialog.findElements(By.xpath('.//button[normalize-space(.)="Add"]')))[0], 'the checked tools');
  await add.click();
  await eventually(async () => (await section.findElements(By.css('button.connector-row'))).length === 1, 'the server in the list');
  await driver.findElement(settings).click();
}

// One turn in the window, from the Enter key to its finished answer; the wait runs in the page. The
// question is typed before the clock starts: WebDriver types it a key at a time, each a round trip.
async function windowTurn(driver, message) {
  await driver.findElement(By.xpath('//button[normalize-space(.)="New chat"]')).click();
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant'))).length === 0, 'a new chat');
  const box = (await driver.findElements(By.css('.composer textarea')))[0];
  await box.sendKeys(message);
  const start = process.hrtime.bigint();
  await box.sendKeys(Key.ENTER);
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const finished = () => document.querySelector('li.message.assistant:not(.live)') !== null;
    if (finished()) return done();
    const watch = new MutationObserver(() => finished() && (watch.disconnect(), done()));
    watch.observe(document.body, { subtree: true, childList: true, attributes: true });`);
  return Number(process.hrtime.bigint() - start) / 1e6;
}

// CPU time, in ms, of the window's program and every process under it (its web processes), read from
// /proc: what drawing a turn costs beside its wall time. utime and stime count clock ticks of 10 ms
// (USER_HZ is 100 on Linux); a process that ended meanwhile is no longer counted.
function windowCpu(appPid) {
  let ticks = 0;
  for (const pid of [appPid, ...descendants(appPid)]) {
    try {
      const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
      ticks += Number(fields[11]) + Number(fields[12]);
    } catch {
      // gone meanwhile
    }
  }
  return ticks * 10;
}

// The script's side: one POST to the fake, its streamed answer read to the end.
function post(agent, fake, body) {
  return new Promise((resolve, reject) => {
    const request = https.request({ agent, host: '127.0.0.1', port: fake.port, servername: kHost, method: 'POST', path: '/v1/chat/completions',
      headers: { Host: kHost, 'Content-Type': 'application/json', 'Content-Length': body.length } }, (answer) => {
      let size = 0;
      answer.on('data', (chunk) => (size += chunk.length));
      answer.on('end', () => (answer.statusCode === 200 ? resolve(size) : reject(new Error(`the fake answered ${answer.statusCode}`))));
      answer.on('error', reject);
    });
    request.on('error', reject);
    request.end(body);
  });
}

// The window's last turn replayed: the same request bodies in order, an echo call after each but the last.
async function scriptTurn(agent, fake, client, bodies) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < bodies.length; i++) {
    await post(agent, fake, bodies[i]);
    if (i === bodies.length - 1) break;
    const result = await client.callTool({ name: 'echo', arguments: echoArguments(i) });
    if (result.isError || result.content[0].text !== `Echo: round ${i}`) throw new Error('unexpected echo');
  }
  return Number(process.hrtime.bigint() - start) / 1e6;
}

const fake = await providerFake(
  [
    { host: kHost, method: 'GET', target: '/v1/models', answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'bench-model', object: 'model' }] }) } },
    { host: kHost, method: 'POST', target: '/v1/chat/completions', answers },
  ],
  [kHost],
);
const server = await everythingOverHttp();
const run = await launch({ program, env: { VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca } });
const driver = await run.connect();
const agent = new https.Agent({ keepAlive: true, ca: fs.readFileSync(fake.ca) });
const client = new Client({ name: 'velmoran-bench', version: '0.3.0' });
try {
  await chooseBenchModel(driver, kHost);
  await addServer(driver, server.url);
  await client.connect(new StreamableHTTPClientTransport(new URL(server.url)));
  await driver.manage().setTimeouts({ script: 120000 });
  // The test build's tool reads "tool rounds N" from the question: the turn may take that many rounds.
  const message = `Echo through the server, tool rounds ${kRounds}.`;
  const chats = () => fake.requests().filter((r) => r.target === '/v1/chat/completions');
  const inWindow = [];
  const inScript = [];
  let cpu = 0;
  for (let r = 0; r <= kRepeats; r++) {
    const before = windowCpu(run.app.pid);
    const took = await windowTurn(driver, message);
    if (r > 0) cpu += windowCpu(run.app.pid) - before;
    const sent = chats().slice(-(kRounds + 1));
    if (sent.length !== kRounds + 1 || !JSON.parse(Buffer.from(sent[1].body_b64, 'base64')).messages.some((m) => m.role === 'tool'))
      throw new Error('the window turn did not make its rounds');
    const replayed = await scriptTurn(agent, fake, client, sent.map((s) => Buffer.from(s.body_b64, 'base64')));
    if (r === 0) continue;
    inWindow.push(took);
    inScript.push(replayed);
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const runs = (xs) => xs.map((x) => x.toFixed(0)).join(', ');
  const ratio = median(inWindow) / median(inScript);
  console.log(`window, ${kRounds} rounds of model -> echo -> model: ${median(inWindow).toFixed(0)} ms, median (runs ${runs(inWindow)})`);
  console.log(`node script, the same requests and calls: ${median(inScript).toFixed(0)} ms, median (runs ${runs(inScript)})`);
  console.log(`the window's processes used ${(cpu / kRepeats).toFixed(0)} ms of CPU a turn (the program and its web processes)`);
  console.log(`ratio ${ratio.toFixed(2)} (target <= 1.3): ${ratio <= 1.3 ? 'met' : 'NOT met'}; the window adds ${((median(inWindow) - median(inScript)) / kRounds).toFixed(1)} ms per round`);
} finally {
  await client.close().catch(() => {});
  agent.destroy();
  server.stop();
  await endRun({ run, driver, fake });
}
process.exit(0);
