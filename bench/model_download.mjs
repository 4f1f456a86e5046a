// A model download through the page, beside the same download on the core without a window.
//  1. A 1 GiB GGUF file (the fixture writer's header, then filler) on the loopback TLS mirror as the
//     model site. Through the page: the address typed into "Get a model", the header read, Download
//     clicked with Local models open, until the page hears "done" (its own clock, then the model is
//     listed as installed before the run ends). Beside it, the same
//     model_download on the headless core until "done" (bench_model_download_headless). Runs alternate,
//     3 of each; medians compared (target: the page within 1.05x), with the CPU seconds of the web
//     process and of the core during the download (the window's beside the headless one's). While the
//     download is timed the driver only waits for the page's "done" in one script: polling the page
//     for the installed row would put the driver's own work into the window being measured.
//  2. The header: from the click on "Read the header" until the facts show (fetch, parse and render),
//     beside curl fetching the same first 2 MiB from the mirror (curl -r 0-2097151).
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, eventually, launch, modelMirror, sourceDir, webProcessOf, workDir } from '../tests/window/e2e/harness.mjs';

const build = process.argv[2];
const runs = Number(process.argv[3] ?? 3);
const mib = Number(process.argv[4] ?? 1024);
const program = path.join(build, 'velmoran');
const headless = path.join(build, 'bench', 'bench_model_download_headless');
const dataDir = path.join(process.env.XDG_DATA_HOME, 'com.velmoran.app.test');

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function site() {
  const fixtures = fs.mkdtempSync(path.join(workDir, 'gguf-'));
  execFileSync('/usr/bin/python3', [path.join(sourceDir, 'tests/peers/make_gguf_fixtures.py'), fixtures]);
  const root = fs.mkdtempSync(path.join(workDir, 'site-'));
  fs.mkdirSync(path.join(root, 'org', 'big'), { recursive: true });
  const file = path.join(root, 'org', 'big', 'model-tensors.gguf');
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, fs.readFileSync(path.join(fixtures, 'model-tensors.gguf')));
  const block = Buffer.alloc(1 << 20, 0x5a);
  let left = mib * (1 << 20) - fs.fstatSync(fd).size;
  while (left > 0) left -= fs.writeSync(fd, block, 0, Math.min(left, block.length));
  fs.closeSync(fd);
  return { root, file };
}

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

async function pageRun(mirror, env) {
  fs.rmSync(path.join(dataDir, 'models'), { recursive: true, force: true });
  const run = await launch({ program, env });
  const driver = await run.connect();
  await eventually(async () => (await driver.findElements(By.css('nav.pages'))).length > 0, 'the page');
  const navButton = By.xpath('//nav[@aria-label="Pages"]//button[normalize-space(.)="Local models"]');
  // A click that lands while the page is still settling is lost on a loaded machine: click again.
  const input = await eventually(async () => {
    const field = (await driver.findElements(By.css('[aria-label="File address"]')))[0];
    if (!field) await (await driver.findElement(navButton)).click();
    return field;
  }, 'the address field');
  await input.sendKeys('https://huggingface.co/org/big/blob/main/model-tensors.gguf');
  const readButton = await driver.findElement(By.xpath('//button[normalize-space(.)="Read the header"]'));
  const headerStart = performance.now();
  await readButton.click();
  const download = await eventually(async () => (await driver.findElements(By.css('[aria-label="Download Tiny Llama 1B Instruct"]')))[0], 'the header read', 120000);
  const headerSeconds = (performance.now() - headerStart) / 1000;
  const web = webProcessOf(run.app.pid);
  // What the web process spends with the page standing still, for comparison.
  const idleBefore = web ? cpuSeconds(web) : NaN;
  await new Promise((r) => setTimeout(r, 3000));
  const idle = web ? (cpuSeconds(web) - idleBefore) / 3 : NaN;
  const cpuBefore = web ? cpuSeconds(web) : NaN;
  const coreBefore = cpuSeconds(run.app.pid);
  // The page's own clock: from the click on Download until the page hears "done", so the driver's
  // polling is not counted.
  await driver.executeScript(`
    window.__bench = {};
    document.addEventListener('click', () => { window.__bench.clicked ??= performance.now(); }, true);
    window.__VELMORAN__.listen('download-progress', (e) => {
      if (e.payload.state === 'done') window.__bench.done ??= performance.now();
    });`);
  await driver.manage().setTimeouts({ script: 600000 });
  await download.click();
  await driver.executeAsyncScript(`
    const settle = arguments[arguments.length - 1];
    const wait = () => (window.__bench.done ? settle() : setTimeout(wait, 50));
    wait();`);
  const cpu = web ? cpuSeconds(web) - cpuBefore : NaN;
  const core = cpuSeconds(run.app.pid) - coreBefore;
  const installed = By.xpath('//li[@aria-label="Tiny Llama 1B Instruct"]//*[@role="status" and normalize-space(.)="Off"]');
  await eventually(async () => (await driver.findElements(installed)).length > 0, 'the model installed', 600000);
  const stamps = await driver.executeScript('return window.__bench');
  const seconds = (stamps.done - stamps.clicked) / 1000;
  await driver.close();
  await run.exited;
  await driver.quit().catch(() => {});
  await run.stopDriver();
  return { seconds, cpu, core, idle, headerSeconds };
}

