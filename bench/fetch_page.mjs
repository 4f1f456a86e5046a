// The chat's fetch_page tool on a 2 MB HTML page, beside the core's fetch alone plus the same text
// function in a bare page. Run inside tests/netns/run (bench/fetch_page.sh does), where the page is
// served from a documentation address, public by the address rules.
//  - The product: the test flavour's page runs the fetch_page tool as a turn runs it (net_fetch through
//    the bridge, the HTML turned into text in the page, the result cut), stamped in the page before and
//    after with bench/ui_stamps.js, put in through the WebDriver session as bench/ui.mjs does.
//  - The reference: `velmoran-cli invoke net_fetch` of the same address, timed around the process, plus
//    the product's own text function (its source taken from the product's page) run on the fetched
//    text in bench_ui_reference's bare page, stamped by the same script.
// Rounds of the product and the command take turns; the bare page's runs follow. Reported: the median
// of 9 rounds of each side (after one unmeasured round) and their ratio (target <= 1.3).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, eventually, httpPeer, launch, sourceDir, workDir } from '../tests/window/e2e/harness.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const cli = path.join(build, 'velmoran-cli');
const reference = path.join(build, 'bench', 'bench_ui_reference');
const stampsScript = fs.readFileSync(path.join(sourceDir, 'bench/ui_stamps.js'), 'utf8');
const kRounds = 9;
const kTarget = 1.3;
const kAddress = 'http://news.example/long.html';

if (process.env.VELMORAN_NETNS !== '1') {
  console.error('fetch_page.mjs runs inside tests/netns/run: use bench/fetch_page.sh BUILD_DIR');
  process.exit(2);
}

// About 2,000,000 bytes of an article page as sites write them: headings, paragraphs with links, tables,
// lists, inline scripts and styles, hidden parts. Made the same way each run.
function longPage() {
  const parts = ['<!doctype html><html><head><meta charset="utf-8"><title>The long article</title>',
    '<style>body{font:16px serif}.ad{display:none}</style><script>window.analytics = [];</script></head><body><main>'];
  let size = parts.join('').length;
  for (let n = 0; size < 1_990_000; n++) {
    const section = [
      `<section><h2>Part ${n} of the long article</h2>`,
      `<p>The harbour of the old town opened again in part ${n}, after <a href="/notes/${n}">two years of repairs</a> `,
      'that took longer than anyone had planned. Ferries leave every hour from the east quay, and the first one of ',
      `the day is at six in the morning; <em>tickets</em> are sold on board and at the <a href="https://tickets.example/${n}">office</a>.</p>`,
      `<div class="ad" hidden>An advertisement that nobody sees ${n}</div>`,
      `<table><tr><th>Ferry</th><th>Leaves</th></tr><tr><td>North ${n}</td><td>06:00</td></tr><tr><td>South ${n}</td><td>07:00</td></tr></table>`,
      `<ul><li>First point of part ${n}</li><li>Second point, with <a href="#top">a link back</a></li></ul>`,
      `<script>window.analytics.push(${n});</script><p style="display:none">Hidden part ${n}</p></section>`,
    ].join('');
    parts.push(section);
    size += section.length;
  }
  parts.push('</main></body></html>');
  return parts.join('');
}

