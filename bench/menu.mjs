// The menu benchmark, in one window run of the test flavour (bench/menu.sh BUILD_DIR [RUNS]):
//  (a) the page's menu bar, from its first `new` to the bar mapped in the window, beside the same tree
//      built with direct GTK calls in the app plus two bridge calls of the same payload size that do
//      nothing (the IPC cost a page cannot avoid): target at most 1.5 times that sum, reported against a
//      16 ms frame;
//  (b) an item activated with gtk_menu_item_activate until the page's listener has its id, beside the
//      core emitting the same payload as an event from the same thread: target at most 1.2 times. The
//      page's clock has whole milliseconds only, so (b) is timed per event over bursts, from the page's
//      request to the activation until the listener ran, both paths alike.
// Times are wall-clock microseconds on both sides (the page's performance.timeOrigin + now(), GLib's
// real time), medians of RUNS runs each, alternating. Not a test: it prints figures and exits 0.
import fs from 'node:fs';
import path from 'node:path';
import { By, eventually, launch, workDir } from '../tests/window/e2e/harness.mjs';

const [buildDir, runsText] = process.argv.slice(2);
const runs = Number(runsText || 15);
const FRAME_MS = 16;
const report = path.join(workDir, 'menu-bench.json');

// The page's bar: four menus, twenty-five objects (as the frontend's).
const item = (id, text, accelerator) => ({ kind: 'item', id, text, ...(accelerator ? { accelerator } : {}) });
const predefined = (p, id) => ({ kind: 'predefined', predefined: p, id });
const tree = [
  { kind: 'submenu', id: 'file', text: '_File', items: [item('file.new-chat', '_New chat', 'CmdOrCtrl+N'), item('file.settings', '_Settings', 'CmdOrCtrl+,'), predefined('separator', 's1'), predefined('close_window', 'file.close'), predefined('quit', 'file.quit')] },
  { kind: 'submenu', id: 'edit', text: '_Edit', items: ['undo', 'redo', 'separator', 'cut', 'copy', 'paste', 'select_all'].map((p) => predefined(p, `edit.${p}`)) },
  { kind: 'submenu', id: 'view', text: '_View', items: [item('view.sidebar', 'Toggle _sidebar'), { kind: 'submenu', id: 'view.theme', text: '_Theme', items: ['system', 'light', 'dark'].map((c) => ({ kind: 'check', id: `view.theme.${c}`, text: c, checked: c === 'system' })) }, predefined('separator', 's2'), predefined('fullscreen', 'view.fullscreen')] },
  { kind: 'submenu', id: 'help', text: '_Help', items: [item('help.about', '_About Velmoran')] },
];

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const ms = (us) => (us / 1000).toFixed(2);

const session = await launch({ program: path.join(buildDir, 'velmoran'), env: { VELMORAN_TEST_MENU_REPORT: report } });
const driver = await session.connect();
await eventually(async () => (await driver.findElements(By.css('nav.conversations'))).length > 0, 'the page');

const page = (script, ...args) => driver.executeAsyncScript(`const done = arguments[arguments.length - 1]; (async () => { ${script} })().then(done, (e) => done({ error: String(e) }));`, ...args);
async function hook(payload, ready) {
  fs.rmSync(report, { force: true });
  await driver.executeScript(`window.__VELMORAN__.emit('velmoran://test-menu', arguments[0])`, payload);
  return eventually(async () => {
    if (!fs.existsSync(report)) return null;
    const r = JSON.parse(fs.readFileSync(report, 'utf8'));
    return ready(r) ? r : null;
  }, 'the report', 20000);
}