function headlessRun(port, ca) {
  const data = fs.mkdtempSync(path.join(workDir, 'headless-'));
  const r = spawnSync(headless, [String(port), ca, data, 'https://huggingface.co/org/big/resolve/main/model-tensors.gguf', 'model-tensors.gguf'], { encoding: 'utf8' });
  fs.rmSync(data, { recursive: true, force: true });
  const m = /seconds ([\d.]+) cpu ([\d.]+)/.exec(r.stdout);
  if (r.status !== 0 || !m) throw new Error(`the headless download failed: ${r.stderr}`);
  return { seconds: Number(m[1]), cpu: Number(m[2]) };
}

// The mirror answers a range with an end as a whole file (as a server that ignores it would), so curl's
// answer is cut at 2 MiB as the core cuts it: curl stops when head has its bytes.
function curlHeader(port, ca) {
  const start = performance.now();
  const url = 'https://huggingface.co/org/big/resolve/main/model-tensors.gguf';
  const r = spawnSync('/bin/sh', ['-c', `curl -s --cacert "$1" --connect-to "huggingface.co:443:127.0.0.1:$2" -r 0-2097151 "$3" | head -c 2097152 | wc -c`, 'sh', ca, String(port), url], { encoding: 'utf8' });
  if (Number(r.stdout.trim()) !== 2097152) throw new Error(`curl read ${r.stdout.trim()} bytes`);
  return (performance.now() - start) / 1000;
}

const { root } = site();
const mirror = await modelMirror(root, ['huggingface.co']);
const port = Number(mirror.hosts.split(':').pop());
const env = { VELMORAN_TEST_HOSTS: mirror.hosts, VELMORAN_TEST_CA: mirror.ca };
const page = [];
const bare = [];
const curl = [];
for (let i = 0; i < runs; i++) {
  page.push(await pageRun(mirror, env));
  bare.push(headlessRun(port, mirror.ca));
  curl.push(curlHeader(port, mirror.ca));
}
mirror.stop();
const p = median(page.map((r) => r.seconds));
const h = median(bare.map((r) => r.seconds));
console.log(`download of ${mib} MiB: through the page ${p.toFixed(2)} s, headless core ${h.toFixed(2)} s, ratio ${(p / h).toFixed(3)} (target <= 1.05)`);
console.log(`web process CPU during the page's download: median ${median(page.map((r) => r.cpu)).toFixed(2)} s (idle: ${median(page.map((r) => r.idle)).toFixed(2)} s a second)`);
console.log(`core CPU during the download: in the window ${median(page.map((r) => r.core)).toFixed(2)} s, headless ${median(bare.map((r) => r.cpu)).toFixed(2)} s`);
console.log(`runs (page/headless seconds): ${page.map((r, i) => `${r.seconds.toFixed(2)}/${bare[i].seconds.toFixed(2)}`).join(' ')}`);
console.log(`header: read and shown by the page ${median(page.map((r) => r.headerSeconds)).toFixed(3)} s, curl -r 0-2097151 ${median(curl).toFixed(3)} s`);
process.exit(0);
