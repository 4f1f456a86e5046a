// A project's terminal under a flood of output, beside the least program drawing the same bytes with the
// same terminal library. The product: "seq 1 2000000" typed into a terminal tab of a project, timed in
// the page from its Enter leaving for the core to the first frame that shows the line "2000000" (the
// shell's output read from its pty by the core, relayed to the page, parsed and drawn by xterm.js). The
// reference (ui_reference terminal): a bare WebKitGTK page with one xterm.js terminal of the same size,
// handed the same bytes ("\r\n" line ends, as the pty writes them) in 8 KiB pieces from the program's
// main loop, timed from its first piece to the same frame. Both pages run the same xterm.js with the
// same options and its DOM renderer, and paint alike (the bare program makes the product's choice: the
// CPU under a software GL). Both times swing from run to run with how much text xterm.js parses in each
// of its time slices, that is with the script engine's speed on its parser (without the JIT's top tier
// the bare page takes about twice as long); the frame time holds. Reported: both and their ratio
// (target <= 1.5), and the first paint of a project whose folder holds 20,000 files (the Open folder
// click to its first tree entries on screen; the tree lists the first 2,000).
// Run through bench/ui.sh BUILD_DIR ui_terminal.mjs (after building velmoran and bench_ui_reference).
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, eventually, launch, sourceDir, workDir } from '../tests/window/e2e/harness.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const reference = path.join(build, 'bench', 'bench_ui_reference');
const kLast = 2000000;
const kFiles = 20000;

const dir = fs.mkdtempSync(path.join(workDir, 'terminal-'));
const small = path.join(dir, 'small');
const big = path.join(dir, 'big');
fs.mkdirSync(small);
fs.writeFileSync(path.join(small, 'README.md'), 'bench\n');
fs.mkdirSync(big);
for (let i = 0; i < kFiles; i++) fs.writeFileSync(path.join(big, `file-${String(i).padStart(5, '0')}.txt`), '');
const dialogs = path.join(dir, 'dialogs.txt');
fs.writeFileSync(dialogs, `${big}\n${small}\n`);

// The frame that first shows a row reading exactly `kLast`, watched from inside the page.
const watchLastLine = `
  window.__termBench = { start: null, painted: null };
  const check = () => {
    if (window.__termBench.start !== null) {
      for (const row of document.querySelectorAll('.xterm-rows > div'))
        if (row.textContent.trim() === '${kLast}') {
          window.__termBench.painted = performance.now();
          return;
        }
    }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);`;

async function product() {
  const run = await launch({ program, env: { VELMORAN_TEST_DIALOGS: dialogs } });
  const driver = await run.connect();
  await eventually(async () => (await driver.findElements(By.css('nav.conversations'))).length > 0, 'the window');
  await driver.findElement(By.xpath('//nav[@aria-label="Pages"]//button[normalize-space(.)="Projects"]')).click();
  const open = await eventually(async () => (await driver.findElements(By.xpath('//button[normalize-space(.)="Open folder"]')))[0], 'Open folder').catch(async (e) => {
    throw new Error(`${e.message}; the page said: ${await driver.executeScript('return document.body.innerText')}`);
  });
  // The big folder's first paint: from the click to its first entries on screen.
  const tree = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const start = performance.now();
     arguments[0].click();
     const look = () => (document.querySelector('.tree li') ? requestAnimationFrame(() => done({ ms: performance.now() - start, entries: document.querySelectorAll('.tree li').length })) : requestAnimationFrame(look));
     requestAnimationFrame(look);`,
    open,
  );
  await driver.findElement(By.xpath('//button[normalize-space(.)="All projects"]')).click();
  await (await eventually(async () => (await driver.findElements(By.xpath('//button[normalize-space(.)="Open folder"]')))[0], 'Open folder')).click();
  await eventually(async () => (await driver.findElements(By.xpath(`//h1[normalize-space(.)="small"]`))).length > 0, 'the small project');
  await driver.findElement(By.xpath('//button[@role="tab" and normalize-space(.)="Terminals"]')).click();
  await driver.findElement(By.xpath('//button[normalize-space(.)="New terminal"]')).click();
  const screen = await eventually(async () => (await driver.findElements(By.css('.terminal .xterm-screen')))[0], 'the terminal');
  const rowsText = () => driver.executeScript(`return Array.from(document.querySelectorAll('.terminal .xterm-rows > div'), (r) => r.textContent).join('\\n')`);
  await eventually(async () => (await rowsText()).trim() !== '', 'the prompt');
  await screen.click();
  await driver.actions().sendKeys('stty size', Key.ENTER).perform();
  const size = await eventually(async () => {
    const m = /^(\d+) (\d+)\s*$/m.exec(await rowsText());
    return m ? { rows: Number(m[1]), cols: Number(m[2]) } : null;
  }, 'the terminal size');
  await driver.actions().sendKeys('clear').sendKeys(Key.ENTER).perform();
  await driver.executeScript(
    `${watchLastLine}
     const bridge = window.__VELMORAN__;
     const invoke = bridge.invoke;
     bridge.invoke = function (cmd, args) {
       if (cmd === 'project_term_write' && window.__termBench.start === null && String(args.data).includes('\\r')) window.__termBench.start = performance.now();
       return invoke.apply(this, arguments);
     };`,
  );
  await driver.actions().sendKeys(`seq 1 ${kLast}`).perform();
  await driver.actions().sendKeys(Key.ENTER).perform();
  const stamps = await eventually(() => driver.executeScript('return window.__termBench.painted === null ? null : window.__termBench'), 'the last line', 300000);
  await driver.close().catch(() => {});
  await Promise.race([run.exited, new Promise((r) => setTimeout(r, 30000))]);
  await driver.quit().catch(() => {});
  await run.stopDriver();
  return { ms: stamps.painted - stamps.start, size, tree };
}

