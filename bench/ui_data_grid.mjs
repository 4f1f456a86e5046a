// The Knowledge base's query grid under a large answer, beside the least WebKitGTK program showing the
// same first screen of rows (ui_reference). A 50,000-row, 12-column table is imported through the
// page's bridge (this run measures the grid, not the import), then "SELECT *" runs from the Query tab
// with its row limit raised to 50,000 for the run (the page's invoke is wrapped, as ui.mjs wraps its
// deliveries), five times, ordered up and down in turn. The page stamps each answer's arrival and the
// paint after it (bench/ui_stamps.js); the reference is handed the text of the same first screen of rows
// as five pieces and stamps them the same way.
// Reported: the median answer to first paint of both and their ratio (target <= 2), the longest frame gap while the
// grid is scrolled to its end in 120 frames (target <= 50 ms), the rows in the document, and the
// product's PSS once idle beside the reference's.
// Run through bench/ui.sh BUILD_DIR ui_data_grid.mjs.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { By, eventually, launch, sourceDir, workDir } from '../tests/window/e2e/harness.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const reference = path.join(build, 'bench', 'bench_ui_reference');
const stampsScript = fs.readFileSync(path.join(sourceDir, 'bench/ui_stamps.js'), 'utf8');
const kRows = 50000;
const kColumns = 12;
const kScrollFrames = 120;
// Answers timed in each program: one frame's timing on a loaded machine says little.
const kSamples = 5;

const dir = fs.mkdtempSync(path.join(workDir, 'grid-'));
const csv = path.join(dir, 'measures.csv');
{
  const head = Array.from({ length: kColumns }, (_, c) => `c${c + 1}`).join(',');
  const lines = [head];
  for (let r = 0; r < kRows; r++)
    lines.push(Array.from({ length: kColumns }, (_, c) => (c % 3 === 0 ? String(r * kColumns + c) : c % 3 === 1 ? `${(r * 1.25 + c).toFixed(2)}` : `word${(r + c) % 977}`)).join(','));
  fs.writeFileSync(csv, lines.join('\n') + '\n');
}
const dialogs = path.join(dir, 'dialogs.txt');
fs.writeFileSync(dialogs, `${csv}\n`);