// (a)
const pageUs = [];
const referenceUs = [];
let bar = null;
for (let i = 0; i < runs + 1; i++) {
  const got = await page(
    `const V = window.__VELMORAN__;
     if (arguments[1] !== null) await V.invoke('plugin:resources|close', { rid: arguments[1] });
     await new Promise((r) => requestAnimationFrame(() => r()));
     const t0 = performance.timeOrigin + performance.now();
     const made = await V.invoke('plugin:menu|new', { kind: 'menu', options: { id: 'bar', items: arguments[0] } });
     await V.invoke('plugin:menu|set_as_app_menu', { rid: made.rid });
     // Two calls of the same payload that do nothing: what any two bridge calls cost.
     const size = JSON.stringify({ kind: 'menu', options: { id: 'bar', items: arguments[0] } }).length;
     const pad = 'x'.repeat(size);
     const c0 = performance.timeOrigin + performance.now();
     await V.invoke('bench_nothing', { pad }).catch(() => {});
     await V.invoke('bench_nothing', { pad: 'x' }).catch(() => {});
     const c1 = performance.timeOrigin + performance.now();
     return { t0: t0 * 1000, rid: made.rid, calls: (c1 - c0) * 1000 };`,
    tree,
    bar,
  );
  if (got.error) throw new Error(got.error);
  bar = got.rid;
  const shown = await hook({ report: true }, (r) => r.barMappedAt > got.t0);
  const direct = await hook({ directBar: true }, (r) => r.directUs > 0);
  if (i === 0) continue; // warm-up
  pageUs.push(shown.barMappedAt - got.t0);
  referenceUs.push(direct.directUs + got.calls);
}

// (b)
await page(
  `window.__arrivals = [];
   const V = window.__VELMORAN__;
   const stamp = (e) => window.__arrivals.push({ event: e.event, at: (performance.timeOrigin + performance.now()) * 1000 });
   await V.listen('app-menu', stamp);
   await V.listen('velmoran://bench-echo', stamp);
   // The page's own menu listener hears "app-menu" too: the reference event gets a second listener alike.
   await V.listen('velmoran://bench-echo', () => {});
   await V.invoke('plugin:menu|new', { kind: 'menu', options: { items: [{ kind: 'item', id: 'bench.item', text: 'Bench' }] } });`,
);
// The page's clock runs in whole milliseconds, finer than one event takes; so each run sends a burst of
// BURST hook events and times, on the page, from the first send to the last arrival. Both paths share the
// hop from the page to the main thread; they differ in what follows it.
const BURST = 50;
const clickUs = [];
const echoUs = [];
for (let i = 0; i < runs + 1; i++) {
  for (const [payload, out, event] of [
    [{ activate: 'bench.item' }, clickUs, 'app-menu'],
    [{ echo: 'bench.item' }, echoUs, 'velmoran://bench-echo'],
  ]) {
    const took = await page(
      `const V = window.__VELMORAN__;
       window.__arrivals.length = 0;
       const t0 = performance.timeOrigin + performance.now();
       await Promise.all(Array.from({ length: arguments[1] }, () => V.emit('velmoran://test-menu', arguments[0])));
       while (window.__arrivals.filter((a) => a.event === arguments[2]).length < arguments[1])
         await new Promise((r) => setTimeout(r, 0));
       const last = window.__arrivals.filter((a) => a.event === arguments[2]).at(-1).at;
       return (last - t0 * 1000) / arguments[1];`,
      payload,
      BURST,
      event,
    );
    if (typeof took !== 'number') throw new Error(JSON.stringify(took));
    if (i > 0) out.push(took);
  }
}

const a = median(pageUs);
const aRef = median(referenceUs);
const b = median(clickUs);
const bRef = median(echoUs);
console.log(`menu bar, first new to mapped: ${ms(a)} ms (median of ${runs}); direct GTK bar + two empty calls: ${ms(aRef)} ms; ratio ${(a / aRef).toFixed(2)} (target <= 1.5); ${((a / 1000 / FRAME_MS) * 100).toFixed(0)}% of a ${FRAME_MS} ms frame`);
console.log(`item activated to the page's listener, per event in bursts of ${BURST}: ${ms(b)} ms; the core's plain event: ${ms(bRef)} ms; ratio ${(b / bRef).toFixed(2)} (target <= 1.2)`);
await driver.quit().catch(() => {});
await session.stopDriver();
session.app.kill('SIGTERM');
process.exit(0);