const median = (values) => {
  const s = [...values].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

const page = longPage();
const pages = await httpPeer({ routes: [{ method: 'GET', path: '/long.html', answers: [{ headers: [['Content-Type', 'text/html; charset=utf-8']], body: page }] }] },
  { bind: '203.0.113.10', port: 80 });
console.log(`the page: ${page.length} bytes at ${kAddress}`);

const run = await launch({ program });
const driver = await run.connect();
await eventually(async () => (await driver.findElements(By.css('nav.conversations'))).length > 0, 'the conversation list');
await eventually(() => driver.executeScript('return !!window.__velmoranWebTools'), "the page's web tools");
await driver.executeScript(stampsScript);

// One round of the product: the tool's whole run, stamped before and after in the page.
async function productRound() {
  const r = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__uiBench.arrived();
     window.__velmoranWebTools.fetchPage(arguments[0]).then((text) => { window.__uiBench.arrived(); done({ chars: text.length, text }); },
       (e) => done({ error: String(e) }));`,
    kAddress,
  );
  if (r.error) throw new Error(`fetch_page failed: ${r.error}`);
  return r;
}

// One round of the command: the process from start to its answer.
function commandRound() {
  const start = process.hrtime.bigint();
  const out = execFileSync(cli, ['invoke', 'net_fetch', JSON.stringify({ url: kAddress })], { encoding: 'utf8', maxBuffer: 64 << 20 });
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  return { ms, fetched: JSON.parse(out) };
}

const first = await productRound();
const { fetched } = commandRound();
if (fetched.truncated || fetched.status !== 200) throw new Error(`the fetch was cut or failed: ${fetched.status}, truncated ${fetched.truncated}`);
const commandMs = [];
for (let i = 0; i < kRounds; i++) {
  await productRound();
  commandMs.push(commandRound().ms);
}
const stamps = await driver.executeScript('return window.__uiBench.finish()');
// The unmeasured round's two stamps come first.
const productMs = [];
for (let i = 1; i <= kRounds; i++) productMs.push(stamps.arrivals[2 * i + 1] - stamps.arrivals[2 * i]);

// The same text function, taken from the product's page, in the bare page on the fetched text.
const textFunction = await driver.executeScript('return window.__velmoranWebTools.htmlText.toString()');
await driver.close().catch(() => {});
await Promise.race([run.exited, new Promise((r) => setTimeout(r, 30000))]);
await driver.quit().catch(() => {});
await run.stopDriver();

const dir = fs.mkdtempSync(path.join(workDir, 'fetch-page-'));
const literal = (v) => JSON.stringify(v).replace(/</g, '\\u003c');
fs.writeFileSync(path.join(dir, 'page.html'), `<!doctype html><html><head><meta charset="utf-8"></head><body><script>
${stampsScript}
const textOf = (${textFunction});
const html = ${literal(fetched.text)};
const lengths = [];
setTimeout(() => {
  for (let i = 0; i <= ${kRounds}; i++) {
    window.__uiBench.arrived();
    lengths.push(textOf(html, ${literal(fetched.url)}).length);
    window.__uiBench.arrived();
  }
  window.__done = { arrivals: window.__uiBench.finish().arrivals, lengths };
}, 0);
</script></body></html>`);
fs.writeFileSync(path.join(dir, 'empty'), '');
execFileSync(reference, ['terminal', path.join(dir, 'page.html'), path.join(dir, 'empty'), path.join(dir, 'out.json')], { stdio: 'inherit', timeout: 120000 });
const bare = JSON.parse(fs.readFileSync(path.join(dir, 'out.json'), 'utf8'));
const textMs = [];
for (let i = 1; i <= kRounds; i++) textMs.push(bare.arrivals[2 * i + 1] - bare.arrivals[2 * i]);
pages.stop();

// Both sides read the same page into the same text (the product's is then cut for the model).
const productText = first.text.slice(first.text.indexOf('\n\n') + 2);
if (!productText.startsWith('The long article\nPart 0 of the long article')) throw new Error(`the product read ${productText.slice(0, 80)}`);
console.log(`text: ${bare.lengths[0]} characters from the bare page, ${first.chars} after the product's cut`);

const referenceMs = commandMs.map((c, i) => c + textMs[i]);
const ratio = median(productMs) / median(referenceMs);
const f = (v) => v.toFixed(1);
console.log(`fetch_page in the window: median ${f(median(productMs))} ms (${productMs.map(f).join(', ')})`);
console.log(`velmoran-cli invoke net_fetch: median ${f(median(commandMs))} ms; the text function in the bare page: median ${f(median(textMs))} ms`);
console.log(`reference (command + text, round by round): median ${f(median(referenceMs))} ms`);
console.log(`ratio ${ratio.toFixed(2)} (target <= ${kTarget}): ${ratio <= kTarget ? 'met' : 'NOT met'}`);
process.exit(0);
