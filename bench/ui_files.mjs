// Sending a large attachment in the window: a message with a 10 MB text file attached through the
// button (the test flavour's dialogs answered from a file) beside a plain message of the same words, on
// the same fake provider in the same run. The page keeps every frame's time from the Enter until the
// answer is stored; reported are the longest gap between frames and the 99th percentile of the gaps of
// both kinds of message (target: the attachment's within the plain message's figures).
// Run through bench/ui.sh BUILD_DIR ui_files.mjs.
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, eventually, launch, providerFake, workDir } from '../tests/window/e2e/harness.mjs';
import { chooseBenchModel, endRun } from './ui_chat.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const kHost = 'models.bench.test';
// Sends of each kind measured, after one of each that warms the page up.
const kRepeats = 5;

const sse = (o) => `data: ${JSON.stringify(o)}\n\n`;
const text = (t) => [sse({ choices: [{ index: 0, delta: { content: t } }] }), sse({ choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }), 'data: [DONE]\n\n'];
const answers = Array.from({ length: 2 * (kRepeats + 1) }, () => ({ pieces: text('Read.') }));

// 10 MB of log lines; every attach of a send is the same file.
const big = path.join(fs.mkdtempSync(path.join(workDir, 'files-')), 'big.log');
{
  const line = 'INFO 2026-12-18T05:00:00Z request served in 12 ms from the cache of the north region\n';
  fs.writeFileSync(big, line.repeat(Math.ceil((10 * 1024 * 1024) / line.length)));
}
const dialogs = path.join(path.dirname(big), 'dialogs.txt');
fs.writeFileSync(dialogs, `${big}\n`.repeat(kRepeats + 1));

async function send(driver, attach) {
  await driver.findElement(By.xpath('//button[normalize-space(.)="New chat"]')).click();
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant'))).length === 0, 'a new chat');
  if (attach) {
    await driver.findElement(By.css('[aria-label="Attach files"]')).click();
    await eventually(async () => (await driver.findElements(By.css('.composer .file-chip'))).length === 1, 'the chip');
  }
  const box = (await driver.findElements(By.css('.composer textarea')))[0];
  await driver.executeScript(`window.__frames = []; window.__framing = true;
    const step = (t) => { window.__frames.push(t); if (window.__framing) requestAnimationFrame(step); };
    requestAnimationFrame(step);`);
  await box.sendKeys('Summarise the log, please.', Key.ENTER);
  // Waited for inside the page, without polling it: polls would take frames of their own.
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const finish = () => {
      window.__framing = false;
      const f = window.__frames;
      const gaps = f.slice(1).map((t, i) => t - f[i]).sort((a, b) => a - b);
      done({ max: gaps[gaps.length - 1] ?? 0, p99: gaps[Math.floor(gaps.length * 0.99)] ?? 0 });
    };
    const finished = () => document.querySelector('li.message.assistant:not(.live)') !== null;
    if (finished()) return finish();
    const watch = new MutationObserver(() => finished() && (watch.disconnect(), finish()));
    watch.observe(document.body, { subtree: true, childList: true, attributes: true });`);
}

const fake = await providerFake(
  [
    { host: kHost, method: 'GET', target: '/v1/models', answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'bench-model', object: 'model' }] }) } },
    { host: kHost, method: 'POST', target: '/v1/chat/completions', answers },
  ],
  [kHost],
);
const run = await launch({ program, env: { VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca, VELMORAN_TEST_DIALOGS: dialogs } });
const driver = await run.connect();
try {
  await chooseBenchModel(driver, kHost);
  await driver.manage().setTimeouts({ script: 120000 });
  const plain = [];
  const attached = [];
  await send(driver, false);
  await send(driver, true);
  for (let r = 0; r < kRepeats; r++) {
    plain.push(await send(driver, false));
    attached.push(await send(driver, true));
  }
  const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  const line = (name, xs) =>
    `${name}: longest frame gap ${median(xs.map((x) => x.max)).toFixed(1)} ms, p99 gap ${median(xs.map((x) => x.p99)).toFixed(1)} ms (medians of ${xs.length} sends)`;
  console.log(line('plain message', plain));
  console.log(line('message with a 10 MB text file', attached));
  const within = median(attached.map((x) => x.max)) <= median(plain.map((x) => x.max)) * 1.5 + 8;
  console.log(`the attachment's longest gap within the plain message's (x1.5 + 8 ms): ${within ? 'met' : 'NOT met'}`);
} finally {
  await endRun({ run, driver, fake });
}
process.exit(0);
