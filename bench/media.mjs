// Enlarging a made picture and putting a logo on it, in the window: the page's own drawing (the chat's
// picture tool enlarges a 1920 x 1088 picture to 3840 x 2160, centred and cut, and draws a logo at 40 %
// of the width and 40 % opacity in the centre, encoded once as PNG) beside ImageMagick's convert
// doing the same to the same files in one command, on one thread, at zlib level 6. One unmeasured run on
// each side first; then the median of 9, and both output sizes (target <= 2x).
// Run through bench/ui.sh BUILD_DIR media.mjs.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { eventually, launch, sourceDir, workDir } from '../tests/window/e2e/harness.mjs';

const build = process.argv[2];
const program = path.join(build, 'velmoran');
const kRuns = 9;
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const base = path.join(workDir, 'made.png');
const logo = path.join(workDir, 'logo.png');
const peer = path.join(sourceDir, 'tests/peers/png_peer.py');
execFileSync('/usr/bin/python3', [peer, 'make', 'rgb', '1920', '1088', base]);
execFileSync('/usr/bin/python3', [peer, 'make', 'rgba', '400', '200', logo]);

async function page() {
  const run = await launch({ program });
  const driver = await run.connect();
  await eventually(() => driver.executeScript('return !!window.__velmoranPictures'), 'the page ready to draw');
  const times = [];
  let size = 0;
  for (let i = 0; i <= kRuns; i++) {
    const r = await driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const [base, logo] = [new Uint8Array(arguments[0]), new Uint8Array(arguments[1])];
       const tools = window.__velmoranPictures;
       const t0 = performance.now();
       tools.draw(base, { width: 3840, height: 2160 }, { bytes: logo, sizePercent: 40, position: 'center', opacityPercent: 40 })
         .then((png) => done({ ms: performance.now() - t0, bytes: png.length }), (e) => done({ error: String(e) }));`,
      Array.from(fs.readFileSync(base)),
      Array.from(fs.readFileSync(logo)),
    );
    if (r.error) throw new Error(r.error);
    if (i > 0) times.push(r.ms);
    size = r.bytes;
  }
  await driver.close().catch(() => {});
  await run.exited;
  await run.stopDriver();
  return { times, size };
}

function convert() {
  const out = path.join(workDir, 'convert.png');
  const args = ['-limit', 'thread', '1', base, '-resize', '3840x2160^', '-gravity', 'center', '-extent', '3840x2160',
    '(', logo, '-resize', '1536x', '-alpha', 'set', '-channel', 'A', '-evaluate', 'multiply', '0.4', '+channel', ')',
    '-gravity', 'center', '-composite', '-define', 'png:compression-level=6', out];
  const times = [];
  for (let i = 0; i <= kRuns; i++) {
    const t0 = performance.now();
    execFileSync('convert', args);
    if (i > 0) times.push(performance.now() - t0);
  }
  return { times, size: fs.statSync(out).size };
}

const p = await page();
const c = convert();
const pm = median(p.times);
const cm = median(c.times);
console.log(`enlarge and logo, median of ${kRuns}: page ${pm.toFixed(0)} ms (${p.times.map((t) => t.toFixed(0)).join(' ')}), ` +
  `convert ${cm.toFixed(0)} ms (${c.times.map((t) => t.toFixed(0)).join(' ')})`);
console.log(`output: page ${p.size} bytes, convert ${c.size} bytes`);
console.log(`media ratio ${(pm / cm).toFixed(2)} (target <= 2): ${pm / cm <= 2 ? 'met' : 'NOT met'}`);
process.exit(0);