function pssKiB(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const all = [root];
  for (let i = 0; i < all.length; i++) for (const [pid, ppid] of parents) if (ppid === all[i]) all.push(pid);
  let total = 0;
  for (const pid of all) {
    try {
      total += Number(/^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

async function idlePss(pid) {
  await new Promise((r) => setTimeout(r, 3000));
  let best = Infinity;
  for (let i = 0; i < 5; i++) {
    best = Math.min(best, pssKiB(pid));
    await new Promise((r) => setTimeout(r, 1000));
  }
  return best;
}

async function call(driver, command, args) {
  const out = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VELMORAN__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v }), (e) => done({ refused: String(e) }));`,
    command,
    args,
  );
  if (out.refused) throw new Error(`${command} was refused: ${out.refused}`);
  return out.ok;
}

async function product() {
  const run = await launch({ program, env: { VELMORAN_TEST_DIALOGS: dialogs } });
  const driver = await run.connect();
  await eventually(async () => (await driver.findElements(By.css('nav.conversations'))).length > 0, 'the window');
  const [picked] = await call(driver, 'data_pick', {});
  const made = await call(driver, 'data_import', { token: picked.token, into: null, name: 'Bench', sheets: [] });
  const table = made.tables[0].name;
  await driver.findElement(By.xpath('//nav[@aria-label="Pages"]//button[normalize-space(.)="Knowledge base"]')).click();
  const tab = await eventually(async () => (await driver.findElements(By.xpath('//button[@role="tab" and normalize-space(.)="Query"]')))[0], 'the Query tab');
  await tab.click();
  await eventually(async () => (await driver.findElements(By.id('data-sql')))[0], 'the SQL box');

  await driver.executeScript(
    `${stampsScript}
     const bridge = window.__VELMORAN__;
     const invoke = bridge.invoke;
     bridge.invoke = function (cmd, args, options) {
       if (cmd !== 'data_query') return invoke.apply(this, arguments);
       return invoke.call(this, cmd, { ...args, maxRows: ${kRows} }, options).then((v) => { window.__uiBench.arrived(); return v; });
     };`,
  );
  // The order turns each time, so that every answer changes the first screen; the next is asked for once
  // the grid has all rows of the last.
  let cells = 0;
  for (let k = 0; k < kSamples; k++) {
    // Written as the page's own input event would (React reads the field's value from it).
    await driver.executeScript(
      `const box = document.getElementById('data-sql');
       Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(box, arguments[0]);
       box.dispatchEvent(new Event('input', { bubbles: true }));`,
      `SELECT * FROM ${table} ORDER BY c1 ${k % 2 === 0 ? 'ASC' : 'DESC'}`,
    );
    await driver.findElement(By.xpath('//section[@aria-label="Query"]//button[normalize-space(.)="Run"]')).click();
    const firstCell = String(k % 2 === 0 ? 0 : (kRows - 1) * kColumns);
    cells = await eventually(
      () =>
        driver
          .executeScript(
            `const grid = document.querySelector('[role="grid"]');
             const cells = document.querySelectorAll('[role="gridcell"]');
             return grid && grid.getAttribute('aria-rowcount') === '${kRows + 1}' && cells[0]?.textContent === arguments[0] ? cells.length : 0`,
            firstCell,
          )
          .then((n) => (n > 0 ? n : null)),
      'the grid',
    );
    await new Promise((r) => setTimeout(r, 300));
  }
  const domRows = await driver.executeScript(`return document.querySelectorAll('[role="grid"] [role="row"]').length - 1`);
  // To the end in 120 frames, a long jump each frame, as a dragged scroll bar does.
  await driver.manage().setTimeouts({ script: 120000 });
  const scroll = await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const grid = document.querySelector('[role="grid"]');
    const jump = Math.ceil((grid.scrollHeight - grid.clientHeight) / ${kScrollFrames});
    const start = performance.now();
    const step = () => {
      grid.scrollTop += jump;
      grid.dispatchEvent(new Event('scroll'));
      if (grid.scrollTop + grid.clientHeight >= grid.scrollHeight - 1) {
        requestAnimationFrame(() => requestAnimationFrame(() => done({ start, end: performance.now(), last: document.querySelector('[role="grid"] [role="row"]:last-child')?.getAttribute('aria-rowindex') })));
        return;
      }
      requestAnimationFrame(step);
    };
    requestAnimationFrame(step);`);
  const stamps = await driver.executeScript('return window.__uiBench.finish()');
  const firstScreen = await driver.executeScript(
    `return Array.from(document.querySelectorAll('[role="grid"] [role="row"]')).slice(0, 30).map((r) => Array.from(r.children, (c) => c.textContent).join('  ')).join('\\n')`,
  );
  const pss = await idlePss(run.app.pid);
  await driver.close().catch(() => {});
  await Promise.race([run.exited, new Promise((r) => setTimeout(r, 30000))]);
  await driver.quit().catch(() => {});
  await run.stopDriver();
  const frames = stamps.frames.filter((t) => t >= scroll.start && t <= scroll.end);
  const gaps = frames.slice(1).map((t, i) => t - frames[i]);
  const sorted = [...gaps].sort((a, b) => a - b);
  const gap = sorted.at(-1) ?? 0;
  const p50 = sorted[Math.floor(sorted.length / 2)] ?? 0;
  const longAt = gaps.indexOf(gap);
  // The frames just before the scroll, with the grid shown and nothing changing: the floor of this
  // machine's frame times.
  const still = stamps.frames.filter((t) => t < scroll.start).slice(-30);
  const stillGaps = still.slice(1).map((t, i) => t - still[i]).sort((a, b) => a - b);
  const stillP50 = stillGaps[Math.floor(stillGaps.length / 2)] ?? 0;
  const paints = stamps.arrivals.map((a, i) => stamps.painted[i] - a);
  return { paint: median(paints), paints, gap, p50, longAt, stillP50, frames: frames.length, cells, domRows, last: scroll.last, pss, firstScreen };
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function referencePaint(text) {
  const out = path.join(dir, 'stamps.json');
  fs.writeFileSync(path.join(dir, 'stamps.js'), stampsScript);
  // The same number of first screens, each appended (and kept in view) well after the last was drawn.
  fs.writeFileSync(path.join(dir, 'pieces.jsonl'), `${JSON.stringify(text)}\n`.repeat(kSamples));
  const child = spawn(reference, ['stream', path.join(dir, 'stamps.js'), path.join(dir, 'pieces.jsonl'), '300', out], { stdio: 'inherit' });
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`the reference ended with ${code}`);
  const stamps = JSON.parse(fs.readFileSync(out, 'utf8'));
  const paints = stamps.arrivals.map((a, i) => stamps.painted[i] - a);
  return { paint: median(paints), paints };
}

async function referencePss(text) {
  const page = path.join(dir, 'first-screen.html');
  const escaped = text.replace(/&/g, '&amp;').replace(/</g, '&lt;');
  fs.writeFileSync(page, `<!doctype html><html><head><meta charset=utf-8></head><body><pre>${escaped}</pre></body></html>`);
  const child = spawn(reference, ['static', page], { stdio: ['ignore', 'pipe', 'inherit'] });
  await once(child.stdout, 'data');
  const pss = await idlePss(child.pid);
  child.kill('SIGTERM');
  await once(child, 'exit');
  return pss;
}

// One unmeasured pass of each first, for the run's shader cache (see ui.sh).
const warm = await product();
await referencePaint(warm.firstScreen);
const p = await product();
const r = await referencePaint(p.firstScreen);
const refPss = await referencePss(p.firstScreen);
console.log(`answer of ${kRows} rows x ${kColumns} columns: ${p.domRows} rows in the document, scrolled to row ${p.last}`);
const list = (values) => values.map((v) => v.toFixed(0)).join(' ');
console.log(`answer to first paint, median of ${kSamples}: product ${p.paint.toFixed(1)} ms (${list(p.paints)}), reference ${r.paint.toFixed(1)} ms (${list(r.paints)}), ratio ${(p.paint / r.paint).toFixed(2)} (target <= 2): ${p.paint / r.paint <= 2 ? 'met' : 'NOT met'}`);
console.log(`scrolling to the end over ${p.frames} frames: frame gap p50 ${p.p50.toFixed(1)} ms, longest ${p.gap.toFixed(1)} ms at frame ${p.longAt} (target <= 50): ${p.gap <= 50 ? 'met' : 'NOT met'}; still, before it: p50 ${p.stillP50.toFixed(1)} ms`);
console.log(`idle PSS: product ${(p.pss / 1024).toFixed(1)} MiB, reference ${(refPss / 1024).toFixed(1)} MiB`);
process.exit(0);