const xtermDir = path.join(sourceDir, 'frontend/node_modules/@xterm/xterm');
const bytes = path.join(dir, 'seq.txt');
{
  const lines = [];
  for (let i = 1; i <= kLast; i++) lines.push(String(i));
  fs.writeFileSync(bytes, lines.join('\r\n') + '\r\n');
}

async function referenceRun(size) {
  const page = path.join(dir, 'terminal.html');
  const css = fs.readFileSync(path.join(xtermDir, 'css/xterm.css'), 'utf8');
  const js = fs.readFileSync(path.join(xtermDir, 'lib/xterm.js'), 'utf8');
  fs.writeFileSync(
    page,
    `<!doctype html><html><head><meta charset=utf-8><style>${css} body{margin:0;background:#1e1e1e}</style></head><body><div id=t></div>
<script>${js}</script>
<script>
  const term = new Terminal({ fontFamily: 'monospace', fontSize: 13, scrollback: 5000, cols: ${size.cols}, rows: ${size.rows}, theme: { background: '#1e1e1e', foreground: '#e6e6e6' } });
  term.open(document.getElementById('t'));
  let start = null;
  window.__feed = (piece) => {
    if (start === null) start = performance.now();
    term.write(piece);
  };
  const check = () => {
    if (start !== null)
      for (const row of document.querySelectorAll('.xterm-rows > div'))
        if (row.textContent.trim() === '${kLast}') {
          window.__done = { ms: performance.now() - start };
          return;
        }
    requestAnimationFrame(check);
  };
  requestAnimationFrame(check);
</script></body></html>`,
  );
  const out = path.join(dir, 'reference.json');
  const child = spawn(reference, ['terminal', page, bytes, out], { stdio: 'inherit' });
  const [code] = await once(child, 'exit');
  if (code !== 0) throw new Error(`the reference ended with ${code}`);
  return JSON.parse(fs.readFileSync(out, 'utf8')).ms;
}

// One unmeasured pass of each first, for the run's shader cache (see ui.sh).
const warm = await product();
await referenceRun(warm.size);
const p = await product();
const r = await referenceRun(p.size);
console.log(`seq 1 ${kLast} in a ${p.size.cols}x${p.size.rows} terminal, Enter to the last line painted: product ${p.ms.toFixed(0)} ms, reference (same bytes into xterm.js, no core) ${r.toFixed(0)} ms, ratio ${(p.ms / r).toFixed(2)} (target <= 1.5): ${p.ms / r <= 1.5 ? 'met' : 'NOT met'}`);
console.log(`a folder of ${kFiles} files: Open folder to its first tree entries painted ${p.tree.ms.toFixed(0)} ms (${p.tree.entries} entries shown; warm-up run ${warm.tree.ms.toFixed(0)} ms)`);
process.exit(0);
