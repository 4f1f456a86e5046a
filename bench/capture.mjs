// The report form's capture of the window (html-to-image, drawn into a canvas and encoded as a JPEG of
// quality 0.85) with bench/ui.mjs's conversation of 500 messages open at 1200 x 800, beside WebKit's own
// snapshot of the same messages (webkit_web_view_get_snapshot in ui_reference, encoded by gdk-pixbuf at
// quality 85). The page times its capture with a User Timing measure; the reference times from the call
// to the encoded JPEG. One unmeasured capture on each side first; then the median of 9 (target <= 3x:
// the user waits for it before the form opens).
// Run through bench/ui.sh BUILD_DIR capture.mjs.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { By, eventually, workDir } from '../tests/window/e2e/harness.mjs';
import { conversation, openConversation, staticConversation } from './ui_conversation.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const reference = path.join(build, 'bench', 'bench_ui_reference');
const kRuns = 9;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const byText = (tag, text) => By.xpath(`.//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);

async function clickText(view, tag, text) {
  const el = await eventually(async () => {
    for (const e of await view.findElements(byText(tag, text))) if (await e.isDisplayed()) return e;
    return null;
  }, `"${text}" on screen`);
  await el.click();
}

async function productCaptures() {
  const { run, view } = await openConversation(program, conversation());
  const times = [];
  let last = null;
  for (let i = 0; i <= kRuns; i++) {
    await clickText(view, 'button', 'Velmoran');
    await clickText(view, 'button', 'Report a problem');
    last = await eventually(async () => {
      const imgs = await view.findElements(By.css('.report-pictures img'));
      return imgs.length > 0 ? imgs[0].getAttribute('src') : null;
    }, 'the form with its capture');
    const ms = await view.executeScript(
      "const m = performance.getEntriesByName('velmoran-capture', 'measure'); return m.length ? m[m.length - 1].duration : null",
    );
    if (i > 0) times.push(ms);
    await clickText(view, 'button', 'Cancel');
  }
  const [html, css] = await staticConversation(view);
  await view.close().catch(() => {});
  await run.exited;
  await run.stopDriver();
  const out = path.join(build, 'bench-capture.jpg');
  fs.writeFileSync(out, Buffer.from(last.split(',', 2)[1], 'base64'));
  console.log(`the product's last capture: ${out}`);
  return { times, html, css };
}

async function referenceSnapshots(html, css) {
  const page = path.join(workDir, 'capture-conversation.html');
  fs.writeFileSync(page, `<!doctype html><html><head><meta charset=utf-8><style>${css}</style></head><body>${html}</body></html>`);
  const child = spawn(reference, ['snapshot', page, String(kRuns + 1)], { stdio: ['ignore', 'pipe', 'inherit'] });
  const times = [];
  for await (const line of readline.createInterface({ input: child.stdout })) {
    const m = /^snapshot ([\d.]+) (\d+) (\d+x\d+)$/.exec(line);
    if (m) times.push(Number(m[1]));
  }
  if (times.length !== kRuns + 1) throw new Error(`the reference took ${times.length} snapshots`);
  return times.slice(1);
}

const product = await productCaptures();
const ref = await referenceSnapshots(product.html, product.css);
const p = median(product.times);
const r = median(ref);
console.log(`capture, median of ${kRuns}: product ${p.toFixed(1)} ms (${product.times.map((t) => t.toFixed(0)).join(' ')}), ` +
  `reference ${r.toFixed(1)} ms (${ref.map((t) => t.toFixed(0)).join(' ')})`);
console.log(`capture ratio ${(p / r).toFixed(2)} (target <= 3): ${p / r <= 3 ? 'met' : 'NOT met'}`);
process.exit(0);
