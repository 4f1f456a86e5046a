// What the chat benchmarks share: a custom connection "Bench" to the fake provider, chosen in the picker,
// and the end of a run (the window closed, which ends the app; then the driver and the fake).
import fs from 'node:fs';
import { By, eventually } from '../tests/window/e2e/harness.mjs';

// A process's main thread's time on a processor so far, in ms (the kernel's schedstat counts the work
// only, not the waits a busy machine adds).
export const mainThreadMs = (pid) => Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;

// Every process under `pid` (its children, theirs, and so on).
export function descendants(pid) {
  const out = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === pid) out.push(Number(entry), ...descendants(Number(entry)));
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// `before` runs in the page first (a script of its own, e.g. settings in localStorage).
export async function chooseBenchModel(driver, host, before = '') {
  const saved = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     ${before}
     window.__VELMORAN__.invoke('cloud_connection_save', { connection: { kind: 'custom', name: 'Bench',
       settings: { baseUrl: arguments[0] } }, secret: null }).then(done, (e) => done({ refused: String(e) }));`,
    `https://${host}/v1`,
  );
  if (saved && saved.refused) throw new Error(`the connection was refused: ${saved.refused}`);
  const select = await eventually(async () => (await driver.findElements(By.css('.picker select')))[0], 'the picker');
  await select.click();
  await eventually(async () => {
    for (const o of await select.findElements(By.css('optgroup[label="Bench"] option'))) return o.click().then(() => true);
    return false;
  }, 'the bench model in the picker');
}

export async function endRun({ run, driver, fake }) {
  await driver.close().catch(() => {});
  await Promise.race([run.exited, new Promise((r) => setTimeout(r, 30000))]);
  await driver.quit().catch(() => {});
  await run.stopDriver();
  fake.stop();
}
