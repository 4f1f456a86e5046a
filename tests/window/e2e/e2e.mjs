// The window tests: the program as a user meets it, driven through WebDriver. Each flow is one ctest
// entry (node e2e.mjs FLOW PROGRAM BUILD_DIR, inside e2e.sh):
//   shell       the version from the core, the refused save dialog, a deep link from a second launch, a
//               secure context on app://localhost whose storage outlives a restart
//   custom      a custom connection to the OpenAI-format fake; an answer with code, a formula and a
//               labelled diagram drawn under the policy; a second answer stopped; the window closed;
//               after a restart both conversations are there; the key is in no file
//   anthropic   the same chat through the built-in Anthropic connection on the Anthropic-format fake
//   closing     the window closed while an answer is being written: the app still ends cleanly
//   local       a local model on the fake llama-server: started on the local models page, chatted with,
//               stopped there; no engine outlives the app
//   dev         the development flavour given --automation lets no WebDriver session in
//   locked      a key saved, the keychain locked, a chat at the fake: no key goes out, the chat's error
//               and the connections page say the keychain is locked
//   tools       a model on the OpenAI-format fake calls the test build's tool: the question shows, Allow
//               runs it, the second answer streams, and after a restart the conversation has its steps
//   downloads   "Get a model" against the model site's files on a local mirror: a header read (and the
//               note of one cut at 2 MB), a download paused, still paused after a restart, resumed
//               with a range and whole at the end, its image add-on in "{id}.vision", Delete removing
//               both folders, and a model of three shards in one folder
//   files       a CSV and a PNG attached through the button (the test flavour's dialogs answered from a
//               file) and sent: the fake's copy of the request holds both in the OpenAI form; reopened, the
//               message shows both; a stored document saved elsewhere with the same bytes; the deleted
//               conversation takes its kept copy along
//   local_api   signed in by a stored token, the local API switched on in Settings; the official OpenAI and
//               Anthropic clients list the models and chat, whole and streamed, on a cloud model; a new
//               key refuses the old one
//   assistant   signed in as for local_api; a program's assistant calls drive the app's chats on a cloud
//               model of the provider fake (status, chats, a followed answer, the test tool's question
//               decided, open, delete), the same message through the account site's relay, and a
//               cancel on either way closing the provider's stream
//   data        a 30,000-row CSV with 19-digit ids and a PNG picked (the dialogs answered from a file) and
//               imported with a kind changed: three progress steps, the table with its profiles, the ids
//               exact in a query, a refused DELETE; a column described, a note deleted and brought back,
//               the picture described and found; a DOCX dropped on the chat added from its chip; marked
//               local-only and bound to a chat: the cloud fake's requests hold nothing of it and no data
//               tools, the local model's query reads it, then the cloud model is refused the chat until
//               the mark is taken off
//   menu        the menu bar the page builds: Ctrl+N through XTEST opens a new chat; items activated by id
//               reach the page as "app-menu" in order, odd ids and quick repeats included; Ctrl+A, Ctrl+X
//               and Ctrl+V in the message box; one bar after a reload with the old objects freed; the
//               theme as the page's colour scheme; a picture of the screen with the File menu open
//   feedback    signed in on the account fake: an error thrown in the page's own code lands in the log as
//               its kind and places without its text; a run ended by SIGSEGV leaves its crash, whose
//               banner's report carries a capture of the window (a JPEG of more than one colour) and
//               no logs when they are switched off, and forgets the crash once sent; Dismiss deletes
//               the next one
//   speech      on a private pulseaudio whose microphone plays a tone, with a tiny whisper model that
//               writes nothing: the microphone button records with its clock and ring, and ends with the
//               sentence that nothing was heard
//   updates     signed in on the account fake, posing as a .deb install with a fake release area over
//               HTTPS (a package record, the package with its digest and minisign signature): the banner
//               comes to "ready"; "Restart to update" installs through a fake pkexec and the app comes back;
//               the desktop's notification service (a fake on the session bus) is told once, across two
//               restarts, that the version is ready
//   media       on a 64 GB processor (put in place through WebDriver) with the fake sd-server and a fake
//               hub: a picture and a video model downloaded, paused and resumed on their pages; a model
//               on the OpenAI-format fake asks for a 4k wallpaper (the Shape option "3840×2160", made at
//               1408 × 800, enlarged to 3840 × 2160), puts an attached logo on one (its pixels where the
//               geometry says), and makes a video (the server stopped after it); both models deleted
//   projects    a fixture repository opened through the scripted folder dialog; the model reads a file and
//               proposes a change to it and a new file; the review's diff, Apply, Undo with a conflict and
//               "Undo anyway"; a run that streams and one that is stopped; a terminal and its size; an
//               app's address; a commit in the log
//   gate        a command from a child frame of another origin is refused, a GET of a command is 405;
//               navigations a script makes open nothing, a link the user clicks opens the opener
//   connectors  programs and servers over HTTP added in Settings → Connectors (server-everything, the
//               SDK's OAuth server signed in through the fake browser); a model's calls allowed,
//               refused, turned off, stopped, and the next call on the same session; a program's
//               variable kept across an edit; a check cancelled while the program starts
//   web         inside the network tests' namespace, fixtures on a documentation address: the browser
//               pane exactly on its placeholder (in the window's own picture) after opening, a window
//               resize and a splitter drag, and at a desktop scale of 2; addresses typed in the bar
//               load and name the panel; Back; the pane hidden behind Settings and back on the chat,
//               and gone when the page is loaded again
//   connectors_github  GitHub by browser (the account website swapping the code) and by token on an
//               Enterprise host, on fakes under GitHub's names; read only at its MCP server; the
//               repositories; each disconnect leaving the credential store empty
//   web_tools   inside tests/netns/run: a model on the OpenAI-format fake searches with the user's search
//               server (a fake that answers only with its token), then with the results page set as the
//               search page; its browser_open to 10.0.0.5 is refused; it opens a fixture in the pane,
//               reads it, clicks its button and reads the new text; Stop during a slow reading keeps
//               "stopped" as the call's result
import assert from 'node:assert/strict';
import { execFile, execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import https from 'node:https';
import crypto from 'node:crypto';
import readline from 'node:readline';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import {
  By,
  Key,
  accountSite,
  certificates,
  dataDir,
  eventually,
  everythingOverHttp,
  everythingScript,
  filesHolding,
  freePort,
  httpPeer,
  launch,
  listening,
  mcpHttpPeer,
  modelMirror,
  providerFake,
  sdkPeer,
  signedInSite,
  sourceDir,
  until,
  webdriver,
  webProcessOf,
  workDir,
  xdgRoots,
} from './harness.mjs';

const [flow, program, buildDir] = process.argv.slice(2);
if (!flow || !program || !buildDir) {
  console.error('usage: e2e.mjs FLOW PROGRAM BUILD_DIR');
  process.exit(2);
}

// ---- the page, as a user reaches it -----------------------------------------------------------------

const byText = (tag, text) => By.xpath(`.//${tag}[normalize-space(.)=${JSON.stringify(text)}]`);
const byLabel = (label) => By.css(`[aria-label=${JSON.stringify(label)}]`);

async function find(driver, locator, what, ms = 60000) {
  return eventually(async () => {
    const found = await driver.findElements(locator);
    for (const el of found) if (await el.isDisplayed()) return el;
    return null;
  }, `${what} on screen`, ms);
}

async function click(driver, locator, what) {
  // A control drawn anew between finding and clicking (a progress line ticking over) is found again.
  for (let tries = 1; ; tries++) {
    const el = await find(driver, locator, what);
    try {
      await el.click();
      return el;
    } catch (e) {
      if (e?.name !== 'StaleElementReferenceError' || tries === 5) throw e;
    }
  }
}

// Clicks until `done` says the click was taken, as a user clicks again when nothing happened: on a
// loaded machine a control can still move when the click arrives, and it lands beside it.
async function clickUntil(driver, locator, what, done) {
  await click(driver, locator, what);
  let clicked = Date.now();
  await eventually(async () => {
    if (await done()) return true;
    if (Date.now() - clicked > 5000) {
      for (const el of await driver.findElements(locator)) if (await el.isDisplayed()) await el.click();
      clicked = Date.now();
    }
    return false;
  }, `${what} taken`);
}

// Every content-security-policy violation from now on is kept, for the test to ask about later.
async function watchPolicy(driver) {
  await driver.executeScript(`
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));`);
}

async function policyViolations(driver) {
  return driver.executeScript('return window.__policyViolations || ["the watcher is gone"]');
}

// A core command called the way the page calls it, through its bridge.
async function invoke(driver, name, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VELMORAN__.invoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: value === undefined ? null : value }),
       (error) => done({ refused: typeof error === 'string' ? error : String(error) }));`,
    name,
    args,
  );
}

// `label` is "Group: model", as the picker groups its models by connection ("Local" for this computer).
async function chooseModel(driver, label) {
  const select = await find(driver, By.css('.picker select'), 'the model picker');
  const at = label.indexOf(': ');
  const [group, name] = [label.slice(0, at), label.slice(at + 2)];
  const option = By.xpath(
    `.//optgroup[@label=${JSON.stringify(group)}]/option[normalize-space(.)=${JSON.stringify(name)}]`);
  // Reaching for the picker makes it read the models.
  await clickUntil(driver, By.css('.picker select'), 'the model picker',
    async () => (await select.findElements(option)).length > 0);
  await select.findElement(option).click();
}

async function send(driver, text) {
  const box = await find(driver, By.css('.composer textarea'), 'the message box');
  await box.click();
  await box.sendKeys(text, Key.ENTER);
}

// The last assistant message once it is stored (the live one has the class "live").
async function lastAnswer(driver, ms = 60000) {
  return eventually(async () => {
    const answers = await driver.findElements(By.css('li.message.assistant:not(.live)'));
    return answers.length ? answers[answers.length - 1] : null;
  }, 'a finished answer', ms);
}

async function conversationTitles(driver) {
  return driver.executeScript(
    `return Array.from(document.querySelectorAll('nav.conversations button.conversation'), (b) => b.textContent)`,
  );
}

// ---- the run: start, close and the checks after it ------------------------------------------------

// The window last opened, for a picture and the page's own words when a flow fails.
let lastDriver = null;

async function start(env = {}) {
  const run = await launch({ program, env });
  const driver = await run.connect();
  lastDriver = driver;
  await find(driver, By.css('nav.conversations'), 'the conversation list');
  await watchPolicy(driver);
  return { run, driver };
}

// Closes the window the way a session does; the app must end by itself with 0 and leave no crash file.
async function closeWindow({ run, driver }) {
  await driver.close();
  const { code, signal } = await Promise.race([
    run.exited,
    new Promise((_, reject) => setTimeout(() => reject(new Error('the app did not end after its window closed')), 60000)),
  ]);
  await driver.quit().catch(() => {});
  await run.stopDriver();
  // The app's own handler leaves the crash's stack in its crash file.
  const crashFile = path.join(dataDir, 'last-crash.txt');
  const crashText = () => (fs.existsSync(crashFile) ? `\ncrash file:\n${fs.readFileSync(crashFile, 'utf8')}` : '');
  assert.equal(signal, null, `the app was ended by ${signal}\n${run.log()}${signal ? crashText() : ''}`);
  assert.equal(code, 0, `the app exited with ${code}\n${run.log()}`);
  assert.ok(!fs.existsSync(path.join(dataDir, 'last-crash.txt')), 'a crash file after a clean exit');
}

async function screenshot(driver, name) {
  // What the page holds now is drawn by the second frame from here.
  await driver.executeAsyncScript(
    'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
  // WebDriver's picture waits for the next frame the window is shown, and where frames go to the window
  // in shared memory (a software GL) a page with nothing new to draw shows none: a transparent pixel
  // moves each frame until the picture is taken, which changes nothing in it.
  await driver.executeScript(`const dot = document.createElement('div');
    dot.style.cssText = 'position:fixed;top:0;left:0;width:1px;height:1px;background:transparent;pointer-events:none';
    document.body.appendChild(dot);
    let on = true;
    const move = () => { if (!on) return dot.remove(); dot.style.left = dot.style.left === '0px' ? '1px' : '0px'; requestAnimationFrame(move); };
    window.__e2eStopDot = () => { on = false; };
    requestAnimationFrame(move);`);
  const png = await driver.takeScreenshot();
  await driver.executeScript('window.__e2eStopDot?.(); delete window.__e2eStopDot;');
  const file = path.join(buildDir, `e2e-${name}.png`);
  fs.writeFileSync(file, Buffer.from(png, 'base64'));
  console.log(`screenshot: ${file}`);
}

// The key is kept by the credential store alone: no file in any folder the app was given (its own, WebKit's
// site data and cache, whatever a library put beside them) holds it. The keyring's own file is there too,
// but encrypted.
function assertKeyNowhere(key) {
  const holders = xdgRoots.flatMap((dir) => filesHolding(dir, key));
  assert.deepEqual(holders, [], 'files holding the key');
}

// ---- answers of the fakes -------------------------------------------------------------------------

export const richAnswer = [
  'Here is the plan.',
  '',
  '```python',
  'def area(r):',
  '    return 3.14159 * r * r',
  '```',
  '',
  'The area is $A = \\pi r^2$ for a circle.',
  '',
  '```mermaid',
  'graph TD',
  '  A[Start here] --> B[Finish there]',
  '```',
  '',
  'That is all.',
].join('\n');
const partialWords = 'These words arrive before the stop';

// Splits `text` into pieces of about `size` characters (a formula or fence may be cut anywhere).
function pieces(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}

const openAiEvents = (text) => [
  ...pieces(text, 23).map((p) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: p } }] })}\n\n`),
  'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":40}}\n\n',
  'data: [DONE]\n\n',
];

// The first chat's answer is the rich text, whole; the second's only its first words, without the
// `closing` events that would end it, and then nothing more until it is stopped.
const richThenHeld = (events, closing) => [
  { pieces: events(richAnswer), interval_ms: 5 },
  { pieces: events(partialWords).slice(0, -closing), interval_ms: 5, hold: true },
];

// ---- the flows --------------------------------------------------------------------------------------

// What the shell flow's page keeps in its local storage.
const keptValue = 'kept by the e2e shell flow';

// The checks a page can make of its window: the core's version, a framework call the window may not
// make, and a deep link handed over by a second launch.
async function shellFlow() {
  const session = await start();
  const { driver, run } = session;
  assert.deepEqual(await invoke(driver, 'plugin:app|version'), { ok: '0.3.0' });
  assert.deepEqual(await invoke(driver, 'plugin:dialog|save', {}), {
    refused: 'Command plugin:dialog|save not allowed by ACL',
  });
  await driver.executeScript(`
    window.__deepLinks = [];
    window.__VELMORAN__.listen('deep-link://new-url', (e) => window.__deepLinks.push(e.payload));`);
  // listen() resolves once the core has the listener; wait for that before the second launch.
  await eventually(() => invoke(driver, 'plugin:app|version'), 'the listener in place');
  const second = spawnSync(program, ['velmoran://open'], {
    env: { ...process.env, VELMORAN_FLAVOUR: 'test' },
    timeout: 60000,
  });
  assert.equal(second.status, 0, `the second launch exited with ${second.status}: ${second.stderr}`);
  const links = await eventually(async () => {
    const got = await driver.executeScript('return window.__deepLinks');
    return got.length ? got : null;
  }, 'the deep link in the running page');
  assert.deepEqual(links, [['velmoran://open']]);
  assert.deepEqual(await invoke(driver, 'plugin:deep-link|get_current'), { ok: ['velmoran://open'] });
  // Request ids need a secure context; what the page keeps needs an origin of its own that outlives
  // the process.
  assert.deepEqual(
    await driver.executeScript(
      `localStorage.setItem('e2e', ${JSON.stringify(keptValue)});
       return [window.isSecureContext, typeof crypto.randomUUID, location.origin];`,
    ),
    [true, 'function', 'app://localhost'],
  );
  void run;
  await closeWindow(session);
  const again = await start();
  assert.equal(await again.driver.executeScript(`return localStorage.getItem('e2e')`), keptValue);
  await closeWindow(again);
  // The search that finds no key in the app's files finds what the page kept, so it sees WebKit's storage.
  assert.notDeepEqual(xdgRoots.flatMap((dir) => filesHolding(dir, keptValue)), [], 'files holding the kept value');
}

// A session refused: the development flavour has no automation, whatever its arguments say. WebKitWebDriver
// answers a browser that will not be driven with a session-not-created error of this reason; any other
// failure (the driver or its connection to the inspector at fault) says nothing of the flavour and fails
// the flow.
const kRefusalReason = 'Failed to match capabilities';

async function devFlow() {
  const run = await launch({ program, flavour: 'dev' });
  // The web context is up once its inspector server listens; only then is a refusal the flavour's.
  await eventually(() => listening(run.inspector), "the window's inspector server listening");
  for (let i = 0; i < 3; i++) {
    let driver;
    try {
      driver = await new webdriver.Builder()
        .usingServer(run.server)
        .withCapabilities({ browserName: 'Velmoran' })
        .build();
    } catch (e) {
      assert.ok(e instanceof webdriver.error.SessionNotCreatedError,
        `attempt ${i + 1}: not a refusal: ${e.name}: ${e.message}`);
      assert.equal(e.message, kRefusalReason, `attempt ${i + 1}: the refusal's reason`);
      continue;
    }
    await driver.quit().catch(() => {});
    assert.fail('the development flavour let a WebDriver session in');
  }
  assert.equal(run.app.exitCode, null, `the app ended: ${run.log()}`);
  run.app.kill('SIGTERM');
  const { code } = await run.exited;
  assert.equal(code, 0, run.log());
  await run.stopDriver();
}

// The system's opener for web addresses, as the desktop finds it: a handler that writes down each
// address it is given, and then runs `then` on it when given (a command line that the address ends).
function installOpener(then = '') {
  const opened = path.join(workDir, 'opened.txt');
  const script = path.join(workDir, 'e2e-opener.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n${then ? `exec ${then} "$1"\n` : ''}`, { mode: 0o755 });
  const applications = path.join(process.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(path.join(applications, 'e2e-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=E2E opener\nExec=${script} %u\nNoDisplay=true\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\n');
  fs.mkdirSync(process.env.XDG_CONFIG_HOME, { recursive: true });
  fs.writeFileSync(path.join(process.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-opener.desktop\nx-scheme-handler/https=e2e-opener.desktop\n');
  return () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []);
}

// A request the way a page could send one without the bridge; answers status and body text.
async function fetchFrom(driver, url, init) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     fetch(arguments[0], arguments[1]).then(
       async (r) => done({ status: r.status, type: r.type, body: r.type === 'opaque' ? null : await r.text() }),
       (e) => done({ failed: String(e) }));`,
    url,
    init,
  );
}

async function memoryTexts(driver) {
  const listed = await invoke(driver, 'memory_list');
  assert.ok(listed.ok, `memory_list: ${JSON.stringify(listed)}`);
  return listed.ok.map((m) => m.text);
}

async function gateFlow() {
  const openedAddresses = installOpener();
  const session = await start();
  const { driver } = session;
  // The app's own bridge passes the gate, whatever origin header this WebKit sends.
  assert.deepEqual(await invoke(driver, 'memory_list'), { ok: [] });
  const added = await invoke(driver, 'memory_add', { text: 'from the app', origin: 'user' });
  assert.ok(added.ok, `memory_add: ${JSON.stringify(added)}`);

  // A GET (a link, an image, a frame aimed at the scheme) never runs a command.
  for (const name of ['memory_list', 'plugin:app|version']) {
    const got = await fetchFrom(driver, `ipc://localhost/${encodeURIComponent(name)}`, { method: 'GET' });
    assert.equal(got.status, 405, `GET ${name}: ${JSON.stringify(got)}`);
  }

  // A request that is not the bridge's (a form, a plain fetch, which carry no Origin) runs nothing, and
  // neither does a call from a child frame of another (opaque) origin, plain or with CORS.
  const body = (text) => JSON.stringify({ text, origin: 'user' });
  await fetchFrom(driver, 'ipc://localhost/memory_add', { method: 'POST', mode: 'no-cors', body: body('plain') });
  await driver.executeScript(`
    const frame = document.createElement('iframe');
    frame.id = 'e2e-foreign';
    frame.setAttribute('sandbox', 'allow-scripts');
    document.body.appendChild(frame);`);
  await driver.switchTo().frame(await find(driver, By.css('#e2e-foreign'), 'the foreign frame'));
  assert.equal(await driver.executeScript('return self.origin'), 'null');
  // Each settles once the core has answered it.
  await fetchFrom(driver, 'ipc://localhost/memory_add', { method: 'POST', mode: 'no-cors', body: body('frame plain') });
  await fetchFrom(driver, 'ipc://localhost/memory_add', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: body('frame cors'),
  });
  await driver.switchTo().defaultContent();
  assert.deepEqual(await memoryTexts(driver), ['from the app']);

  // Navigations the page makes by itself open nothing; a link the user clicks opens the opener. The
  // scripted ones go first: once the click's address arrives, any of theirs would have arrived too.
  await driver.executeScript(`location.href = 'https://example.invalid/scripted-location';`);
  await driver.executeScript(`
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = 'https://example.invalid/scripted-form';
    document.body.appendChild(form);
    form.submit();`);
  await driver.executeScript(`
    const meta = document.createElement('meta');
    meta.httpEquiv = 'refresh';
    meta.content = '0;url=https://example.invalid/meta-refresh';
    document.head.appendChild(meta);`);
  await driver.executeScript(`
    const a = document.createElement('a');
    a.id = 'e2e-link';
    a.href = 'https://example.invalid/clicked';
    a.textContent = 'a link in an answer';
    a.style = 'position:fixed;top:10px;left:10px;z-index:99999;background:white;padding:8px';
    document.body.appendChild(a);`);
  await click(driver, By.css('#e2e-link'), 'the link');
  const opened = await eventually(async () => {
    const got = openedAddresses();
    return got.includes('https://example.invalid/clicked') ? got : null;
  }, 'the clicked address at the opener');
  assert.deepEqual(opened, ['https://example.invalid/clicked']);
  assert.equal(await driver.executeScript('return location.origin'), 'app://localhost');
  await closeWindow(session);
  assert.deepEqual(openedAddresses(), ['https://example.invalid/clicked']);
}

// A page's button opens its page, or closes it again when it is open. The list above the buttons can
// still grow as it loads and push them down between finding one and the click landing, which then hits
// the button below: clicked again until this button's state has changed (React renders a click at once).
async function openPage(driver, name) {
  const button = By.xpath(`//nav[@aria-label="Pages"]//button[normalize-space(.)=${JSON.stringify(name)}]`);
  const pressed = async () => (await driver.findElement(button).getAttribute('aria-pressed')) === 'true';
  const before = await pressed();
  await eventually(async () => {
    // A click that took effect after the wait below gave up must not be undone by a second one.
    if ((await pressed()) !== before) return true;
    await click(driver, button, `the ${name} page button`);
    for (let i = 0; i < 10; ++i) {
      if ((await pressed()) !== before) return true;
      await new Promise((r) => setTimeout(r, 50));
    }
    return false;
  }, `the ${name} page button taking the click`);
}

// The control a visible label names, as a user finds a field by its label.
async function field(driver, label, scope = driver) {
  const tag = await eventually(async () => {
    for (const l of await scope.findElements(By.xpath(`.//label[normalize-space(.)=${JSON.stringify(label)}]`)))
      if (await l.getAttribute('for')) return l;
    return null;
  }, `the field "${label}"`);
  return driver.findElement(By.id(await tag.getAttribute('for')));
}

async function status(driver, text) {
  await eventually(async () => {
    for (const s of await driver.findElements(By.css('[role="status"]')))
      if ((await s.getAttribute('textContent')).includes(text)) return true;
    return false;
  }, `"${text}" said`);
}

// The connections page, once its lists have come: before that its controls still move as they fill in,
// and a click aimed at one lands beside it.
async function openConnections(driver) {
  await openPage(driver, 'Connections');
  await eventually(
    () =>
      driver.executeScript(`
        const providers = document.querySelectorAll('ul[aria-label="Providers"] > li').length;
        const own = document.querySelectorAll('ul[aria-label="Your connections"] > li').length;
        return providers > 0 && (own > 0 || document.querySelector('section.connections p.empty') !== null);`),
    'the connections listed',
  );
}

// A custom connection made on the connections page, then back to a new chat.
async function addCustomConnection(driver, { name, baseUrl, key, models = 1 }) {
  await openConnections(driver);
  const kind = await field(driver, 'Add a connection to');
  await kind.findElement(byText('option', 'OpenAI-compatible')).click();
  const formLocator = By.css('form[aria-label="New OpenAI-compatible connection"]');
  await clickUntil(driver, byText('button', 'Add'), 'the Add button',
    async () => (await driver.findElements(formLocator)).length > 0);
  const form = await find(driver, formLocator, 'the new connection form');
  await (await field(driver, 'Name', form)).sendKeys(name);
  await (await field(driver, 'Server address', form)).sendKeys(baseUrl);
  await (await field(driver, 'API key (optional)', form)).sendKeys(key);
  await form.findElement(byText('button', 'Save')).click();
  await status(driver, `Saved ${name}. ${models === 1 ? '1 model is' : `${models} models are`} in the model picker.`);
  const mine = await find(driver, By.css('ul[aria-label="Your connections"]'), 'the list of own connections');
  assert.match(await mine.getAttribute('textContent'), new RegExp(name));
  await click(driver, byText('button', 'New chat'), 'the New chat button');
}

// A built-in connection keyed on the connections page; the key field is empty again once it is kept.
async function keyBuiltIn(driver, { name, key }) {
  await openConnections(driver);
  const form = await find(driver, By.css(`form[aria-label=${JSON.stringify(name)}]`), `the ${name} row`);
  const input = await field(driver, `API key for ${name}`, form);
  await input.sendKeys(key);
  await form.findElement(byLabel(`Save the ${name} key`)).click();
  await status(driver, `Saved ${name}.`);
  assert.equal(await input.getAttribute('value'), '', 'the key stays in its field');
  await click(driver, byText('button', 'New chat'), 'the New chat button');
}

// The checks of an answer that holds the rich text above: highlighted code, typeset math and the
// diagram drawn with its labels.
async function assertRichAnswer(driver, answer) {
  const code = await find(driver, By.css('li.message.assistant .markdown pre code.hljs'), 'the highlighted code');
  assert.match(await code.getText(), /def area\(r\):/);
  assert.ok((await answer.findElements(By.css('.hljs-keyword'))).length > 0, 'no highlighted keyword');
  const math = await answer.findElements(By.css('.katex'));
  assert.ok(math.length > 0, 'the formula was not typeset');
  await eventually(async () => {
    const drawn = await answer.findElements(By.css('.diagram[data-drawn="yes"] svg'));
    if (drawn.length === 0) return false;
    const labels = await drawn[0].getText();
    return labels.includes('Start here') && labels.includes('Finish there');
  }, 'the diagram drawn with its labels');
  assert.deepEqual(await policyViolations(driver), [], 'content-security-policy violations');
}

// One chat: a model picked from the picker, a message, an answer. `expect` decides what the answer must
// show; "stop" clicks Stop once the answer has begun.
async function chat(driver, { model, message, stop }) {
  await chooseModel(driver, model);
  await send(driver, message);
  if (stop) {
    await eventually(async () => {
      const live = await driver.findElements(By.css('li.message.assistant.live'));
      return live.length > 0 && (await live[0].getText()).includes(stop);
    }, 'the answer begun');
    await click(driver, byText('button', 'Stop'), 'the Stop button');
  }
  return lastAnswer(driver);
}

async function openConversation(driver, title) {
  await click(driver, By.xpath(`//nav[@aria-label="Conversations"]//button[normalize-space(.)=${JSON.stringify(title)}]`),
    `the conversation "${title}"`);
}

// Two conversations through one cloud connection, the window closed, and both found again after a
// restart. `connect` makes the connection usable and gives the picker's label of its model.
async function cloudFlow({ name, fake, connect, key }) {
  const env = { VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca };
  const first = await start(env);
  const model = await connect(first.driver);

  const rich = await chat(first.driver, { model, message: 'Show me the plan' });
  await assertRichAnswer(first.driver, rich);
  await screenshot(first.driver, `${name}-answer`);

  await click(first.driver, byText('button', 'New chat'), 'the New chat button');
  const stopped = await chat(first.driver, { model, message: 'Write a long story', stop: partialWords });
  assert.match(await stopped.getText(), new RegExp(partialWords));
  assert.match(await stopped.findElement(By.css('.meta')).getText(), /stopped/);
  await screenshot(first.driver, name);
  await closeWindow(first);

  const second = await start(env);
  const titles = await eventually(async () => {
    const t = await conversationTitles(second.driver);
    return t.length === 2 ? t : null;
  }, 'both conversations in the list');
  assert.deepEqual([...titles].sort(), ['Show me the plan', 'Write a long story']);
  await openConversation(second.driver, 'Show me the plan');
  await assertRichAnswer(second.driver, await lastAnswer(second.driver));
  await openConversation(second.driver, 'Write a long story');
  const again = await lastAnswer(second.driver);
  assert.match(await again.getText(), new RegExp(partialWords));
  assert.match(await again.findElement(By.css('.meta')).getText(), /stopped/);
  await closeWindow(second);
  fake.stop();
  if (key) assertKeyNowhere(key);
}

const anthropicEvents = (text) => {
  const event = (name, data) => `event: ${name}\ndata: ${JSON.stringify({ type: name, ...data })}\n\n`;
  return [
    event('message_start', {
      message: { id: 'msg_e2e', type: 'message', role: 'assistant', model: 'claude-e2e', content: [],
        stop_reason: null, usage: { input_tokens: 12, output_tokens: 1 } },
    }),
    event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }),
    event('ping', {}),
    ...pieces(text, 19).map((p) => event('content_block_delta', { index: 0, delta: { type: 'text_delta', text: p } })),
    event('content_block_stop', { index: 0 }),
    event('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 40 } }),
    event('message_stop', {}),
  ];
};

async function anthropicFlow() {
  const host = 'api.anthropic.com';
  const key = 'sk-ant-e2e-7d2b94c1';
  const auth = { header: 'x-api-key', value: key };
  const refusal = { status: 401, body: JSON.stringify({ type: 'error', error: { type: 'authentication_error', message: 'invalid x-api-key' } }) };
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models?limit=100', auth, refusal,
        answer: { body: JSON.stringify({ data: [{ type: 'model', id: 'claude-e2e', display_name: 'Claude E2E' }], has_more: false }) } },
      { host, method: 'POST', target: '/v1/messages', auth, refusal,
        headers: { 'anthropic-version': '2023-06-01' },
        answers: richThenHeld(anthropicEvents, 3) },
    ],
    [host],
  );
  await cloudFlow({
    name: 'anthropic',
    fake,
    key,
    connect: async (driver) => {
      await keyBuiltIn(driver, { name: 'Anthropic', key });
      return 'Anthropic: Claude E2E';
    },
  });
  const chats = fake.requests().filter((r) => r.target === '/v1/messages');
  assert.equal(chats.length, 2);
  for (const r of chats) {
    assert.equal(r.verdict, 'ok');
    const body = JSON.parse(Buffer.from(r.body_b64, 'base64').toString('utf8'));
    assert.equal(body.model, 'claude-e2e');
    assert.ok(body.max_tokens > 0, 'no max_tokens in the Anthropic body');
  }
}

// The fake engine as an installed, checked build in the runtime folder, and a model whose head is the
// fake's script: it answers each chat with `events`.
function installFakeEngine(modelId, file, events, head = []) {
  const build = path.join(dataDir, 'runtime', 'b12110', 'cpu');
  fs.mkdirSync(path.join(build, 'bin'), { recursive: true });
  fs.copyFileSync(process.env.VELMORAN_FAKE_ENGINE, path.join(build, 'bin', 'llama-server'));
  fs.chmodSync(path.join(build, 'bin', 'llama-server'), 0o755);
  const lib = process.env.VELMORAN_FAKE_ENGINE_LIB;
  fs.copyFileSync(lib, path.join(build, 'bin', path.basename(lib)));
  fs.writeFileSync(path.join(build, 'ready-signed'), '');
  const escape = (text) => text.replace(/\\/g, '\\\\').replace(/\n/g, '\\n');
  const model = path.join(dataDir, 'models', modelId, file);
  fs.mkdirSync(path.dirname(model), { recursive: true });
  fs.writeFileSync(model, `${[...head, ...events.map((e) => `piece=${escape(e)}`)].join('\n')}\npause_ms=5\nend\n`);
  // Its description, as a download writes it: big enough to be a real chat model.
  fs.writeFileSync(path.join(path.dirname(model), 'model.json'),
    JSON.stringify({ name: 'E2E Local', parameters: 1_000_000_000, contextLength: 8192, file }));
}

// The state a model's row on the local models page reads.
async function modelState(driver, name) {
  const row = await find(driver, By.css(`li.model[aria-label=${JSON.stringify(name)}]`), `the model ${name}`);
  return row.findElement(By.css('[role="status"]')).getAttribute('textContent');
}

async function modelRow(driver, name, state) {
  await eventually(async () => (await modelState(driver, name)) === state, `${name} ${state}`);
}

// Started for chat on the local models page, as a user starts it, then back to a new chat.
async function startLocalModel(driver, { name }) {
  await openPage(driver, 'Local models');
  await modelRow(driver, name, 'Off');
  await clickUntil(driver, byLabel(`Start ${name} for chat`), 'the Start button',
    async () => (await modelState(driver, name)) !== 'Off');
  await modelRow(driver, name, 'Ready for chat');
  await click(driver, byText('button', 'New chat'), 'the New chat button');
}

async function stopLocalModel(driver, { name }) {
  await openPage(driver, 'Local models');
  await clickUntil(driver, byLabel(`Stop ${name}`), 'the Stop button',
    async () => (await modelState(driver, name)) !== 'Ready for chat');
  await modelRow(driver, name, 'Off');
}

async function localFlow() {
  const modelId = 'e2e-local';
  installFakeEngine(modelId, 'model.gguf', openAiEvents(richAnswer));
  const session = await start();
  const { driver } = session;
  await startLocalModel(driver, { name: 'E2E Local' });
  const answer = await chat(driver, { model: 'Local: E2E Local', message: 'Show me the plan' });
  await assertRichAnswer(driver, answer);
  await screenshot(driver, 'local');
  await stopLocalModel(driver, { name: 'E2E Local' });
  const servers = await invoke(driver, 'servers_list');
  assert.deepEqual(servers.ok.filter((s) => s.role === `chat-${modelId}`), [], 'the server still runs');
  await closeWindow(session);
  const engines = spawnSync('pgrep', ['-f', path.join(dataDir, 'runtime')]);
  assert.notEqual(engines.status, 0, 'an engine outlived the app');
}

// The model site's files for the downloads flow, from the GGUF fixture writer: a model (its header, then
// filler so that a pause lands part way), one whose header is cut at 2 MiB, three shards and an add-on.
function modelSite() {
  const fixtures = fs.mkdtempSync(path.join(workDir, 'gguf-'));
  execFileSync('/usr/bin/python3', [path.join(sourceDir, 'tests/peers/make_gguf_fixtures.py'), fixtures]);
  const root = fs.mkdtempSync(path.join(workDir, 'site-'));
  const put = (file, bytes) => {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), bytes);
  };
  const fixture = (name) => fs.readFileSync(path.join(fixtures, `${name}.gguf`));
  const filled = (name, size, seed) => {
    const out = Buffer.alloc(size);
    for (let i = 0; i < size; i++) out[i] = (i * 131 + seed) % 251;
    fixture(name).copy(out);
    return out;
  };
  put('org/tiny/model-tensors.gguf', filled('model-tensors', 12 << 20, 3));
  put('org/tiny/mmproj/clip.gguf', fixture('clip'));
  put('org/big/big-vocab.gguf', fixture('big-vocab'));
  for (let i = 1; i <= 3; i++) put(`org/split/split-0000${i}-of-00003.gguf`, filled('model-tensors', 40_000 + i, i));
  return root;
}

async function typeInto(driver, label, text) {
  const input = await find(driver, byLabel(label), `the field ${label}`);
  await input.clear();
  await input.sendKeys(text);
}

async function readModelHeader(driver, address, wanted) {
  await typeInto(driver, 'File address', address);
  await click(driver, byText('button', 'Read the header'), 'the Read the header button');
  await eventually(async () => (await driver.findElement(By.css('.get-model')).getAttribute('textContent')).includes(wanted),
    `the header of ${address}`);
}

async function downloadLine(driver, name) {
  const row = await find(driver, By.css(`li.model[aria-label=${JSON.stringify(name)}]`), `the row of ${name}`);
  const lines = await row.findElements(By.css('.download-line'));
  return lines.length ? lines[0].getAttribute('textContent') : null;
}

async function downloadsFlow() {
  const site = modelSite();
  // About 1.5 MiB a second: the 12 MiB model takes some eight seconds, long enough to pause it part way.
  const mirror = await modelMirror(site, ['huggingface.co'], 1_500_000);
  const env = { VELMORAN_TEST_HOSTS: mirror.hosts, VELMORAN_TEST_CA: mirror.ca };
  const name = 'Tiny Llama 1B Instruct';
  const id = 'org--tiny--model-tensors';
  const folder = (i) => path.join(dataDir, 'models', i);

  const first = await start(env);
  let driver = first.driver;
  await openPage(driver, 'Local models');
  await readModelHeader(driver, 'https://huggingface.co/org/big/blob/main/big-vocab.gguf', 'Only the first 2 MB could be read; some details are missing.');
  assert.match(await driver.findElement(By.css('.header-facts')).getAttribute('textContent'), /Vocabulary200,000 tokens/);
  await readModelHeader(driver, 'https://huggingface.co/org/tiny/blob/main/model-tensors.gguf', name);
  const facts = await driver.findElement(By.css('.header-facts')).getAttribute('textContent');
  for (const part of ['Architecturellama', 'Size1.1B', 'QuantisationQ4_K_M', 'Context length131,072 tokens', 'Layers16'])
    assert.ok(facts.includes(part), `the header view lacks ${part}: ${facts}`);
  await screenshot(driver, 'downloads-header');
  await typeInto(driver, 'Image add-on', 'mmproj/clip.gguf');
  await click(driver, byLabel(`Download ${name}`), 'the Download button');
  await eventually(async () => /^Downloading /.test((await downloadLine(driver, name)) ?? ''), 'the download under way');
  // Some bytes first: on a slow build the line shows before the first piece has been written.
  const part = path.join(folder(id), 'model-tensors.gguf.part');
  await eventually(() => fs.existsSync(part) && fs.statSync(part).size > 0, 'the first bytes written');
  // The rows still change as the add-on's download joins them, and a click can land beside the button:
  // pressed again while the line still says it downloads.
  await eventually(async () => {
    const line = (await downloadLine(driver, name)) ?? '';
    if (/^Paused at /.test(line)) return true;
    const pause = await driver.findElements(byLabel(`Pause the download of ${name}`));
    if (pause.length > 0) await pause[0].click().catch(() => {});
    await new Promise((r) => setTimeout(r, 500));
    return /^Paused at /.test((await downloadLine(driver, name)) ?? '');
  }, 'the download paused');
  const pausedAt = fs.statSync(part).size;
  assert.ok(pausedAt > 0 && pausedAt < 12 << 20, `paused at ${pausedAt} bytes`);
  // The add-on is a download of its own, which may still stand unfinished here: the model's Resume
  // after the restart takes it up too.
  const addOn = path.join(folder(`${id}.vision`), 'clip.gguf');
  await closeWindow(first);

  const second = await start(env);
  driver = second.driver;
  await openPage(driver, 'Local models');
  await eventually(async () => /^Paused at \d+% · /.test((await downloadLine(driver, name)) ?? ''), 'still paused after the restart');
  await click(driver, byLabel(`Resume the download of ${name}`), 'the Resume button');
  await eventually(async () => (await downloadLine(driver, name)) === null && (await modelState(driver, name)) === 'Off', 'the download finished');
  const ranged = mirror.requests().filter((r) => r.target === '/org/tiny/resolve/main/model-tensors.gguf');
  assert.ok(ranged.some((r) => /^bytes=[1-9]\d*-$/.test(r.range ?? '')), `no ranged request: ${JSON.stringify(ranged)}`);
  assert.ok(fs.readFileSync(path.join(folder(id), 'model-tensors.gguf')).equals(fs.readFileSync(path.join(site, 'org/tiny/model-tensors.gguf'))),
    'the model file differs from the site');
  await eventually(() => fs.existsSync(addOn), 'the image add-on downloaded');

  await click(driver, byLabel(`Delete ${name}`), 'the Delete button');
  await click(driver, byText('button', 'Delete'), 'the confirmation');
  await eventually(async () => !fs.existsSync(folder(id)) && !fs.existsSync(folder(`${id}.vision`)), 'both folders deleted');

  await readModelHeader(driver, 'https://huggingface.co/org/split/blob/main/split-00001-of-00003.gguf', name);
  await click(driver, byLabel(`Download ${name}`), 'the Download button');
  const split = folder('org--split--split-00001-of-00003');
  await eventually(async () => {
    const scan = await invoke(driver, 'models_scan');
    const entry = (scan.ok ?? []).find((e) => e.id === 'org--split--split-00001-of-00003');
    return entry && entry.files.length === 3 && entry.files.every((f) => !f.partial);
  }, 'the three shards in one folder');
  for (let i = 1; i <= 3; i++)
    assert.ok(fs.readFileSync(path.join(split, `split-0000${i}-of-00003.gguf`)).equals(fs.readFileSync(path.join(site, `org/split/split-0000${i}-of-00003.gguf`))));
  await closeWindow(second);
  mirror.stop();
}

async function customFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-custom-5f1c0e9a';
  const auth = { bearer: key };
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: richThenHeld(openAiEvents, 2) },
    ],
    [host],
  );
  await cloudFlow({
    name: 'custom',
    fake,
    key,
    connect: async (driver) => {
      await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
      return 'Fake models: e2e-model';
    },
  });
  // The chats went out as the OpenAI format asks, with the key as the bearer credential.
  const chats = fake.requests().filter((r) => r.target === '/v1/chat/completions');
  assert.equal(chats.length, 2);
  for (const r of chats) assert.equal(r.verdict, 'ok');
}

// The model's first answer calls the test build's tool; the second one says what the tool answered.
const toolCallId = 'call_e2e_tool';
const toolCallEvents = [
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'Let me run it.' } }] })}\n\n`,
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: toolCallId, type: 'function',
    function: { name: 'test_tool', arguments: '{"text":' } }] } }] })}\n\n`,
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, function: { arguments: '"ping"}' } }] } }] })}\n\n`,
  'data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}\n\n',
  'data: [DONE]\n\n',
];
const toolAnswer = 'The tool answered ping, so all is well.';

async function assertToolAnswer(driver) {
  const answer = await lastAnswer(driver);
  await eventually(async () => (await answer.getText()).includes(toolAnswer), 'the second answer');
  assert.match(await answer.getText(), /Let me run it\./);
  const steps = await answer.findElements(By.css('ul.steps li'));
  assert.deepEqual(await Promise.all(steps.map((s) => s.getText())), ['Ran the test tool: “ping”']);
}

// The web tools every turn offers, the browser pane's among them while the user allows them (the default).
const kWebToolNames = ['web_search', 'fetch_page', 'read_rendered_page', 'browser_open', 'browser_back', 'browser_forward', 'browser_reload',
  'browser_read', 'browser_scroll', 'browser_click', 'browser_type', 'browser_media'];

async function toolsFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-tools-9b3e51d2';
  const auth = { bearer: key };
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [{ pieces: toolCallEvents, interval_ms: 5 }, { pieces: openAiEvents(toolAnswer), interval_ms: 5 }] },
    ],
    [host],
  );
  const env = { VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca };
  const first = await start(env);
  await addCustomConnection(first.driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  await chooseModel(first.driver, 'Fake models: e2e-model');
  await send(first.driver, 'Run the test tool');
  const card = await find(first.driver, byLabel('Permission question'), 'the permission question');
  assert.equal(await card.findElement(By.css('p')).getText(), 'Run the test tool with “ping”?');
  // Nothing runs before the user allows it: one request so far.
  assert.equal(fake.requests().filter((r) => r.target === '/v1/chat/completions').length, 1);
  await card.findElement(byText('button', 'Run it')).click();
  await assertToolAnswer(first.driver);
  await screenshot(first.driver, 'tools');
  await closeWindow(first);

  const chats = fake.requests().filter((r) => r.target === '/v1/chat/completions');
  assert.equal(chats.length, 2);
  const [asked, answered] = chats.map((r) => JSON.parse(Buffer.from(r.body_b64, 'base64').toString('utf8')));
  assert.deepEqual(asked.tools.map((t) => t.function.name).sort(), ['ask_questions', 'create_image', 'create_video', 'test_tool', ...kWebToolNames].sort());
  // The result goes back under the id of the call it answers.
  assert.deepEqual(answered.messages.slice(-2).map((m) => [m.role, m.tool_calls?.[0]?.id ?? m.tool_call_id]),
    [['assistant', toolCallId], ['tool', toolCallId]]);
  assert.equal(answered.messages.at(-1).content, 'The test tool says: ping');

  const listings = () => fake.requests().filter((r) => r.target === '/v1/models').length;
  const listed = listings();
  const second = await start(env);
  await openConversation(second.driver, 'Run the test tool');
  await assertToolAnswer(second.driver);
  // The window closes once the start's model listing is answered: a listing still on its way when the
  // app ends is not what this flow checks.
  await eventually(async () => listings() > listed, 'the model listing of the second start');
  await closeWindow(second);
  fake.stop();
}

async function lockedFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-locked-3c8d1a70';
  const auth = { bearer: key };
  const refusal = { status: 401, body: JSON.stringify({ error: { message: 'missing key' } }) };
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth, refusal,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth, refusal, answers: [openAiEvents('unused')] },
    ],
    [host],
  );
  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca });
  const { driver } = session;
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  const locked = spawnSync('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.secrets',
    '/org/freedesktop/secrets', 'org.freedesktop.Secret.Service.Lock',
    'array:objpath:/org/freedesktop/secrets/aliases/default'], { timeout: 60000 });
  assert.equal(locked.status, 0, `locking the keychain: ${locked.stderr}`);

  // Every read of a locked key makes the keyring ask to be unlocked; the user turns each request down
  // (closes it), as one who can't unlock now would.
  let stop = false;
  const declining = (async () => {
    while (!stop) {
      // Apart from the flow's own steps, which must go on meanwhile: a tool that finds no window waits.
      await new Promise((resolve) =>
        execFile(process.env.VELMORAN_X11_TOOL, ['close', 'Unlock Login Keyring'], { timeout: 30000 }, () => resolve()));
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  })();
  try {
    await chooseModel(driver, 'Fake models: e2e-model');
    await send(driver, 'Are you there?');
    const answer = await lastAnswer(driver);
    assert.match(await answer.getText(), /HTTP 401\): missing key The system keychain is locked, so a saved key/);
    await openConnections(driver);
    await status(driver, 'The system keychain is locked, so saved API keys');
  } finally {
    stop = true;
    await declining;
  }
  await closeWindow(session);
  fake.stop();
  // The chat went out, and without the key that is locked away.
  const chats = fake.requests().filter((r) => r.target === '/v1/chat/completions');
  assert.equal(chats.length, 1);
  assert.notEqual(chats[0].verdict, 'ok');
}

// The chat as a user meets it: a first run that shows the way to a model; a slow answer that stays in
// view while it is written and leaves a reader who scrolled up where they are; a conversation that
// answers with its own model when it is opened again; and a page whose web process is killed coming
// back on the conversation it showed.
const slowLines = Array.from({ length: 120 }, (_, i) => `Line ${i + 1} of the slow answer, long enough to take some room.`);
// The slow answer as the OpenAI-format fake streams it, a line a piece.
const slowAnswer = () => [
  ...slowLines.map((l) => `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: `${l}\n\n` } }] })}\n\n`),
  'data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]}\n\n',
  'data: [DONE]\n\n',
];

async function chatFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-chat-3a7e51d0';
  const auth = { bearer: key };
  const slow = slowAnswer();
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-one', object: 'model' }, { id: 'e2e-two', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [
          { pieces: slow, interval_ms: 120 },
          { pieces: openAiEvents('Short answer.'), interval_ms: 5 },
          { pieces: openAiEvents('Short answer.'), interval_ms: 5 },
          { pieces: slow, interval_ms: 120 },
        ] },
    ],
    [host],
  );
  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca });
  const { driver, run } = session;

  // First run: the empty chat says where answers come from and leads to the connections.
  const empty = await find(driver, By.css('.empty-chat'), 'the empty chat');
  assert.match(await empty.getText(), /connection/);
  await click(driver, byText('button', 'Add a connection'), 'the way to the connections');
  await find(driver, By.xpath('//section[contains(@class,"connections")]//h1[normalize-space(.)="Connections"]'), 'the connections page');
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key, models: 2 });

  // A slow answer is followed while the reader stays at the bottom: its last line is in view each time.
  await chooseModel(driver, 'Fake models: e2e-one');
  await send(driver, 'Write slowly');
  const lastLineInView = () =>
    driver.executeScript(`
      const list = document.querySelector('ol.messages');
      const live = document.querySelector('li.message.assistant.live');
      const blocks = live ? live.querySelectorAll('.markdown .block') : [];
      if (!live || blocks.length === 0) return null;
      const last = blocks[blocks.length - 1];
      const box = list.getBoundingClientRect(), line = last.getBoundingClientRect();
      return { inView: line.bottom <= box.bottom + 2 && line.top >= box.top - 2, text: last.textContent,
               overflowing: list.scrollHeight > list.clientHeight + 50 };`);
  const seen = [];
  for (const after of [20, 40, 55]) {
    const moment = await eventually(async () => {
      const m = await lastLineInView();
      return m && m.text.startsWith(`Line ${after}`) ? m : (m && Number(/Line (\d+)/.exec(m.text)?.[1]) > after ? m : null);
    }, `line ${after} written`);
    seen.push(moment);
  }
  assert.ok(seen[2].overflowing, 'the answer never grew past the view');
  assert.deepEqual(seen.map((m) => m.inView), [true, true, true], `the last line left the view: ${JSON.stringify(seen)}`);

  // A reader who scrolls up is left there while the answer goes on, and is offered the way back.
  const top = await driver.executeScript(`
    const list = document.querySelector('ol.messages');
    list.scrollTop = Math.max(0, list.scrollHeight - list.clientHeight - 600);
    list.dispatchEvent(new Event('scroll'));
    return list.scrollTop;`);
  await find(driver, byText('button', 'Jump to the latest'), 'the Jump to the latest button');
  await eventually(async () => {
    const m = await lastLineInView();
    return m && Number(/Line (\d+)/.exec(m.text)?.[1]) >= 70;
  }, 'more of the answer written');
  const stayed = await driver.executeScript(`return document.querySelector('ol.messages').scrollTop`);
  assert.ok(Math.abs(stayed - top) <= 2, `the view moved from ${top} to ${stayed} under the reader`);
  await click(driver, byText('button', 'Jump to the latest'), 'the Jump to the latest button');
  await eventually(async () => {
    const m = await lastLineInView();
    if (m) return m.inView;
    // The answer ended meanwhile (a loaded machine): the view is at its bottom.
    return driver.executeScript(`const l = document.querySelector('ol.messages');
      return l.scrollHeight - l.scrollTop - l.clientHeight <= 2;`);
  }, 'the latest line in view again');
  const first = await lastAnswer(driver, 120000);
  assert.match(await first.getText(), /Line 120 of the slow answer/);

  // A new chat starts on the last model used; a second conversation answers with the other model.
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await eventually(async () => (await driver.executeScript(`return document.querySelector('.picker select').value`)).endsWith(':e2e-one'),
    'the new chat on the last model');
  await chooseModel(driver, 'Fake models: e2e-two');
  await send(driver, 'Answer with two');
  await lastAnswer(driver);

  // The first conversation, opened again, answers with its own model, not the one chosen last.
  await openConversation(driver, 'Write slowly');
  await eventually(async () => (await driver.executeScript(`return document.querySelector('.picker select').value`)).endsWith(':e2e-one'),
    'the conversation on its own model');
  await send(driver, 'And again');
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant:not(.live)'))).length === 2, 'the second answer');
  const models = fake.requests()
    .filter((r) => r.target === '/v1/chat/completions')
    .map((r) => JSON.parse(Buffer.from(r.body_b64, 'base64').toString('utf8')).model);
  assert.deepEqual(models, ['e2e-one', 'e2e-two', 'e2e-one']);

  // The page's web process killed while an answer is being written: the window loads the page again,
  // on the same conversation, where that answer ends as stopped.
  await send(driver, 'Keep writing');
  await eventually(async () => {
    const live = await driver.findElements(By.css('li.message.assistant.live'));
    return live.length > 0 && /Line 3 /.test(await live[0].getText());
  }, 'the third answer begun');
  const killed = webProcessOf(run.app.pid);
  assert.ok(killed, 'no web process under the app');
  process.kill(killed, 'SIGKILL');
  await eventually(() => run.log().includes("the page's web process ended"), 'the death in the log');
  // The WebDriver session went with the page's process; a new one drives the page loaded again.
  await driver.quit().catch(() => {});
  const after = await run.connect();
  lastDriver = after;
  let seenAfter = null;
  await eventually(async () => {
    const title = await after.executeScript(`return document.querySelector('nav.conversations li.current')?.textContent ?? null`);
    const answers = await after.findElements(By.css('li.message.assistant:not(.live)'));
    seenAfter = { title, answers: answers.length };
    return title && title.includes('Write slowly') && answers.length === 3;
  }, 'the page back on the same conversation', 90000).catch((e) => {
    throw new Error(`${e.message}; saw ${JSON.stringify(seenAfter)}; the app said:\n${run.log().slice(-3000)}`);
  });
  assert.notEqual(webProcessOf(run.app.pid), killed, 'the same web process');
  const cut = (await after.findElements(By.css('li.message.assistant:not(.live)')))[2];
  assert.match(await cut.findElement(By.css('.meta')).getText(), /stopped/);
  // The cut-off answer goes on in the core for a while; none of it reaches the new page's channels,
  // which are numbered afresh (every low number is listened on here).
  const stray = await after.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const got = [];
    for (let i = 0; i < 300; i++) new window.__VELMORAN__.Channel((m) => got.push(m));
    setTimeout(() => done(got), 3000);`);
  assert.deepEqual(stray, [], 'messages of the old page on the new page');
  // The window closes while the cut-off answer is most likely still being written in the core (its
  // pieces come 120 ms apart): the app ends cleanly all the same.
  assert.equal(run.log().split("the page's web process ended").length - 1, 1, `the page died again:\n${run.log()}`);
  // A session that sat idle may have been dropped by the driver (slow builds); a new one closes the window.
  let closer = after;
  try {
    await closer.getTitle();
  } catch (e) {
    if (!(e instanceof webdriver.error.NoSuchSessionError)) throw e;
    closer = await run.connect();
  }
  await closeWindow({ run, driver: closer });
  fake.stop();
}

// The window closed while an answer is being written: the app ends cleanly, and the answer's request
// ends with it.
async function closingFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-closing-51d03a7e';
  const auth = { bearer: key };
  const slow = slowAnswer();
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-one', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth, answers: [{ pieces: slow, interval_ms: 120 }] },
    ],
    [host],
  );
  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca });
  const { driver } = session;
  await click(driver, byText('button', 'Add a connection'), 'the way to the connections');
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key, models: 1 });
  await chooseModel(driver, 'Fake models: e2e-one');
  await send(driver, 'Write slowly');
  await eventually(async () => {
    const live = await driver.findElements(By.css('li.message.assistant.live'));
    return live.length > 0 && /Line 3 /.test(await live[0].getText());
  }, 'the answer begun');
  await closeWindow(session);
  fake.stop();
}

// The page's bridge called with bytes as the body, as document_store takes them.
async function invokeBytes(driver, name, bytes, headers) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__VELMORAN__.invoke(arguments[0], new Uint8Array(arguments[1]), { headers: arguments[2] }).then(
       (value) => done({ ok: value }),
       (error) => done({ refused: typeof error === 'string' ? error : String(error) }));`,
    name,
    Array.from(bytes),
    headers,
  );
}

const keptCopies = () => {
  const folder = path.join(dataDir, 'attachments');
  return fs.existsSync(folder) ? fs.readdirSync(folder) : [];
};

// The OpenAI-format fake with one model, whose chat answers with `answer`.
async function oneModelFake(host, key, answer) {
  const auth = { bearer: key };
  return providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [{ pieces: openAiEvents(answer), interval_ms: 5 }] },
    ],
    [host],
  );
}

// A whole 1x1 PNG.
const pngBytes = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');

async function filesFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-files-3a7d90c4';
  const fake = await oneModelFake(host, key, 'Both files arrived.');
  const files = fs.mkdtempSync(path.join(workDir, 'files-'));
  const csv = path.join(files, 'q3.csv');
  const png = path.join(files, 'dot.png');
  fs.writeFileSync(csv, 'region,sales\nnorth,42\n');
  fs.writeFileSync(png, pngBytes);
  const saved = path.join(files, 'kept', 'copy.pdf');
  fs.mkdirSync(path.dirname(saved));
  // The first dialog is the attach button's, the second the document's save dialog.
  const answers = path.join(files, 'dialogs.txt');
  fs.writeFileSync(answers, `${csv}\t${png}\n${path.join(path.dirname(saved), 'copy')}\n`);

  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca, VELMORAN_TEST_DIALOGS: answers });
  const { driver } = session;
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  await chooseModel(driver, 'Fake models: e2e-model');
  await click(driver, byLabel('Attach files'), 'the attach button');
  const chipNames = (scope) =>
    driver.executeScript(`return Array.from(document.querySelectorAll(arguments[0] + ' .file-chip .name'), (n) => n.textContent)`, scope);
  await eventually(async () => (await chipNames('.composer')).length === 2, 'both files as chips');
  assert.deepEqual(await chipNames('.composer'), ['q3.csv', 'dot.png']);
  await send(driver, 'Read the files');
  assert.match(await (await lastAnswer(driver)).getText(), /Both files arrived\./);

  const [asked] = fake.requests().filter((r) => r.target === '/v1/chat/completions').map((r) => JSON.parse(Buffer.from(r.body_b64, 'base64').toString('utf8')));
  const user = asked.messages.find((m) => m.role === 'user');
  assert.equal(user.content.length, 2, JSON.stringify(user.content));
  assert.match(user.content[0].text, /^Read the files\n\nFile q3\.csv:\n\nregion,sales\nnorth,42/);
  assert.deepEqual(user.content[1], { type: 'image_url', image_url: { url: `data:image/png;base64,${pngBytes.toString('base64')}` } });
  assert.equal(keptCopies().length, 1, 'the CSV has a kept copy');

  // Reopened, the message shows both files again.
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await openConversation(driver, 'Read the files');
  await eventually(async () => (await chipNames('.message.user')).length === 2, 'the files in the reopened message');
  assert.deepEqual(await chipNames('.message.user'), ['q3.csv', 'dot.png']);
  await find(driver, By.css('.message.user img.thumb'), 'the picture in the message');
  await screenshot(driver, 'files');

  // A stored document saved elsewhere: the chosen name without an extension gets the document's.
  const pdf = Buffer.from('%PDF-1.4\n% stored by the files flow\n%%EOF\n');
  const stored = await invokeBytes(driver, 'document_store', pdf, { 'x-name': encodeURIComponent('Q3 report.pdf') });
  assert.ok(stored.ok, JSON.stringify(stored));
  assert.deepEqual(await invoke(driver, 'document_save', { id: stored.ok.id, name: stored.ok.name }), { ok: true });
  assert.deepEqual(fs.readFileSync(saved), pdf);

  // The conversation goes, and its kept copy with it.
  await click(driver, byLabel('Delete Read the files'), 'the delete button');
  await click(driver, byText('button', 'Delete'), 'the confirming Delete');
  await eventually(async () => (await conversationTitles(driver)).length === 0, 'the conversation gone');
  await eventually(async () => keptCopies().length === 0, 'the kept copy removed');
  await closeWindow(session);
  fake.stop();
  assertKeyNowhere(key);
}

// ---- the account ------------------------------------------------------------------------------------

// tests/peers/account_site.py over TLS as the build's own account website, with its control port.
async function accountSection(driver) {
  await openPage(driver, 'Settings');
  return find(driver, By.css('section[aria-labelledby="settings-account"]'), 'the Account section');
}

async function shows(scope, text, what = `"${text}"`) {
  await eventually(async () => (await scope.getAttribute('textContent')).includes(text), `${what} shown`);
}

const kSignedOut = 'Sign in to use hosted models, connect GitHub through your account and reach this computer from your phone.';

// Signing in through a browser, and with a pasted address; the account after a restart, offline and
// back; the hosted models and their usage; signing out, with the website gone.
async function accountFlow() {
  const site = await accountSite();
  const mode = path.join(workDir, 'browser-mode');
  const pasted = path.join(workDir, 'browser-address');
  installOpener(`/usr/bin/python3 ${path.join(sourceDir, 'tests/peers/fake_browser.py')} --ca ${site.ca} ` +
    `--pin ${site.pin} --mode-file ${mode} --out ${pasted}`);
  const env = { VELMORAN_TEST_HOSTS: site.pin, VELMORAN_TEST_CA: site.ca };

  // Paste mode: the browser can't come back, the user copies its address.
  fs.writeFileSync(mode, 'paste\n');
  let session = await start(env);
  let { driver } = session;
  let section = await accountSection(driver);
  await shows(section, kSignedOut);
  await screenshot(driver, 'account-signed-out');
  await click(driver, byText('button', 'Sign in'), 'Sign in');
  await shows(section, 'Finish signing in in your browser.');
  await screenshot(driver, 'account-signing-in');
  await click(driver, byText('button', 'Paste a code instead'), 'the paste link');
  const address = await eventually(() => fs.existsSync(pasted) && fs.readFileSync(pasted, 'utf8').trim(), 'the browser at the callback');
  const hint = "If the browser didn't come back to the app, paste the sign-in code or the whole address from the browser's address bar.";
  let box = await field(driver, hint, section);
  await box.sendKeys('https://velmoran.app/somewhere-else');
  await click(driver, byText('button', 'Continue'), 'Continue');
  const refusal = await find(driver, By.css('.paste-code [role="alert"]'), "the core's refusal of the paste");
  assert.ok((await refusal.getText()).length > 0);
  await shows(section, 'Finish signing in in your browser.', 'the sign-in still waiting');
  box = await field(driver, hint, section);
  await box.clear();
  await box.sendKeys(address);
  await click(driver, byText('button', 'Continue'), 'Continue');
  await shows(section, 'Ada Lovelace');
  await shows(section, 'ada@example.test');
  await shows(section, 'Pro · active');
  await shows(section, 'Pictures this month: 0 of 20');
  await shows(section, 'Messages today: 3 of 50 · resets ');
  await screenshot(driver, 'account-signed-in');
  // The hosted models come with the account.
  await openPage(driver, 'Settings');
  await chooseModel(driver, 'Hosted models: Velmoran Chat');
  await closeWindow(session);

  // A restart: the token is asked about, no new sign-in.
  const signIns = (await site.requests('/api/account/desktop-auth-request')).length;
  session = await start(env);
  ({ driver } = session);
  section = await accountSection(driver);
  await shows(section, 'Ada Lovelace');
  assert.equal((await site.requests('/api/account/desktop-auth-request')).length, signIns);

  // The website gone: offline with the reason, the token kept; back, and "Try again" signs in.
  await closeWindow(session);
  await site.control('POST', '/script', { route: 'profile', answers: [{ drop: true }] });
  session = await start(env);
  ({ driver } = session);
  section = await accountSection(driver);
  await shows(section, "Couldn't check your account: ");
  await openPage(driver, 'Local models');
  await find(driver, By.css('section[aria-labelledby="models-title"]'), 'the local models page');
  section = await accountSection(driver);
  await shows(section, "Couldn't check your account: ");
  await clickUntil(driver, byText('button', 'Try again'), 'Try again',
    async () => !(await section.getAttribute('textContent')).includes("Couldn't check your account"));
  await shows(section, 'Ada Lovelace');

  // Signing out: the token and the settings go.
  await click(driver, byText('button', 'Sign out'), 'Sign out');
  await click(driver, By.xpath('.//*[@role="alertdialog"]//button[normalize-space(.)="Sign out"]'), 'the confirmation');
  await shows(section, kSignedOut);
  const lookup = spawnSync('secret-tool', ['lookup', 'service', identifierOf(dataDir), 'account', 'account:device_token']);
  assert.equal(lookup.stdout.toString(), '', 'a device token left in the credential store');
  assert.ok(!fs.existsSync(path.join(dataDir, 'config.json')), 'the account settings left behind');
  assert.ok(!(await section.getAttribute('textContent')).includes(kNotRevoked), 'the not-revoked note after a revoke');

  // The browser comes back to the app by itself.
  fs.writeFileSync(mode, 'follow\n');
  await click(driver, byText('button', 'Sign in'), 'Sign in');
  await shows(section, 'Ada Lovelace');
  await eventually(() => fs.existsSync(path.join(dataDir, 'config.json')), 'the account settings kept after the sign-in');

  // Signing out with the website gone: signed out all the same, and told it may still be listed.
  site.stop();
  await click(driver, byText('button', 'Sign out'), 'Sign out');
  await click(driver, By.xpath('.//*[@role="alertdialog"]//button[normalize-space(.)="Sign out"]'), 'the confirmation');
  await shows(section, kNotRevoked);
  await shows(section, kSignedOut);
  await closeWindow(session);
}


// ---- menu ---------------------------------------------------------------------------------------

const x11 = (...args) => execFileSync(process.env.VELMORAN_X11_TOOL, args, { timeout: 30000 });

async function menuFlow() {
  const report = path.join(workDir, 'menu-report.json');
  const session = await start({ VELMORAN_TEST_MENU_REPORT: report });
  const { driver } = session;
  // What the window shows of its menus, asked of the test hook and read once written anew.
  let last = null;
  const shown = async (ready) =>
    eventually(async () => {
      fs.rmSync(report, { force: true });
      await driver.executeScript(`window.__VELMORAN__.emit('velmoran://test-menu', { report: true })`);
      const text = await eventually(async () => (fs.existsSync(report) ? fs.readFileSync(report, 'utf8') : null), 'the menu report', 10000);
      last = JSON.parse(text);
      return ready(last) ? last : null;
    }, 'the menus as wanted').catch((e) => {
      throw new Error(`${e.message}; the window showed ${JSON.stringify(last)}\n${session.run.log()}`);
    });
  // The toolkit sizes the bar and the page in more than one pass, so a report can fall between two;
  // a page that never gives up the bar's height fails the wait.
  const first = await shown(
    (r) => r.bars === 1 && r.mapped && r.resources.length > 20 && r.barHeight > 0 && r.viewHeight + r.barHeight === 800,
  );
  // The window keeps its size.
  assert.deepEqual(first.window, [1200, 800]);

  await driver.executeScript(`
    window.__menuLog = [];
    window.__VELMORAN__.listen('app-menu', (e) => window.__menuLog.push(e.payload));`);
  await eventually(() => invoke(driver, 'plugin:app|version'), 'the listener in place');

  // Ctrl+N from the Settings page opens a new chat, as the "New chat" button does.
  const settingsButton = By.xpath('//nav[@aria-label="Pages"]//button[normalize-space(.)="Settings"]');
  await click(driver, settingsButton, 'the Settings button');
  await eventually(async () => (await (await find(driver, settingsButton, 'Settings')).getAttribute('aria-pressed')) === 'true', 'the Settings page');
  x11('key', 'Velmoran', 'ctrl+n');
  await eventually(async () => (await (await find(driver, settingsButton, 'Settings')).getAttribute('aria-pressed')) === 'false', 'the chat after Ctrl+N');
  await eventually(async () => (await driver.executeScript('return window.__menuLog.length')) === 1, 'the key as one click');

  // Items activated by id, as clicks: the page hears exactly these, in order.
  const odd = 'two words "quoted" über ñ';
  await invoke(driver, 'plugin:menu|new', { kind: 'menu', options: { items: [{ kind: 'item', id: odd, text: 'Odd' }] } });
  const ids = ['view.sidebar', 'view.sidebar', odd, 'edit.select-all', 'help.about'];
  for (const id of ids) await driver.executeScript(`window.__VELMORAN__.emit('velmoran://test-menu', { activate: arguments[0] })`, id);
  const heard = await eventually(async () => {
    const log = await driver.executeScript('return window.__menuLog');
    return log.length >= 1 + ids.length ? log : null;
  }, 'every click heard');
  assert.deepEqual(heard, ['file.new-chat', ...ids]);
  await find(driver, By.css('[role="dialog"]'), 'the About dialog');
  await click(driver, By.xpath('//div[@role="dialog"]//button[normalize-space(.)="Close"]'), 'Close');

  // The edit items take their keys for the page's own text field.
  const box = await find(driver, By.css('.composer textarea'), 'the message box');
  await box.click();
  await box.sendKeys('Hello menu');
  const value = () => driver.executeScript(`return document.querySelector('.composer textarea').value`);
  x11('key', 'Velmoran', 'ctrl+a');
  x11('key', 'Velmoran', 'ctrl+x');
  await eventually(async () => (await value()) === '', 'the text cut');
  x11('key', 'Velmoran', 'ctrl+v');
  await eventually(async () => (await value()) === 'Hello menu', 'the text pasted back');

  // A picture of the whole screen with the File menu open (WebDriver's shows only the page).
  x11('click', 'Velmoran', '20', '12');
  await new Promise((r) => setTimeout(r, 500));
  const picture = path.join(buildDir, 'e2e-menu-open.png');
  spawnSync('import', ['-window', 'root', picture], { timeout: 30000 });
  console.log(`screenshot: ${picture}`);
  x11('key', 'Velmoran', 'Escape');

  // A context menu the page opens after a click, at the page's point, and its item heard like a bar's.
  x11('click', 'Velmoran', '700', '400');
  const context = await invoke(driver, 'plugin:menu|new', {
    kind: 'menu',
    options: { items: [{ kind: 'item', id: 'context.copy', text: '_Copy', accelerator: 'Delete' }] },
  });
  assert.deepEqual(await invoke(driver, 'plugin:menu|popup', { rid: context.ok.rid, at: { x: 400, y: 300 } }), { ok: null });
  await shown((r) => r.popups === 1);
  const popupPicture = path.join(buildDir, 'e2e-menu-context.png');
  spawnSync('import', ['-window', 'root', popupPicture], { timeout: 30000 });
  console.log(`screenshot: ${popupPicture}`);
  await driver.executeScript(`window.__VELMORAN__.emit('velmoran://test-menu', { activate: 'context.copy' })`);
  await eventually(async () => (await driver.executeScript('return window.__menuLog')).at(-1) === 'context.copy', 'the context item heard');
  // A script's activation leaves the menu open, as a click would not; Escape closes it. Its Delete is a
  // label only: pressed in the page afterwards, it is the page's.
  x11('key', 'Velmoran', 'Escape');
  await shown((r) => r.popups === 0);
  x11('key', 'Velmoran', 'Delete');
  await invoke(driver, 'plugin:app|version');
  const contextClicks = (await driver.executeScript('return window.__menuLog')).filter((id) => id === 'context.copy');
  assert.equal(contextClicks.length, 1, 'the context menu took the Delete key');

  // A reload: one bar, made anew; what the page before made is gone.
  await driver.navigate().refresh();
  await find(driver, By.css('nav.conversations'), 'the conversation list again');
  const second = await shown((r) => r.bars === 1 && r.mapped && r.resources.length > 0 && r.resources[0] > Math.max(...first.resources));
  assert.equal(second.widgets, second.resources.length, 'widgets of freed objects left behind');
  assert.match((await invoke(driver, 'plugin:menu|items', { rid: first.resources[0] })).refused, /^There is no menu object/);

  // The theme: the page's colour scheme follows what the window was told.
  const dark = () => driver.executeScript(`return matchMedia('(prefers-color-scheme: dark)').matches`);
  assert.deepEqual(await invoke(driver, 'plugin:window|set_theme', { theme: 'dark' }), { ok: null });
  await eventually(dark, 'the page in the dark scheme');
  assert.deepEqual(await invoke(driver, 'plugin:window|theme'), { ok: 'dark' });
  assert.deepEqual(await invoke(driver, 'plugin:window|set_theme', { theme: 'light' }), { ok: null });
  await eventually(async () => !(await dark()), 'the page in the light scheme');
  assert.deepEqual(await invoke(driver, 'plugin:window|theme'), { ok: 'light' });
  await closeWindow(session);

  // A dark GTK theme by name: WebKit takes it as dark, so "light" must rename it, and null restores it.
  const gtkSettings = path.join(process.env.XDG_CONFIG_HOME, 'gtk-3.0', 'settings.ini');
  fs.mkdirSync(path.dirname(gtkSettings), { recursive: true });
  fs.writeFileSync(gtkSettings, '[Settings]\ngtk-theme-name=Adwaita-dark\n');
  const named = await start();
  const darkIn = (d) => d.executeScript(`return matchMedia('(prefers-color-scheme: dark)').matches`);
  await eventually(() => darkIn(named.driver), 'the dark theme by its name');
  assert.deepEqual(await invoke(named.driver, 'plugin:window|set_theme', { theme: 'light' }), { ok: null });
  await eventually(async () => !(await darkIn(named.driver)), 'light under a dark theme name');
  assert.deepEqual(await invoke(named.driver, 'plugin:window|set_theme', { theme: null }), { ok: null });
  await eventually(() => darkIn(named.driver), 'the dark theme by its name again');
  assert.deepEqual(await invoke(named.driver, 'plugin:window|theme'), { ok: 'dark' });
  await closeWindow(named);
  fs.rmSync(gtkSettings);

  // The desktop's choice through the settings portal: read at first, then followed as it changes.
  const ready = path.join(workDir, 'portal-ready');
  const portal = spawn(process.env.VELMORAN_FAKE_PORTAL, ['1', ready], { stdio: 'inherit' });
  try {
    await eventually(async () => fs.existsSync(ready), 'the settings portal on the bus', 20000);
    // Followed from the start, before the page says anything of the theme.
    const desktop = await start();
    await eventually(() => darkIn(desktop.driver), "the desktop's dark scheme");
    assert.deepEqual(await invoke(desktop.driver, 'plugin:window|set_theme', { theme: 'light' }), { ok: null });
    await eventually(async () => !(await darkIn(desktop.driver)), 'light chosen over the desktop');
    assert.deepEqual(await invoke(desktop.driver, 'plugin:window|set_theme', { theme: null }), { ok: null });
    await eventually(() => darkIn(desktop.driver), "the desktop's dark scheme again");
    portal.kill('SIGUSR1');
    await eventually(async () => !(await darkIn(desktop.driver)), "the desktop's change to light");
    assert.deepEqual(await invoke(desktop.driver, 'plugin:window|theme'), { ok: 'light' });
    await closeWindow(desktop);
  } finally {
    portal.kill('SIGTERM');
  }
}

// ---- updates ----------------------------------------------------------------------------------------

// A release area over HTTPS for "updates.test": the package record beside the updater's record, the
// package and its minisign signature, signed with a key made for the run.
async function releaseArea(version) {
  const dir = fs.mkdtempSync(path.join(workDir, 'release-'));
  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'key.pub'), '-s', path.join(dir, 'key.sec')], { stdio: 'ignore' });
  const pkg = Buffer.from(`a package of version ${version}\n`);
  fs.writeFileSync(path.join(dir, 'velmoran.deb'), pkg);
  execFileSync('minisign', ['-S', '-s', path.join(dir, 'key.sec'), '-m', path.join(dir, 'velmoran.deb'), '-t', 'velmoran test'],
    { stdio: 'ignore' });
  const url = `https://updates.test/releases/${version}/velmoran.deb`;
  const routes = {
    '/latest/linux.json': JSON.stringify({ version, url, sha256: crypto.createHash('sha256').update(pkg).digest('hex') }),
    [`/releases/${version}/velmoran.deb`]: pkg,
    [`/releases/${version}/velmoran.deb.minisig`]: fs.readFileSync(path.join(dir, 'velmoran.deb.minisig')),
  };
  const tls = certificates(['updates.test']);
  const server = https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, (req, res) => {
    const body = routes[req.url];
    res.writeHead(body === undefined ? 404 : 200);
    res.end(body ?? '');
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return {
    ca: tls.ca,
    pin: `updates.test=127.0.0.1:${server.address().port}`,
    endpoint: 'https://updates.test/latest/update-{{target}}-{{arch}}.json',
    key: Buffer.from(fs.readFileSync(path.join(dir, 'key.pub'))).toString('base64'),
    stop: () => server.close(),
  };
}

// The notification service on the flow's session bus; each notification is a line of `out`.
async function notificationService(out) {
  const child = spawn(process.env.VELMORAN_NOTIFY_FAKE, [out], { stdio: ['ignore', 'pipe', 'inherit'] });
  const [line] = await once(readline.createInterface({ input: child.stdout }), 'line');
  if (line !== 'ready') throw new Error(`the notification service said ${line}`);
  return {
    shown: () => (fs.existsSync(out) ? fs.readFileSync(out, 'utf8').split('\n').filter(Boolean) : []),
    stop: () => child.kill('SIGTERM'),
  };
}

const kReadyNotice = 'Velmoran 9.9.9 is ready\tRestart the app to update. Your chats and models stay as they are.';

async function updatesFlow() {
  const notices = await notificationService(path.join(workDir, 'notifications'));
  const site = await accountSite();
  const release = await releaseArea('9.9.9');
  const mode = path.join(workDir, 'browser-mode');
  installOpener(`/usr/bin/python3 ${path.join(sourceDir, 'tests/peers/fake_browser.py')} --ca ${site.ca} ` +
    `--pin ${site.pin} --mode-file ${mode} --out ${path.join(workDir, 'browser-address')}`);
  fs.writeFileSync(mode, 'follow\n');
  // The password prompt stands in for the package manager: it keeps what it was asked to run.
  const bin = path.join(workDir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const asked = path.join(workDir, 'pkexec-args');
  fs.writeFileSync(path.join(bin, 'pkexec'), `#!/bin/sh\nprintf '%s\\n' "$@" >> ${asked}\n`, { mode: 0o755 });
  const ca = path.join(workDir, 'cas.pem');
  fs.writeFileSync(ca, fs.readFileSync(site.ca, 'utf8') + fs.readFileSync(release.ca, 'utf8'));
  const env = {
    VELMORAN_TEST_HOSTS: `${site.pin},${release.pin}`,
    VELMORAN_TEST_CA: ca,
    VELMORAN_TEST_UPDATE_ENDPOINT: release.endpoint,
    VELMORAN_TEST_UPDATE_KEY: release.key,
    VELMORAN_TEST_BUNDLE_KIND: 'deb',
    PATH: `${bin}:${process.env.PATH}`,
  };
  const session = await start(env);
  let { driver } = session;
  const section = await accountSection(driver);
  await click(driver, byText('button', 'Sign in'), 'Sign in');
  await shows(section, 'Ada Lovelace');
  // Signed in, the manager checks at once: the package downloads, its digest and signature hold.
  await find(driver, byText('span', 'Version 9.9.9 is ready.'), 'the update ready');
  await eventually(() => notices.shown().length > 0, 'the ready notification');
  assert.deepEqual(notices.shown(), [kReadyNotice]);
  await screenshot(driver, 'updates-ready');
  await driver.executeScript('window.__beforeRestart = true;');
  await click(driver, byText('button', 'Restart to update'), 'Restart to update');
  // The same process starts again in place: a new WebDriver session on its new window.
  await eventually(() => fs.existsSync(asked), 'the install through pkexec');
  const args = fs.readFileSync(asked, 'utf8').trim().split('\n');
  assert.ok(args.some((a) => a.endsWith('.deb')), `pkexec ran ${args.join(' ')}`);
  await driver.quit().catch(() => {});
  // A session asked for before the exec would be made with the old window's inspector and then hang:
  // the new start's own log line first, then its inspector server.
  await eventually(() => (session.run.log().match(/\] started /g) ?? []).length >= 2, 'the app started again');
  await eventually(() => listening(session.run.inspector), 'the inspector of the new start');
  driver = await session.run.connect();
  lastDriver = driver;
  await find(driver, By.css('nav.conversations'), 'the window after the restart');
  assert.equal(await driver.executeScript('return window.__beforeRestart === true'), false, 'the page of before the restart');
  // Signed in again by the kept token, the new start finds the same package ready.
  await find(driver, byText('span', 'Version 9.9.9 is ready.'), 'the update ready after the restart');
  await closeWindow({ run: session.run, driver });
  // A second restart, and the same version is ready again without a word.
  const again = await start(env);
  await find(again.driver, byText('span', 'Version 9.9.9 is ready.'), 'the update ready after a second start');
  await closeWindow(again);
  assert.deepEqual(notices.shown(), [kReadyNotice], 'the notifications across the restarts');
  notices.stop();
  release.stop();
  site.stop();
}

// ---- dictation --------------------------------------------------------------------------------------

// A pulseaudio of the flow's own, whose default source is a pipe the flow writes into.
async function privatePulse() {
  const dir = fs.mkdtempSync(path.join(workDir, 'pulse-'));
  fs.writeFileSync(path.join(dir, 'default.pa'), [
    `load-module module-native-protocol-unix socket=${dir}/native auth-anonymous=1`,
    `load-module module-pipe-source source_name=mic file=${dir}/mic format=s16le rate=48000 channels=2`,
    'set-default-source mic',
    '',
  ].join('\n'));
  const child = spawn('pulseaudio', ['-n', '-F', path.join(dir, 'default.pa'), '--daemonize=no', '--exit-idle-time=-1',
    '--use-pid-file=no', '--disable-shm=yes', `--log-target=file:${dir}/pulse.log`], { stdio: 'ignore' });
  const server = `unix:${dir}/native`;
  await eventually(() => spawnSync('pactl', ['info'], { env: { ...process.env, PULSE_SERVER: server } }).status === 0,
    'pulseaudio answering');
  return { server, mic: path.join(dir, 'mic'), stop: () => child.kill('SIGTERM') };
}

// A loud 440 Hz square wave, stereo s16le at 48 kHz.
function tone(seconds) {
  const frames = Math.round(48000 * seconds);
  const buf = Buffer.alloc(frames * 4);
  for (let i = 0; i < frames; i++) {
    const v = Math.floor(i / 54) % 2 ? 12000 : -12000;
    buf.writeInt16LE(v, i * 4);
    buf.writeInt16LE(v, i * 4 + 2);
  }
  return buf;
}

async function speechFlow() {
  const pulse = await privatePulse();
  let feeder = null;
  try {
    const models = path.join(dataDir, 'models', 'whisper-large-v3-turbo');
    fs.mkdirSync(models, { recursive: true });
    fs.copyFileSync(path.join(buildDir, 'speech-models', 'tiny.bin'), path.join(models, 'ggml-large-v3-turbo-q5_0.bin'));
    const session = await start({ PULSE_SERVER: pulse.server });
    const { driver } = session;
    // A click can land beside the button while the page still settles; the dictation takes one
    // recording however many clicks arrive while it starts.
    await clickUntil(driver, byLabel('Speak your message'), 'the microphone',
      async () => (await driver.findElements(byLabel('Stop and write it down (Esc cancels)'))).length > 0);
    // The tone goes in as a microphone gives it, a tenth of a second every tenth of a second.
    const mic = fs.createWriteStream(pulse.mic);
    const chunk = tone(0.1);
    feeder = setInterval(() => mic.write(chunk), 100);
    await eventually(async () => (await driver.findElements(By.css('.mic-clock'))).length === 1 &&
      (await driver.findElement(By.css('.mic-clock')).getText()) === '0:01', 'the clock at 0:01');
    // The tone's peak is 12000 of 32768: a level of 0.37, so the ring is at its widest.
    await eventually(async () => (await driver.executeScript(
      "return document.querySelector('button.mic').style.getPropertyValue('--ring')")) === '8px', 'the ring following the tone');
    await screenshot(driver, 'speech-recording');
    // The microphone keeps giving sound until the recording has ended, as a real one does.
    await click(driver, byLabel('Stop and write it down (Esc cancels)'), 'the microphone, to stop');
    // Transcribing takes the model's whole window of audio, which a loaded machine takes long over.
    await find(driver, byText('p', 'Nothing was heard. Speak a little closer to the microphone and try again.'),
      'the sentence that nothing was heard', 150000);
    clearInterval(feeder);
    mic.end();
    const box = await driver.findElement(By.css('#composer-text'));
    assert.equal(await box.getAttribute('value'), '');
    await closeWindow(session);
  } finally {
    clearInterval(feeder);
    pulse.stop();
  }
}

// ---- crash reports and the page's errors ------------------------------------------------------------

// The colours of a JPEG data URL, counted by Pillow (a picture of one colour drew nothing).
function coloursOf(dataUrl) {
  const out = spawnSync('/usr/bin/python3', ['-c',
    'import base64,io,sys\nfrom PIL import Image\nim=Image.open(io.BytesIO(base64.b64decode(sys.stdin.read().split(",",1)[1])))\n' +
    'print(im.format, len(set(im.convert("RGB").getdata())))'], { input: dataUrl });
  const [format, count] = out.stdout.toString().trim().split(' ');
  return { format, count: Number(count) };
}

function appLog() {
  const files = xdgRoots.flatMap((dir) => filesHolding(dir, 'started ')).filter((f) => path.basename(f) === 'velmoran.log');
  assert.equal(files.length, 1, `one app log, found ${files}`);
  return fs.readFileSync(files[0], 'utf8');
}

// Ends the app as a crash does; its panic hook leaves the crash text behind.
async function crash({ run, driver }) {
  await driver.quit().catch(() => {});
  run.app.kill('SIGSEGV');
  const { signal } = await run.exited;
  await run.stopDriver();
  assert.equal(signal, 'SIGSEGV');
  assert.ok(fs.existsSync(path.join(dataDir, 'last-crash.txt')), `no crash file after SIGSEGV\n${run.log()}`);
}

const kCrashBanner = 'Velmoran ran into an error last time. Sending a report helps us fix it.';

async function feedbackFlow() {
  const site = await accountSite();
  const mode = path.join(workDir, 'browser-mode');
  installOpener(`/usr/bin/python3 ${path.join(sourceDir, 'tests/peers/fake_browser.py')} --ca ${site.ca} ` +
    `--pin ${site.pin} --mode-file ${mode} --out ${path.join(workDir, 'browser-address')}`);
  fs.writeFileSync(mode, 'follow\n');
  const env = { VELMORAN_TEST_HOSTS: site.pin, VELMORAN_TEST_CA: site.ca };
  let session = await start(env);
  let { driver } = session;
  const section = await accountSection(driver);
  await click(driver, byText('button', 'Sign in'), 'Sign in');
  await shows(section, 'Ada Lovelace');

  // The page's own code throws (the form's box refuses the focus): the log has the kind and the places
  // in the app's files, never the words.
  await driver.executeScript("HTMLTextAreaElement.prototype.focus = function () { throw new TypeError('the secret words of a chat'); };");
  await click(driver, byText('button', 'Velmoran'), 'the app menu');
  await click(driver, byText('button', 'Report a problem'), 'Report a problem');
  await eventually(() => appLog().includes('ui: TypeError at app://localhost/'), 'the error in the log');
  assert.ok(!appLog().includes('the secret words'), 'the error text in the log');
  await crash(session);

  // The next start offers to report the crash.
  session = await start(env);
  ({ driver } = session);
  await find(driver, byText('span', kCrashBanner), 'the crash banner');
  assert.ok(fs.existsSync(path.join(dataDir, 'pending-crash.txt')));
  await click(driver, byText('button', 'Report it'), 'Report it');
  const form = await find(driver, By.css('[role="dialog"][aria-label="Report a problem"]'), 'the report form');
  await shows(form, 'The details of the last crash go with this report.');
  await find(driver, By.css('.report-pictures img'), 'the window captured');
  await screenshot(driver, 'feedback-form');
  await (await field(driver, 'What happened?', form)).sendKeys('It closed by itself');
  await click(driver, By.css('.report-logs input[type="checkbox"]'), 'the log switch');
  await click(driver, byText('button', 'Send report'), 'Send report');
  await find(driver, byText('p', 'Report sent. Thank you'), 'the notice');
  const [sent] = await site.requests('/api/feedback');
  assert.ok(sent, 'no report reached the website');
  const report = JSON.parse(sent.body);
  assert.equal(report.logs, null);
  assert.equal(report.text, 'It closed by itself');
  assert.ok(report.crash, 'the crash text went along');
  assert.equal(report.images.length, 1);
  assert.match(report.images[0], /^data:image\/jpeg;base64,/);
  const { format, count } = coloursOf(report.images[0]);
  assert.equal(format, 'JPEG');
  assert.ok(count > 1, `the capture has ${count} colour(s)`);
  await eventually(() => !fs.existsSync(path.join(dataDir, 'pending-crash.txt')), 'the sent crash forgotten');
  await crash(session);

  // Dismissed: the crash text goes, and the start after it shows no banner.
  session = await start(env);
  ({ driver } = session);
  await click(driver, byText('button', 'Dismiss'), 'Dismiss');
  await eventually(() => !fs.existsSync(path.join(dataDir, 'pending-crash.txt')), 'the dismissed crash deleted');
  await closeWindow(session);
  session = await start(env);
  ({ driver } = session);
  await find(driver, byText('button', 'Velmoran'), 'the app menu');
  assert.equal((await driver.findElements(byText('span', kCrashBanner))).length, 0, 'a banner without a crash');
  await closeWindow(session);
  site.stop();
}

const kNotRevoked =
  "Signed out on this computer. The account website couldn't be reached, so this computer may still be listed under Devices.";
const identifierOf = (dir) => path.basename(dir);

// ---- the local API ----------------------------------------------------------------------------------

// An OpenAI-compatible server over plain HTTP on 127.0.0.1: one model, and a chat that says "Hello"
// after a little reasoning, a JSON text when structured output is asked for, and an answer that never
// ends for "hold". Each chat request's body is kept.
async function plainProvider() {
  const chats = [];
  const held = { closed: 0 };
  const server = http.createServer((req, res) => {
    let text = '';
    req.on('data', (c) => (text += c));
    req.on('end', () => {
      if (req.method === 'GET') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }));
        return;
      }
      const body = JSON.parse(text);
      chats.push(body);
      const chunk = (delta, finish = null) => `data: ${JSON.stringify({ choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { 'Content-Type': 'text/event-stream' });
      if (body.messages.at(-1)?.content === 'hold') {
        // Never ends: the client goes away first.
        res.write(chunk({ content: 'wait' }));
        res.on('close', () => held.closed++);
        return;
      }
      if (body.response_format) return res.end(chunk({ content: '{"city":"Graz"}' }, 'stop') + 'data: [DONE]\n\n');
      res.end(chunk({ reasoning_content: 'Hm.' }) + chunk({ content: 'Hel' }) + chunk({ content: 'lo' }, 'stop') + 'data: [DONE]\n\n');
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { port: server.address().port, chats, held, stop: () => server.close() };
}

async function localApiSection(driver) {
  await openPage(driver, 'Settings');
  return find(driver, By.css('section[aria-labelledby="settings-local-api"]'), 'the Local API section');
}

// The local API switched on in its section, on a port nothing else holds, and its key shown.
async function switchOnLocalApi(driver) {
  const section = await localApiSection(driver);
  await shows(section, 'Local API server · Stopped');
  // A port nothing else holds, through the section's port field.
  const wanted = await freePort();
  const portField = await find(driver, By.css('input[aria-label="Port"]'), 'the port field');
  await portField.clear();
  await portField.sendKeys(String(wanted));
  await click(driver, byText('button', 'Change port'), 'Change port');
  await shows(section, `http://127.0.0.1:${wanted}/v1`);
  assert.ok(!(await section.getAttribute('textContent')).includes('Sign in to your Velmoran account'), 'signed in by the stored token');
  await clickUntil(driver, By.xpath('.//label[normalize-space(.)="Local API server"]/input'), 'the Local API switch',
    async () => (await section.getAttribute('textContent')).includes('Running on port '));
  const port = Number(/Running on port (\d+)/.exec(await section.getAttribute('textContent'))[1]);
  assert.equal(port, wanted);
  await click(driver, byText('button', 'Show key'), 'Show key');
  const keyOf = async () => (await find(driver, By.css('code[aria-label="API key"]'), 'the key')).getText();
  const key = await keyOf();
  assert.match(key, /^vm-[0-9a-f]{48}$/);
  return { section, port, key, keyOf };
}

// Signed in by a device token in the test keyring that the account site knows; the API switched on in
// its section; the official clients, unmodified, against it: the model list, whole and streamed chats in
// both formats on a cloud model; a new key from the section refuses the old one at once.
async function localApiFlow() {
  const site = await signedInSite('dt_e2e_local_api_0123456789');
  const provider = await plainProvider();
  installFakeEngine('e2e-local', 'model.gguf', openAiEvents('Hi from the fake'));
  const load = createRequire(path.join(sourceDir, 'frontend/package.json'));
  const OpenAI = load('openai');
  const Anthropic = load('@anthropic-ai/sdk');
  const session = await start({ VELMORAN_TEST_HOSTS: site.pin, VELMORAN_TEST_CA: site.ca });
  const { driver } = session;
  await addCustomConnection(driver, { name: 'Plain models', baseUrl: `http://127.0.0.1:${provider.port}/v1`, key: 'sk-e2e-plain' });

  const { section, port, key, keyOf } = await switchOnLocalApi(driver);

  const openai = new OpenAI({ apiKey: key, baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
  const anthropic = new Anthropic({ apiKey: key, baseURL: `http://127.0.0.1:${port}`, maxRetries: 0 });
  const models = (await openai.models.list()).data.map((m) => m.id);
  const model = models.find((id) => id.startsWith('cloud/') && id.endsWith('/e2e-model'));
  assert.ok(model, `no cloud model in ${JSON.stringify(models)}`);

  const whole = await openai.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }] });
  assert.equal(whole.choices[0].message.content, 'Hello');
  let streamed = '';
  for await (const c of await openai.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }], stream: true }))
    streamed += c.choices[0]?.delta?.content ?? '';
  assert.equal(streamed, 'Hello');
  const message = await anthropic.messages.create({ model, max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }] });
  assert.deepEqual(message.content.map((b) => b.type), ['thinking', 'text']);
  const final = await anthropic.messages.stream({ model, max_tokens: 64, messages: [{ role: 'user', content: 'Hi' }] }).finalMessage();
  assert.equal(final.content.find((b) => b.type === 'text')?.text, 'Hello');
  assert.equal(provider.chats.length, 4);

  // Structured output on the cloud model, and the client's error class for a schema asked without one.
  const structured = await openai.chat.completions.create({ model, messages: [{ role: 'user', content: 'Where?' }],
    response_format: { type: 'json_schema', json_schema: { name: 'place', schema: { type: 'object' } } } });
  assert.deepEqual(JSON.parse(structured.choices[0].message.content), { city: 'Graz' });
  const noSchema = await openai.chat.completions.create({ model, messages: [{ role: 'user', content: 'x' }],
    response_format: { type: 'json_schema' } }).then(() => null, (e) => e);
  assert.ok(noSchema instanceof OpenAI.BadRequestError, `without a schema: ${noSchema}`);

  // A local model that isn't running, with "Load models when asked" off: the client's conflict error.
  await click(driver, By.xpath('.//label[normalize-space(.)="Load models when asked"]/input'), 'Load models when asked');
  await eventually(async () => !(await (await find(driver,
    By.xpath('.//label[normalize-space(.)="Load models when asked"]/input'), 'the switch')).isSelected()), 'the switch off');
  const notLoaded = await openai.chat.completions.create({ model: 'local/e2e-local', messages: [{ role: 'user', content: 'Hi' }] })
    .then(() => null, (e) => e);
  assert.ok(notLoaded instanceof OpenAI.ConflictError, `not loaded: ${notLoaded}`);
  assert.equal(notLoaded.code, 'NOT_LOADED');
  await click(driver, By.xpath('.//label[normalize-space(.)="Load models when asked"]/input'), 'Load models when asked');
  // On again: the model is loaded for the request and the chat forwarded to its server.
  let local = '';
  await eventually(async () => {
    const stream = await openai.chat.completions.create({ model: 'local/e2e-local', messages: [{ role: 'user', content: 'Hi' }], stream: true })
      .catch((e) => (e instanceof OpenAI.ConflictError ? null : Promise.reject(e)));
    if (!stream) return false;
    for await (const c of stream) local += c.choices[0]?.delta?.content ?? '';
    return true;
  }, 'the forwarded chat');
  assert.equal(local, 'Hi from the fake');

  // A streamed call the client aborts closes the provider's connection.
  const abort = new AbortController();
  const holding = await openai.chat.completions.create({ model, messages: [{ role: 'user', content: 'hold' }], stream: true },
    { signal: abort.signal });
  try {
    for await (const c of holding) {
      assert.equal(c.choices[0]?.delta?.content, 'wait');
      abort.abort();
    }
  } catch {
    // the client ends its loop or throws its abort error
  }
  await eventually(() => provider.held.closed === 1, "the provider's connection closed");

  // Off the screen the page gets no animation frames and slowed timers: requests are answered all the same.
  execFileSync(process.env.VELMORAN_X11_TOOL, ['unmap', 'Velmoran'], { timeout: 30000 });
  await eventually(async () => (await driver.executeScript('return document.visibilityState')) === 'hidden', 'the page hidden');
  const hidden = await openai.chat.completions.create({ model, messages: [{ role: 'user', content: 'Hi' }] });
  assert.equal(hidden.choices[0].message.content, 'Hello');
  execFileSync(process.env.VELMORAN_X11_TOOL, ['map', 'Velmoran'], { timeout: 30000 });

  // The requests show in the section's log.
  await shows(section, `POST /v1/chat/completions`);
  await driver.executeScript('arguments[0].scrollIntoView({ block: "start" })', section);
  await screenshot(driver, 'local-api');

  // A new key: the old one stops at once.
  await click(driver, byText('button', 'New key'), 'New key');
  await click(driver, By.xpath('.//*[@role="alertdialog"]//button[normalize-space(.)="New key"]'), 'the confirmation');
  await eventually(async () => (await keyOf()) !== key, 'the new key shown');
  const refused = await openai.models.list().then(() => null, (e) => e);
  assert.ok(refused instanceof OpenAI.AuthenticationError, `the old key: ${refused}`);
  const renewed = new OpenAI({ apiKey: await keyOf(), baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
  assert.ok((await renewed.models.list()).data.length >= 1);

  await closeWindow(session);
  provider.stop();
  site.stop();
}

// One assistant call to the local API as a program sends it: the answer's JSON lines as they arrive
// (each also given to `seen`, which may end the call early by returning true), or its JSON answer.
async function assistantCall(port, key, body, seen = () => false) {
  const abort = new AbortController();
  const res = await fetch(`http://127.0.0.1:${port}/api/v1/assistant`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
    signal: abort.signal,
  });
  if (!(res.headers.get('content-type') ?? '').includes('ndjson')) return { status: res.status, json: await res.json(), lines: [] };
  const lines = [];
  const decoder = new TextDecoder();
  let held = '';
  try {
    for await (const chunk of res.body) {
      held += decoder.decode(chunk, { stream: true });
      const cut = held.lastIndexOf('\n');
      if (cut < 0) continue;
      for (const text of held.slice(0, cut).split('\n')) {
        const line = JSON.parse(text);
        lines.push(line);
        if (seen(line)) abort.abort();
      }
      held = held.slice(cut + 1);
    }
  } catch (e) {
    if (!abort.signal.aborted) throw e;
  }
  return { status: res.status, json: null, lines };
}

// The answer lines the desktop posted to the relay for one phone request, in order, and whether the
// last post said it was done.
async function relayLines(site, id) {
  const posts = (await site.requests('/api/relay/reply')).map((r) => JSON.parse(r.body)).filter((b) => b.id === id);
  return { lines: posts.flatMap((p) => p.lines), done: posts.some((p) => p.done) };
}

// Another program and the paired phone drive the app's own chats, signed in as for the local API, on a
// cloud model of the provider fake: the status and the chats, a message whose answer is followed while
// it is written, the test tool's question decided by a second call, the chat opened and deleted; the
// same message through the relay, whose posts end with done; a cancel on either way closes the
// provider's stream.
async function assistantFlow() {
  const site = await signedInSite('dt_e2e_assistant_0123456789');
  const host = 'models.example.test';
  const key = 'sk-e2e-assistant-2f7a90c1';
  const auth = { bearer: key };
  const story = 'Once upon a time a small lighthouse kept watch over a quiet bay, and every night it counted the boats.';
  const phoneAnswer = 'Hello, phone: the desktop heard you.';
  const held = { pieces: [`data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'wait' } }] })}\n\n`], hold: true };
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [
          { pieces: openAiEvents(story), interval_ms: 150 },
          { pieces: toolCallEvents, interval_ms: 5 },
          { pieces: openAiEvents(toolAnswer), interval_ms: 5 },
          { pieces: openAiEvents(phoneAnswer), interval_ms: 5 },
          held,
        ] },
    ],
    [host],
  );
  // One file of both fakes' authorities.
  const ca = path.join(workDir, 'assistant-ca.pem');
  fs.writeFileSync(ca, fs.readFileSync(site.ca, 'utf8') + fs.readFileSync(fake.ca, 'utf8'));
  const session = await start({ VELMORAN_TEST_HOSTS: `${site.pin},${fake.hosts}`, VELMORAN_TEST_CA: ca });
  const { driver } = session;
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  const { port, key: apiKey } = await switchOnLocalApi(driver);
  const call = (body, seen) => assistantCall(port, apiKey, body, seen);

  const status = await call({ call: 'status' });
  assert.equal(status.lines.length, 1, JSON.stringify(status.lines));
  assert.equal(status.lines[0].chatId, undefined);
  const group = status.lines[0].cloud.find((g) => g.name === 'Fake models');
  assert.ok(group, `no group in ${JSON.stringify(status.lines[0])}`);
  const [connection] = group.models.find((m) => m.name === 'e2e-model').id.split(':');
  const model = `cloud/${connection}/e2e-model`;
  assert.deepEqual((await call({ call: 'chats' })).lines, [{ chats: [] }]);

  // The answer is followed while the provider writes it: entries that grow, before the stored one.
  const chatId = 'e2e-assistant-chat';
  const sent = await call({ call: 'send', chatId, text: 'Tell me a story', model });
  const entries = sent.lines.filter((l) => l.entry).map((l) => l.entry);
  assert.equal(entries.at(-1).status, 'done');
  assert.equal(entries.at(-1).text, story);
  const partial = entries.filter((e) => e.status === 'writing' && e.text !== '' && e.text !== story);
  assert.ok(partial.length >= 2, `entries while it was written: ${JSON.stringify(entries.map((e) => e.text))}`);
  assert.equal(sent.lines.at(-1).chatId, chatId);

  // The test tool asks first; a second call allows it.
  let decided = null;
  const asked = await call({ call: 'send', chatId, text: 'Run the test tool', model }, (line) => {
    if (line.entry?.ask && !decided) decided = call({ call: 'decide', chatId, answer: true });
    return false;
  });
  assert.ok(decided, 'the question was never asked');
  assert.deepEqual(await decided, { status: 200, json: { ok: true }, lines: [] });
  assert.equal(asked.lines.filter((l) => l.entry).at(-1).entry.text, `Let me run it.\n\n${toolAnswer}`);

  const opened = await call({ call: 'open', chatId });
  assert.deepEqual(opened.lines.at(-1).messages.map((m) => m.role === 'user' ? m.text : m.entry.status),
    ['Tell me a story', 'done', 'Run the test tool', 'done']);
  assert.deepEqual((await call({ call: 'chats' })).lines[0].chats.map((c) => c.id), [chatId]);
  assert.deepEqual((await call({ call: 'delete', chatId })).lines, [{ chats: [] }]);

  // The same message from the phone, through the relay: the answer's lines, then a post with done.
  const phoneBody = { call: 'send', chatId: 'e2e-phone-chat', text: 'Hello from the phone', model };
  await site.control('POST', '/relay', { work: JSON.stringify({ requests: [{ id: 'phone-1', body: phoneBody }], cancelled: [] }) });
  await eventually(async () => (await relayLines(site, 'phone-1')).done, 'the phone answer done');
  const phone = (await relayLines(site, 'phone-1')).lines.map((l) => JSON.parse(l));
  assert.equal(phone.filter((l) => l.entry).at(-1).entry.text, phoneAnswer);
  assert.equal(phone.at(-1).chatId, 'e2e-phone-chat');

  // A cancel on either way closes the provider's stream.
  const closed = () => fake.requests().filter((r) => r.closed === '/v1/chat/completions').length;
  await call({ call: 'send', chatId: 'e2e-held-chat', text: 'Wait for it', model }, (line) => line.entry?.text === 'wait');
  await eventually(() => closed() === 1, "the provider's stream closed by the program's cancel");
  await site.control('POST', '/relay', { work: JSON.stringify({ requests: [{ id: 'phone-2', body: { ...phoneBody, chatId: 'e2e-phone-held' } }], cancelled: [] }) });
  await eventually(async () => (await relayLines(site, 'phone-2')).lines.some((l) => JSON.parse(l).entry?.text === 'wait'), 'the held answer on the phone');
  await site.control('POST', '/relay', { work: JSON.stringify({ requests: [], cancelled: ['phone-2'] }) });
  await eventually(() => closed() === 2, "the provider's stream closed by the phone's cancel");
  await eventually(async () => (await relayLines(site, 'phone-2')).done, 'the cancelled phone request ended');

  await closeWindow(session);
  fake.stop();
  site.stop();
}

const kDataMarker = 'HERON-5731';
const kBiggestId = 9223372036854775807n;

// What the page has heard of an event, by a listener the flow adds through the page's bridge.
async function recordEvents(driver, name) {
  await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__heard = window.__heard || {};
     window.__heard[arguments[0]] = [];
     window.__VELMORAN__.listen(arguments[0], (e) => window.__heard[arguments[0]].push(e.payload)).then(() => done());`,
    name,
  );
  return () => driver.executeScript('return window.__heard[arguments[0]]', name);
}

async function dataFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-data-6d20b7e1';
  const fake = await oneModelFake(host, key, 'I can read the shared data only.');
  const files = fs.mkdtempSync(path.join(workDir, 'data-'));
  const csv = path.join(files, 'visits.csv');
  const png = path.join(files, 'dot.png');
  // Ids counting down from the largest 64-bit integer: no double holds them, so a rounded read shows.
  const rows = Array.from({ length: 30000 }, (_, i) => `${kBiggestId - BigInt(i) * 7n},${['Graz', 'Linz', 'Wels'][i % 3]},${i % 97}`);
  fs.writeFileSync(csv, `id,city,amount\n${rows.join('\n')}\n`);
  fs.writeFileSync(png, pngBytes);
  const answers = path.join(files, 'dialogs.txt');
  fs.writeFileSync(answers, `${csv}\t${png}\n`);

  // The local model asks for a query on every request; what it is sent is recorded.
  const engineLog = path.join(files, 'engine.log');
  const querySql = 'SELECT id, city FROM visits ORDER BY id DESC LIMIT 1';
  installFakeEngine('e2e-local', 'model.gguf', queryCallEvents(querySql), [`record=${engineLog}`]);

  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca, VELMORAN_TEST_DIALOGS: answers });
  const { driver } = session;
  const progress = await recordEvents(driver, 'data-import-progress');
  await openPage(driver, 'Knowledge base');
  await click(driver, byText('button', 'Add files'), 'the Add files button');
  const card = await find(driver, byLabel('visits.csv'), 'the CSV card');
  await find(driver, byLabel('dot.png'), 'the picture card');
  assert.match(await card.getText(), /30,000 rows, 0 left out/);
  await (await field(driver, 'Name', card)).clear();
  await (await field(driver, 'Name', card)).sendKeys(`Visits ${kDataMarker}`);
  const amountKind = await card.findElement(byLabel('Kind of amount'));
  await amountKind.findElement(byText('option', 'number')).click();
  await screenshot(driver, 'data-import');
  await card.findElement(byText('button', 'Import')).click();
  const dataset = await find(driver, byLabel(`Dataset Visits ${kDataMarker}`), 'the new dataset');
  const steps = (await progress()).filter((p) => p.token && p.rows > 0).map((p) => p.rows);
  for (const n of [10000, 20000, 30000]) assert.ok(steps.includes(n), `progress at ${n}: ${steps}`);
  const table = await find(driver, byLabel('Table visits'), 'the imported table');
  const sqlName = await table.findElement(By.css('p.hint code')).getText();
  assert.equal(sqlName, 'visits');
  assert.match(await table.getText(), /number/);
  assert.match(await table.getText(), /filled: 30000/);

  // The picture into the same dataset, described so the search finds it.
  const pictureCard = await find(driver, byLabel('dot.png'), 'the picture card');
  await (await field(driver, 'Into', pictureCard)).findElement(byText('option', `Visits ${kDataMarker}`)).click();
  await pictureCard.findElement(byText('button', 'Import')).click();
  await find(driver, byLabel('Document dot.png'), 'the picture in the dataset');
  await click(driver, byText('button', 'Picture'), 'the picture button');
  await (await field(driver, 'Describe this picture so it can be searched.')).sendKeys(`A lighthouse at dusk ${kDataMarker}`);
  await click(driver, byText('button', 'Save description'), 'Save description');
  await find(driver, byText('span', 'Saved.'), 'the description saved');

  // A column described; a note added, deleted and brought back.
  await click(driver, byLabel('Describe city'), 'Describe city');
  await (await find(driver, byLabel('Description of city'), 'the description box')).sendKeys(`Town ${kDataMarker}`);
  await click(driver, By.xpath('.//table[contains(@class,"columns")]//button[normalize-space(.)="Save"]'), 'Save');
  await eventually(async () => (await table.getText()).includes(`Town ${kDataMarker}`), 'the description shown');
  await (await field(driver, 'New note')).sendKeys(`Counted by hand ${kDataMarker}`);
  await click(driver, byText('button', 'Add note'), 'Add note');
  await click(driver, byLabel('Delete note'), 'Delete note');
  await click(driver, byText('button', 'Undo'), 'Undo');
  await find(driver, byText('p', `Counted by hand ${kDataMarker}`), 'the note back');
  await screenshot(driver, 'data-dataset');

  await (await field(driver, 'Search the documents')).sendKeys('lighthouse');
  await click(driver, By.css('section.search button[type="submit"]'), 'Search');
  await find(driver, By.xpath(`.//ol[@class="hits"]//strong[normalize-space(.)="dot.png"]`), 'the picture found');

  await click(driver, By.xpath('.//button[@role="tab" and normalize-space(.)="Query"]'), 'the Query tab');
  await (await field(driver, 'SQL')).sendKeys(`SELECT id, city FROM ${sqlName} ORDER BY id DESC LIMIT 2`);
  await click(driver, byText('button', 'Run'), 'Run');
  const cells = () => driver.executeScript(`return Array.from(document.querySelectorAll('[role="gridcell"]'), (c) => c.textContent)`);
  await eventually(async () => (await cells()).length === 4, 'the result in the grid');
  assert.deepEqual(await cells(), [String(kBiggestId), 'Graz', String(kBiggestId - 7n), 'Linz']);
  await driver.executeScript(`document.querySelector('section.query').scrollIntoView({ block: 'end' })`);
  await screenshot(driver, 'data-query');
  const sql = await field(driver, 'SQL');
  await sql.clear();
  await sql.sendKeys(`DELETE FROM ${sqlName}`);
  await click(driver, byText('button', 'Run'), 'Run');
  await find(driver, By.css('section.query [role="alert"]'), 'the refusal');

  // A document dropped on the chat goes into the dataset from its chip.
  const docx = path.join(files, 'minutes.docx');
  execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('[Content_Types].xml', '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>')
    z.writestr('_rels/.rels', '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="r1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>')
    z.writestr('word/document.xml', '<?xml version="1.0"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>Minutes of the harbour meeting about the new pier.</w:t></w:r></w:p></w:body></w:document>')
`, docx]);
  await openPage(driver, 'Knowledge base');
  execFileSync(process.env.VELMORAN_X11_TOOL, ['drop', 'Velmoran', `file://${docx}`], { timeout: 60000 });
  await click(driver, byLabel('Add minutes.docx to the Knowledge base'), 'Add to Knowledge base');
  const docCard = await find(driver, byLabel('minutes.docx'), 'the document card');
  assert.match(await docCard.getAttribute('textContent'), /Minutes of the harbour meeting/);
  await (await field(driver, 'Into', docCard)).findElement(byText('option', `Visits ${kDataMarker}`)).click();
  await docCard.findElement(byText('button', 'Import')).click();
  await find(driver, byLabel('Document minutes.docx'), 'the document in the dataset');
  await openPage(driver, 'Knowledge base');
  await click(driver, byLabel('Remove minutes.docx'), 'the chip\'s remove button');
  await openPage(driver, 'Knowledge base');

  // Kept on this computer, and bound to a chat on a cloud model: nothing of it goes out.
  await click(driver, By.xpath('.//label[contains(@class,"local-only")]/input'), 'Kept on this computer');
  await find(driver, byText('p', 'Only local models can read this dataset.'), 'the local-only note');
  await startLocalModel(driver, { name: 'E2E Local' });
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  await chooseModel(driver, 'Fake models: e2e-model');
  await click(driver, By.css('.data-picker > button'), 'the Data button');
  await click(driver, By.xpath('.//div[@aria-label="Data for this chat"]/label[normalize-space(.)="All data"]/input'), 'All data');
  await find(driver, By.css('.data-withheld'), 'the note under the composer');
  await send(driver, 'What is in my data?');
  assert.match(await (await lastAnswer(driver)).getText(), /shared data only/);
  const chats = fake.requests().filter((r) => r.target === '/v1/chat/completions').map((r) => Buffer.from(r.body_b64, 'base64').toString('utf8'));
  assert.equal(chats.length, 1);
  assert.ok(!chats[0].includes(kDataMarker), 'the request holds nothing of the local-only dataset');
  // The test build's own tool rides along; neither data tool does.
  const offered = (JSON.parse(chats[0]).tools ?? []).map((t) => t.function.name).sort();
  assert.deepEqual(offered, ['ask_questions', 'create_image', 'create_video', 'test_tool', ...kWebToolNames].sort());

  // The local model may read it: its query runs, and the result goes back to it.
  await chooseModel(driver, 'Local: E2E Local');
  await send(driver, 'Which visit has the largest id?');
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant:not(.live)'))).length === 2, 'the local answer');
  const sent = fs.readFileSync(engineLog, 'utf8').split('\n').filter((l) => l.startsWith('request\tPOST /v1/chat/completions'))
    .map((l) => JSON.parse(l.split('\t')[3]));
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[0].tools.map((t) => t.function.name).sort(), ['ask_questions', 'create_image', 'create_video', 'query_data', 'search_documents', 'test_tool', ...kWebToolNames].sort());
  assert.ok(JSON.stringify(sent[0].messages).includes(kDataMarker), 'the local model is told of the tables and notes');
  const result = sent[1].messages.at(-1);
  assert.equal(result.role, 'tool');
  assert.match(result.content, new RegExp(`^id \\| city\n${kBiggestId} \\| Graz`));

  // Back on the cloud model, this chat holds the dataset's rows: nothing is sent.
  await chooseModel(driver, 'Fake models: e2e-model');
  await send(driver, 'And now?');
  await eventually(async () => (await driver.executeScript('return document.body.innerText')).includes(kKeptHere), 'the refusal');
  const chatRequests = () => fake.requests().filter((r) => r.target === '/v1/chat/completions').length;
  assert.equal(chatRequests(), 1);
  // With the mark taken off, the chat goes out again.
  await openPage(driver, 'Knowledge base');
  await click(driver, By.xpath('.//label[contains(@class,"local-only")]/input'), 'Kept on this computer');
  await eventually(async () => (await driver.findElements(byText('p', 'Only local models can read this dataset.'))).length === 0, 'the mark off');
  await openPage(driver, 'Knowledge base');
  await send(driver, 'And now?');
  await eventually(async () => chatRequests() === 2, 'the cloud request');
  await closeWindow(session);
  fake.stop();
}

const kKeptHere = 'This chat holds data kept on this computer. Pick a local model, or start a new chat.';

// A model's answer that calls query_data with `sql`.
const queryCallEvents = (sql) => [
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id: 'call_e2e_query', type: 'function',
    function: { name: 'query_data', arguments: JSON.stringify({ sql }) } }] } }] })}\n\n`,
  'data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}\n\n',
  'data: [DONE]\n\n',
];

// One streamed answer that calls one tool.
const oneCallEvents = (id, name, args) => [
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id, type: 'function',
    function: { name, arguments: JSON.stringify(args) } }] } }] })}\n\n`,
  'data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}\n\n',
  'data: [DONE]\n\n',
];

// ---- the chat's web tools ---------------------------------------------------------------------------

// Inside tests/netns/run: the fixture pages on search.example (203.0.113.12, public by the address rules),
// a fake search server on this computer that answers only with its token, and the chat on the provider
// fake calling the web tools, whose results the next request carries.
async function webToolsFlow() {
  assert.equal(process.env.VELMORAN_NETNS, '1', 'the web tools flow runs inside tests/netns/run');
  const fixtures = path.join(sourceDir, 'tests/window/page_reader/fixtures');
  const html = (body) => ({ headers: [['Content-Type', 'text/html; charset=utf-8']], body });
  const buttonPage = '<!doctype html><html><head><meta charset="utf-8"><title>The button</title></head><body>' +
    '<p>A page with one button on it.</p><button id="b" onclick="this.textContent = \'Pressed at last\'">Press me</button></body></html>';
  const pages = await httpPeer({
    routes: [
      { method: 'GET', path: '/serp.html', answers: [html(fs.readFileSync(path.join(fixtures, 'serp.html'), 'utf8'))] },
      { method: 'GET', path: '/endless.html', answers: [html(fs.readFileSync(path.join(fixtures, 'endless.html'), 'utf8'))] },
      { method: 'GET', path: '/button.html', answers: [html(buttonPage)] },
    ],
    default: { status: 204 },
  }, { bind: '203.0.113.12', port: 80 });
  const token = 'searx-e2e-token-4f19c2';
  const searxResults = {
    query: 'harbour ferries',
    results: [
      { title: 'Harbour ferry times', url: 'https://ferries.example/times', content: 'Every hour from the east quay.', publishedDate: '2024-03-05T00:00:00' },
      { title: 'Odd one', url: 42 },
      { title: 'The harbour reopens', url: 'https://news.example/harbour', content: 'After two years of repairs.', publishedDate: null },
    ],
  };
  const searx = await httpPeer({
    routes: [{ method: 'GET', prefix: '/search?', headers: { Authorization: `Bearer ${token}` },
      answers: [{ headers: [['Content-Type', 'application/json']], body: JSON.stringify(searxResults) }] }],
    default: { status: 401, body: 'a token is needed' },
  });

  const host = 'models.example.test';
  const key = 'sk-e2e-web-7a21d0c4';
  const auth = { bearer: key };
  const call = (id, name, args) => ({ pieces: oneCallEvents(id, name, args), interval_ms: 5 });
  const say = (text) => ({ pieces: openAiEvents(text), interval_ms: 5 });
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [
          call('call_search', 'web_search', { query: 'harbour ferries' }), say('Two results.'),
          call('call_serp', 'web_search', { query: 'harbour ferries' }), say('Read the results page.'),
          call('call_private', 'browser_open', { url: 'http://10.0.0.5/' }), say('That one is refused.'),
          call('call_open', 'browser_open', { url: 'http://search.example/button.html' }), call('call_read', 'browser_read', {}),
          call('call_click', 'browser_click', { id: 1 }), call('call_again', 'browser_read', {}), say('Pressed.'),
          call('call_slow', 'read_rendered_page', { url: 'http://search.example/endless.html' }), say('After the stop.'),
        ] },
    ],
    [host],
  );
  const chats = () => fake.requests().filter((r) => r.target === '/v1/chat/completions')
    .map((r) => JSON.parse(Buffer.from(r.body_b64, 'base64').toString('utf8')));
  const resultOf = (body, id) => body.messages.find((m) => m.role === 'tool' && m.tool_call_id === id)?.content;
  const answered = async (driver, n) =>
    eventually(async () => (await driver.findElements(By.css('li.message.assistant:not(.live)'))).length === n, `answer ${n}`);

  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca });
  const { driver } = session;
  const server = `http://127.0.0.1:${searx.port}`;
  assert.deepEqual(await invoke(driver, 'web_settings_set', { update: { searxngUrl: server } }), { ok: null });
  assert.deepEqual(await invoke(driver, 'web_token_set', { token }), { ok: null });
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  await chooseModel(driver, 'Fake models: e2e-model');

  // With the server: its JSON, asked with the token, read leniently (the odd result left out).
  await send(driver, 'Search the web for harbour ferries');
  await answered(driver, 1);
  assert.match(await (await lastAnswer(driver)).getText(), /^Two results\./);
  const asked = searx.requests().filter((r) => r.target.startsWith('/search?'));
  assert.equal(asked.length, 1);
  assert.equal(asked[0].target, '/search?q=harbour+ferries&format=json');
  assert.ok(asked[0].headers.some(([n, v]) => n.toLowerCase() === 'authorization' && v === `Bearer ${token}`), 'the token went to the server');
  assert.equal(resultOf(chats()[1], 'call_search'),
    '1. Harbour ferry times — https://ferries.example/times — Every hour from the east quay. (2024-03-05)\n' +
    '2. The harbour reopens — https://news.example/harbour — After two years of repairs.');

  // Without one: the results page set as the search page, read in the page reader.
  assert.deepEqual(await invoke(driver, 'web_settings_set', { update: { searxngUrl: '' } }), { ok: null });
  await driver.executeScript(`localStorage.setItem('vm.web.searchPage', 'http://search.example/serp.html?q={query}')`);
  await driver.navigate().refresh();
  await find(driver, By.css('nav.conversations'), 'the conversation list after the reload');
  await openConversation(driver, 'Search the web for harbour ferries');
  await chooseModel(driver, 'Fake models: e2e-model');
  await send(driver, 'Search once more');
  await answered(driver, 2);
  assert.ok(pages.requests().some((r) => r.target === '/serp.html?q=harbour%20ferries'), 'the results page was read');
  const serp = resultOf(chats()[3], 'call_serp');
  assert.match(serp, /^1\. Ferry times for the old harbour — https:\/\/ferries\.example\/times — .*\(2024-03-05\)$/m);
  assert.match(serp, /— https:\/\/news\.example\/harbour —/);
  assert.equal(searx.requests().filter((r) => r.target.startsWith('/search?')).length, 1);

  // The assistant's own navigation is checked: a private address is refused, and nothing loads it.
  await send(driver, 'Open the router page');
  await answered(driver, 3);
  assert.match(resultOf(chats()[5], 'call_private'), /^Blocked: 10\.0\.0\.5 /);

  // The pane: opened on the fixture, read, its button clicked, read again.
  await send(driver, 'Press the button on the page');
  await answered(driver, 4);
  const [opened, read, clicked, again] = [7, 8, 9, 10].map((i) => chats()[i]);
  assert.match(resultOf(opened, 'call_open'), /button\.html/);
  // The pane's answers are the core's JSON.
  assert.match(JSON.parse(resultOf(read, 'call_read')).text, /\[1\] button "Press me"/);
  assert.equal(JSON.parse(resultOf(clicked, 'call_click')).error, undefined, resultOf(clicked, 'call_click'));
  assert.match(JSON.parse(resultOf(again, 'call_again')).text, /\[1\] button "Pressed at last"/);
  await screenshot(driver, 'web-tools-pane');

  // Stop while the reader scrolls through an endless page: the call's result is kept as "stopped".
  await send(driver, 'Read the endless feed');
  await eventually(async () => pages.requests().some((r) => r.target === '/endless.html'), 'the reading of the endless page');
  await click(driver, byText('button', 'Stop'), 'Stop');
  await answered(driver, 5);
  await send(driver, 'And now?');
  await answered(driver, 6);
  const last = chats().at(-1);
  assert.equal(resultOf(last, 'call_slow'), 'stopped');
  assert.equal(chats().length, 13);
  await closeWindow(session);
  fake.stop();
  pages.stop();
  searx.stop();
}

// ---- pictures and videos ----------------------------------------------------------------------------

// A PNG of one colour (RGBA), written here so that the flow knows every pixel.
function solidPng(width, height, [r, g, b, a]) {
  const zlib = createRequire(import.meta.url)('node:zlib');
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (kind, data) => {
    const head = Buffer.alloc(4);
    head.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(kind, 'ascii'), data]);
    const tail = Buffer.alloc(4);
    tail.writeUInt32BE(crc(body));
    return Buffer.concat([head, body, tail]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 4);
  for (let x = 0; x < width; x++) row.set([r, g, b, a], 1 + x * 4);
  const raw = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

const kMediaRepo = 'e2e/media';
const kEngineRecord = () => path.join(workDir, 'sd-record.txt');

// The fake hub's files of one picture and one video model: the diffusion file is the fake sd-server's
// script, one file is large enough that a download can be paused part way, the others small. Gives the
// sources the page is told of (with the fixtures' sizes and digests).
function mediaSite(root) {
  const blue = solidPng(1408, 800, [0, 0, 255, 255]);
  const pictureDone = path.join(workDir, 'picture-done.json');
  fs.writeFileSync(pictureDone, JSON.stringify({ status: 'completed', result: { images: [{ b64_json: blue.toString('base64') }] } }));
  const videoDone = path.join(workDir, 'video-done.json');
  const webm = Buffer.concat([Buffer.from([0x1a, 0x45, 0xdf, 0xa3]), Buffer.alloc(2000, 7)]);
  fs.writeFileSync(videoDone, JSON.stringify({ status: 'completed', result: { b64_json: webm.toString('base64'), frame_count: 49, fps: 24 } }));
  const script = (done) =>
    [`record=${kEngineRecord()}`, 'err={listening}', 'status={"status":"working","preview":{"pass":1,"step":1}}', `status=@${done}`, 'end', ''].join('\n');
  const filler = (size, seed) => {
    const out = Buffer.alloc(size);
    for (let i = 0; i < size; i++) out[i] = (i * 131 + seed) % 251;
    return out;
  };
  const files = {
    // FLUX.2 klein 4B
    'flux-2-klein-4b-Q4_0.gguf': Buffer.from(script(pictureDone)),
    'flux2-vae.safetensors': filler(3000, 1),
    'Qwen3-4B-Q4_K_M.gguf': filler(6 << 20, 2),
    // Wan 2.2 5B
    'Wan2.2-TI2V-5B-Q8_0.gguf': Buffer.from(script(videoDone)),
    'umt5-xxl-encoder-Q5_K_M.gguf': filler(6 << 20, 3),
    'wan2.2_vae.safetensors': filler(3000, 4),
    'taew2_2.safetensors': filler(2000, 5),
  };
  const sources = {};
  for (const [name, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.join(root, kMediaRepo), { recursive: true });
    fs.writeFileSync(path.join(root, kMediaRepo, name), bytes);
    sources[name] = { repo: kMediaRepo, revision: 'main', sha256: crypto.createHash('sha256').update(bytes).digest('hex'), sizeBytes: bytes.length };
  }
  return sources;
}

// The fake sd-server and its library in the image engine's processor build, with the ready marker.
function installFakeImageEngine() {
  const bin = path.join(dataDir, 'runtime', 'sd-master-945-a1ded76', 'cpu', 'bin');
  fs.mkdirSync(bin, { recursive: true });
  fs.copyFileSync(process.env.VELMORAN_FAKE_SD_SERVER, path.join(bin, 'sd-server'));
  fs.chmodSync(path.join(bin, 'sd-server'), 0o755);
  const lib = process.env.VELMORAN_FAKE_ENGINE_LIB;
  fs.copyFileSync(lib, path.join(bin, path.basename(lib)));
  fs.writeFileSync(path.join(path.dirname(bin), 'ready-signed'), '');
}

// The job bodies the fake sd-server was sent, newest last.
const engineBodies = () =>
  fs.existsSync(kEngineRecord())
    ? fs.readFileSync(kEngineRecord(), 'utf8').split('\n').filter((l) => l.startsWith('body\t')).map((l) => JSON.parse(l.slice(5)))
    : [];

async function mediaRow(driver, section, name) {
  return find(driver, By.css(`section[aria-labelledby="settings-${section}-generation"] li[aria-label=${JSON.stringify(name)}]`), `the row of ${name}`);
}

async function rowText(driver, section, name) {
  return (await mediaRow(driver, section, name)).getAttribute('textContent');
}

// Downloads a model on its page, pausing and resuming it on the way, until the row says it is in use.
async function downloadMediaModel(driver, section, name) {
  await click(driver, byLabel(`Download ${name}`), `the Download button of ${name}`);
  const line = async () => {
    const lines = await (await mediaRow(driver, section, name)).findElements(By.css('.download-line'));
    return lines.length ? lines[0].getAttribute('textContent') : '';
  };
  await eventually(async () => /^Downloading /.test(await line()), `the download of ${name} under way`);
  await click(driver, byLabel(`Pause the download of ${name}`), 'the Pause button');
  await eventually(async () => /^Paused at \d+% · /.test(await line()), `the download of ${name} paused`);
  await click(driver, byLabel(`Resume the download of ${name}`), 'the Resume button');
  await eventually(async () => (await rowText(driver, section, name)).includes('In use'), `${name} downloaded and in use`);
}

// The stored picture's size and the colours at some of its points, read in the page.
async function pictureFacts(driver, id, points) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       const bytes = await window.__VELMORAN__.invoke('image_file', { id: arguments[0] });
       const view = new DataView(bytes);
       const size = [view.getUint32(16), view.getUint32(20)];
       const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
       const canvas = document.createElement('canvas');
       canvas.width = bitmap.width;
       canvas.height = bitmap.height;
       const g = canvas.getContext('2d');
       g.drawImage(bitmap, 0, 0);
       const colours = arguments[1].map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3)));
       return { size, colours };
     })().then(done, (e) => done({ error: String(e) }));`,
    id,
    points,
  );
}

async function madeId(driver, kind) {
  const answer = await lastAnswer(driver);
  const figure = await eventually(async () => {
    const found = await answer.findElements(By.css(`figure.made ${kind}`));
    return found.length ? answer.findElement(By.css('figure.made')) : null;
  }, `the ${kind} in the answer`);
  return figure.getAttribute('data-id');
}

async function allow(driver, question) {
  const card = await find(driver, byLabel('Permission question'), 'the permission question');
  const asked = await card.findElement(By.css('p')).getText();
  assert.match(asked, question);
  return card;
}

async function mediaFlow() {
  const site = fs.mkdtempSync(path.join(workDir, 'hub-'));
  const sources = mediaSite(site);
  // About 1.5 MB a second: a 6 MB file takes some four seconds, long enough to pause it part way.
  const mirror = await modelMirror(site, ['huggingface.co'], 1_500_000);
  const host = 'models.example.test';
  const key = 'sk-e2e-media-61d0a7c3';
  const auth = { bearer: key };
  const logoOverlay = { prompt: 'A calm sea at noon', overlay_image: 'logo.png', overlay_position: 'center', overlay_size: 40, overlay_opacity: 40 };
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [
          { pieces: oneCallEvents('call_picture', 'create_image', { prompt: 'Snowy mountains at dawn', aspect_ratio: '16:9' }), interval_ms: 5 },
          { pieces: oneCallEvents('call_logo', 'create_image', logoOverlay), interval_ms: 5 },
          { pieces: oneCallEvents('call_video', 'create_video', { prompt: 'Waves rolling onto a beach' }), interval_ms: 5 },
        ] },
    ],
    [host],
  );
  const files = fs.mkdtempSync(path.join(workDir, 'logo-'));
  const logo = path.join(files, 'logo.png');
  fs.writeFileSync(logo, solidPng(100, 50, [255, 0, 0, 255]));
  const dialogs = path.join(files, 'dialogs.txt');
  fs.writeFileSync(dialogs, `${logo}\n`);
  installFakeImageEngine();
  // One bundle of both fakes' authorities.
  const ca = path.join(files, 'ca.pem');
  fs.writeFileSync(ca, Buffer.concat([fs.readFileSync(mirror.ca), fs.readFileSync(fake.ca)]));
  const session = await start({ VELMORAN_TEST_HOSTS: `${mirror.hosts},${fake.hosts}`, VELMORAN_TEST_CA: ca, VELMORAN_TEST_DIALOGS: dialogs });
  const { driver } = session;
  // The fake hub's sources and a processor with 64 GB (60 % of it for models), as this flavour allows.
  const memoryGB = 64 * 0.6;
  await driver.executeScript(
    `window.__velmoranMediaSources = arguments[0];
     window.__velmoranMediaProfile = { backend: 'cpu', onCard: false, budgetGB: arguments[1], bandwidthGBs: 45, memoryGB: arguments[1], memoryBandwidthGBs: 45, device: 'E2E processor' };`,
    sources,
    memoryGB,
  );
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });

  await openPage(driver, 'Settings');
  // A choice on the page makes the maker read what was put in place.
  await click(driver, By.xpath('//div[@aria-label="Picture shape"]/button[normalize-space(.)="Square"]'), 'the Square shape');
  await eventually(async () => (await rowText(driver, 'image', 'FLUX.2 klein 4B')).includes('Recommended for this computer'), 'FLUX.2 klein recommended');
  await downloadMediaModel(driver, 'image', 'FLUX.2 klein 4B');
  await screenshot(driver, 'media-image-page');
  await downloadMediaModel(driver, 'video', 'Wan 2.2 5B');
  await screenshot(driver, 'media-video-page');

  // A 4k wallpaper: asked at its exact size, made within the processor's pixels, enlarged.
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await chooseModel(driver, 'Fake models: e2e-model');
  await send(driver, 'Make me a 4k wallpaper of mountains');
  let card = await allow(driver, /^Create an image \(.+ on this computer\): “Snowy mountains at dawn”$/);
  const shape = await card.findElement(By.css('select'));
  assert.equal(await driver.executeScript('return arguments[0].selectedOptions[0].textContent', shape), '3840×2160');
  await card.findElement(byText('button', 'Allow')).click();
  const wallpaper = await madeId(driver, 'img');
  const made = engineBodies().at(-1);
  assert.deepEqual([made.width, made.height], [1408, 800]);
  assert.deepEqual((await pictureFacts(driver, wallpaper, [])).size, [3840, 2160]);
  await screenshot(driver, 'media-picture');

  // An attached logo at 40 % of the width and 40 % opacity, in the centre: 1536 × 768 at (1152, 696).
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await chooseModel(driver, 'Fake models: e2e-model');
  await click(driver, byLabel('Attach files'), 'the attach button');
  await eventually(async () => (await driver.findElements(By.css('.composer .file-chip'))).length === 1, 'the logo as a chip');
  await send(driver, 'Put my logo on a 4k wallpaper of the sea');
  card = await allow(driver, /^Create an image, with “logo.png” on top \(center\) \(/);
  await card.findElement(byText('button', 'Allow')).click();
  const withLogo = await madeId(driver, 'img');
  const facts = await pictureFacts(driver, withLogo, [[1160, 704], [2680, 1456], [1920, 1080], [1140, 1080], [2700, 1080], [1920, 680], [1920, 1476]]);
  assert.deepEqual(facts.size, [3840, 2160]);
  const blended = [Math.round(255 * 0.4), 0, Math.round(255 * 0.6)];
  const near = (c, want) => c.every((v, i) => Math.abs(v - want[i]) <= 2);
  facts.colours.slice(0, 3).forEach((c) => assert.ok(near(c, blended), `inside the logo: ${c}`));
  facts.colours.slice(3).forEach((c) => assert.ok(near(c, [0, 0, 255]), `outside the logo: ${c}`));
  await screenshot(driver, 'media-logo');

  // A video: two seconds of Wan 2.2 5B, and no server left running.
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await chooseModel(driver, 'Fake models: e2e-model');
  await send(driver, 'Make a short video of waves');
  card = await allow(driver, /^Make a video: 2 seconds, 1280×704 \(.+ on this computer\): “Waves rolling onto a beach”$/);
  await card.findElement(byText('button', 'Allow')).click();
  await madeId(driver, 'video');
  const clip = engineBodies().at(-1);
  assert.deepEqual([clip.width, clip.height, clip.video_frames, clip.fps], [1280, 704, 49, 24]);
  await eventually(async () => (await invoke(driver, 'image_server_running')).ok === null, 'the image server stopped after the video');
  await screenshot(driver, 'media-video');

  // Both pages delete their model.
  await openPage(driver, 'Settings');
  for (const [section, name, id] of [['image', 'FLUX.2 klein 4B', 'image-flux2-klein-4b-q4'], ['video', 'Wan 2.2 5B', 'video-wan2.2-ti2v-5b-q8']]) {
    await click(driver, byLabel(`Delete ${name}`), `the Delete button of ${name}`);
    await click(driver, By.xpath(`//section[@aria-labelledby="settings-${section}-generation"]//div[@role="alertdialog"]//button[normalize-space(.)="Delete"]`), 'the confirmation');
    await eventually(() => !fs.existsSync(path.join(dataDir, 'models', id)), `the folder of ${name} deleted`);
  }
  await closeWindow(session);
  mirror.stop();
  fake.stop();
}

// ---- projects ---------------------------------------------------------------------------------------

function git(folder, ...args) {
  const r = spawnSync('git', ['-c', 'user.name=E2E', '-c', 'user.email=e2e@example.test', '-c', 'init.defaultBranch=main', ...args],
    { cwd: folder, encoding: 'utf8' });
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// The text a terminal view shows, its rows joined.
const terminalText = (driver, scope) =>
  driver.executeScript(`return Array.from(document.querySelectorAll(arguments[0] + ' .xterm-rows > div'), (r) => r.textContent).join('\\n')`, scope);

// A fixture repository opened through the scripted folder dialog; the model reads a file and proposes a
// change to it and a new file; the review's diff, Apply changing the bytes, Undo with a conflict and
// "Undo anyway"; a run that streams and one that is stopped; a terminal and its size; an app's address;
// a commit in the log.
async function projectsFlow() {
  const host = 'models.example.test';
  const key = 'sk-e2e-projects-51c0d2ae';
  const auth = { bearer: key };
  const repo = fs.mkdtempSync(path.join(workDir, 'repo-'));
  fs.writeFileSync(path.join(repo, 'a.txt'), 'one\ntwo\nthree\n');
  fs.writeFileSync(path.join(repo, 'page.html'), '<p>page</p><script>console.error("from the page")</script>');
  git(repo, 'init', '-q');
  // The app's own commits take the name from the repository, as a set-up machine's global one.
  git(repo, 'config', 'user.name', 'E2E');
  git(repo, 'config', 'user.email', 'e2e@example.test');
  git(repo, 'add', '.');
  git(repo, 'commit', '-q', '-m', 'First');
  const answers = path.join(workDir, 'project-dialogs.txt');
  fs.writeFileSync(answers, `${repo}\n`);
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [
          { pieces: oneCallEvents('call_read', 'read_file', { path: 'a.txt' }), interval_ms: 5 },
          { pieces: oneCallEvents('call_change', 'propose_changes', { changes: [
            { kind: 'write', path: 'a.txt', text: 'one\nTWO\nthree\n' },
            { kind: 'write', path: 'b.txt', text: 'new\n' }] }), interval_ms: 5 },
          { pieces: openAiEvents('The change is in.'), interval_ms: 5 },
        ] },
    ],
    [host],
  );
  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca, VELMORAN_TEST_DIALOGS: answers });
  const { driver } = session;
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  await openPage(driver, 'Projects');
  await click(driver, byText('button', 'Open folder'), 'Open folder');
  await find(driver, byText('h1', path.basename(repo)), 'the open project');
  await find(driver, byText('button', 'a.txt'), 'a.txt in the tree');

  // "Check page" on an HTML file of the project lists the error its script logs.
  await click(driver, byText('button', 'page.html'), 'page.html in the tree');
  await click(driver, byText('button', 'Check page'), 'Check page');
  await eventually(async () => (await driver.findElements(By.css('.page-check-result'))).length === 1, 'the page check');
  assert.deepEqual(await driver.executeScript(`return Array.from(document.querySelectorAll('.page-errors li'), (l) => l.textContent)`), ['console.error: from the page']);
  assert.match(await (await driver.findElement(By.css('.page-check-result p'))).getText(), /^\/page\.html The page loaded\.$/);
  await screenshot(driver, 'projects-pagecheck');

  // A chat started with the project open is the project's: its tools read and propose.
  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await chooseModel(driver, 'Fake models: e2e-model');
  await send(driver, 'Make two loud');
  const review = await find(driver, byLabel('Proposed changes'), 'the review');
  await eventually(async () => (await review.findElements(By.css('.patch .removed'))).length > 0, 'the diff');
  assert.deepEqual(await driver.executeScript(`return Array.from(document.querySelectorAll('.review .patch .removed, .review .patch .added'), (l) => l.textContent)`), ['-two', '+TWO']);
  assert.equal(await (await review.findElement(By.css('.new-file'))).getText(), 'new');
  assert.equal(fs.readFileSync(path.join(repo, 'a.txt'), 'utf8'), 'one\ntwo\nthree\n', 'nothing applied before Apply');
  await screenshot(driver, 'projects-review');
  await click(driver, byText('button', 'Apply'), 'Apply');
  await eventually(async () => fs.readFileSync(path.join(repo, 'a.txt'), 'utf8') === 'one\nTWO\nthree\n', 'a.txt changed on disk');
  await eventually(async () => fs.existsSync(path.join(repo, 'b.txt')), 'b.txt made');
  assert.equal(fs.readFileSync(path.join(repo, 'b.txt'), 'utf8'), 'new\n');
  assert.match(await (await lastAnswer(driver)).getText(), /The change is in\./);
  const chats = fake.requests().filter((r) => r.target === '/v1/chat/completions').map((r) => JSON.parse(Buffer.from(r.body_b64, 'base64').toString('utf8')));
  assert.equal(chats.length, 3);
  assert.equal(chats[1].messages.at(-1).content, 'one\ntwo\nthree\n');
  assert.match(chats[2].messages.at(-1).content, /^applied as checkpoint \S+: a\.txt, b\.txt$/);

  // Edited on disk since: the undo conflicts, and "Undo anyway" restores the file as it was.
  fs.writeFileSync(path.join(repo, 'a.txt'), 'edited by hand\n');
  await click(driver, byText('button', 'Undo'), 'Undo');
  await find(driver, byText('button', 'Undo anyway'), 'Undo anyway');
  await click(driver, byText('button', 'Undo anyway'), 'Undo anyway');
  await eventually(async () => fs.readFileSync(path.join(repo, 'a.txt'), 'utf8') === 'one\ntwo\nthree\n', 'a.txt restored');
  await eventually(async () => !fs.existsSync(path.join(repo, 'b.txt')), 'b.txt gone');

  // Runs: one that streams and ends, one that is stopped.
  await openPage(driver, 'Projects');
  await click(driver, By.xpath('//button[@role="tab" and normalize-space(.)="Runs"]'), 'the Runs tab');
  const command = await find(driver, By.xpath('//label[normalize-space(.)="Command"]/input'), 'the command field');
  await command.sendKeys('python3 -c "print(1)"', Key.ENTER);
  await eventually(async () => (await driver.findElements(By.css('.run-result'))).length === 1, 'the run result');
  assert.match(await (await driver.findElement(By.css('.run-result'))).getText(), /^exit code 0 · \d+\.\d s$/);
  // The view paints its rows on a frame of its own, which may come after the result line.
  await eventually(async () => /^1\b/.test(await terminalText(driver, '.run-output')), "the run's output painted");
  await command.clear();
  await command.sendKeys('sleep 60', Key.ENTER);
  await click(driver, byText('button', 'Stop'), 'Stop');
  await eventually(async () => (await driver.findElements(By.css('.run-result'))).length === 2, 'the stopped run');
  assert.match(await (await driver.findElements(By.css('.run-result')))[1].getText(), /^stopped/);

  // An app and its address.
  const appField = await find(driver, By.xpath('//label[normalize-space(.)="App command"]/input'), 'the app field');
  await appField.sendKeys('python3 -u -m http.server 0 --bind 127.0.0.1', Key.ENTER);
  const link = await find(driver, By.css('.apps a'), 'the app address');
  assert.match(await link.getText(), /^http:\/\/127\.0\.0\.1:\d+\/?$/);
  await screenshot(driver, 'projects-runs');
  await click(driver, By.xpath('//ul[@class="apps"]//button[normalize-space(.)="Stop"]'), 'the app Stop');

  // A terminal: what is typed reaches the shell; a smaller window gives the shell a smaller size.
  await click(driver, By.xpath('//button[@role="tab" and normalize-space(.)="Terminals"]'), 'the Terminals tab');
  await click(driver, byText('button', 'New terminal'), 'New terminal');
  // Keys go where the focus is, as a user types into the terminal they clicked.
  const terminal = await find(driver, By.css('.terminal .xterm-screen'), 'the terminal');
  const input = { sendKeys: async (...keys) => {
    await terminal.click();
    await driver.actions().sendKeys(...keys).perform();
  } };
  await eventually(async () => (await terminalText(driver, '.terminal')).trim() !== '', 'the prompt');
  await input.sendKeys('echo hi', Key.ENTER);
  await eventually(async () => /^hi$/m.test(await terminalText(driver, '.terminal')), 'hi from the shell');
  const sizes = async () => [...(await terminalText(driver, '.terminal')).matchAll(/^(\d+) (\d+)\s*$/gm)].map((m) => `${m[1]} ${m[2]}`);
  await input.sendKeys('stty size', Key.ENTER);
  await eventually(async () => (await sizes()).length === 1, 'the first size');
  const [before] = await sizes();
  const rect = await driver.manage().window().getRect();
  await driver.manage().window().setRect({ width: rect.width - 300, height: rect.height - 200 });
  await new Promise((r) => setTimeout(r, 500));
  await input.sendKeys('clear; stty size', Key.ENTER);
  await eventually(async () => {
    const now = await sizes();
    return now.length === 1 && now[0] !== before;
  }, 'a new size after the resize');
  await screenshot(driver, 'projects-terminal');

  // A commit through the git panel shows in its log.
  fs.writeFileSync(path.join(repo, 'c.txt'), 'c\n');
  await click(driver, By.xpath('//button[@role="tab" and normalize-space(.)="Git"]'), 'the Git tab');
  await find(driver, By.xpath('//ul[@class="changed"]//label[contains(., "c.txt")]'), 'c.txt changed');
  const message = await find(driver, By.xpath('//label[normalize-space(.)="Commit message"]/input'), 'the commit message');
  await message.sendKeys('Add c');
  await click(driver, byText('button', 'Commit all'), 'Commit all');
  await eventually(async () => git(repo, 'log', '--format=%s').startsWith('Add c'), 'the commit');
  await click(driver, byText('button', 'Log'), 'Log');
  await eventually(async () => (await driver.executeScript(`return document.querySelector('.git .patch')?.textContent ?? ''`)).includes('Add c'), 'the commit in the log');
  await screenshot(driver, 'projects-git');
  await closeWindow(session);
  fake.stop();
}

// ---- connectors -------------------------------------------------------------------------------------

// Programs and servers added in Settings → Connectors and used by a model in the chat: a tool not marked
// read-only asks first, runs on Allow, sends the refusal on "Don't allow", is left out once turned off;
// a call that never ends stops on Stop and the next goes out on the same session; a read-only tool runs
// without asking.
const connectorCallEvents = (id, name, args = '{"text":"hi"}') => [
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { content: 'Let me ask the program.' } }] })}\n\n`,
  `data: ${JSON.stringify({ choices: [{ index: 0, delta: { tool_calls: [{ index: 0, id, type: 'function',
    function: { name, arguments: args } }] } }] })}\n\n`,
  'data: {"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]}\n\n',
  'data: [DONE]\n\n',
];

async function connectorsSection(driver) {
  // The page button toggles: Settings already open stays open.
  const settings = await driver.findElement(By.xpath('//nav[@aria-label="Pages"]//button[normalize-space(.)="Settings"]'));
  if ((await settings.getAttribute('aria-pressed')) !== 'true') await openPage(driver, 'Settings');
  const section = await find(driver, By.css('section[aria-labelledby="settings-connectors"]'), 'the Connectors section');
  // The sections above it fill in as their reads come back (the account, its usage), each moving this
  // one down; a click aimed before the last of them lands on whatever has moved under the pointer.
  // So it goes on only once the section has kept its place for half a second.
  let before = null;
  let same = 0;
  await eventually(async () => {
    const now = JSON.stringify(await section.getRect());
    same = now === before ? same + 1 : 0;
    before = now;
    return same >= 4;
  }, 'the Connectors section in its place');
  return section;
}

// Fills the program dialog: name, command, one row per argument and per variable.
async function fillProgram(dialog, name, command, args, env) {
  const input = (label) => find(dialog, By.xpath(`.//label[normalize-space(.)=${JSON.stringify(label)}]//input`), label);
  await (await input('Name')).sendKeys(name);
  await (await input('Command')).sendKeys(command);
  for (const [i, arg] of args.entries()) {
    await click(dialog, byText('button', 'Add an argument'), 'Add an argument');
    await (await find(dialog, byLabel(`Argument ${i + 1}`), `argument ${i + 1}`)).sendKeys(arg);
  }
  for (const [i, [variable, value]] of env.entries()) {
    await click(dialog, byText('button', 'Add a variable'), 'Add a variable');
    await (await find(dialog, byLabel(`Variable ${i + 1} name`), `variable ${i + 1}`)).sendKeys(variable);
    await (await find(dialog, byLabel(`Variable ${i + 1} value`), `value ${i + 1}`)).sendKeys(value);
  }
}

// Adds a program, checked first: the MCP fake over standard input and output with `args` after its
// script, or `launch`'s command, arguments and variables.
async function addProgram(driver, name, args, launch) {
  const section = await connectorsSection(driver);
  await click(section, byText('button', 'Add a program'), 'Add a program');
  const dialog = await find(driver, byLabel('Add a program'), 'the program dialog');
  const { command, args: all, env } = launch ?? { command: '/usr/bin/python3', args: [path.join(sourceDir, 'tests/peers/mcp_stdio_peer.py'), ...args], env: [] };
  await fillProgram(dialog, name, command, all, env);
  await click(dialog, byText('button', 'Check'), 'Check');
  await find(dialog, By.css('.connector-tools li.connector-tool'), `${name}'s tools`);
  if (name === 'Peer') await screenshot(driver, 'connectors-program');
  await click(dialog, byText('button', 'Add'), 'Add');
  await find(section, By.xpath(`.//button[contains(@class, "connector-row")][contains(., ${JSON.stringify(name)})]`), `${name} in the list`);
  return section;
}

// Adds the server at `url` as `name` in the server dialog; `signIn` goes through the browser first.
async function addServer(driver, name, url, { signIn = false, shot } = {}) {
  const section = await connectorsSection(driver);
  await click(section, byText('button', 'Add a server'), 'Add a server');
  const dialog = await find(driver, byLabel('Add a server'), 'the server dialog');
  const input = (label) => find(dialog, By.xpath(`.//label[contains(., ${JSON.stringify(label)})]//input`), label);
  await (await input('Name')).sendKeys(name);
  await (await input('Address')).sendKeys(url);
  await click(dialog, byText('button', 'Check'), 'Check');
  if (signIn) await click(dialog, byText('button', 'Sign in'), 'Sign in');
  await find(dialog, By.css('.connector-tools li.connector-tool'), `${name}'s tools`);
  if (shot) await screenshot(driver, shot);
  await click(dialog, byText('button', 'Add'), 'Add');
  await find(section, By.xpath(`.//button[contains(@class, "connector-row")][contains(., ${JSON.stringify(name)})]`), `${name} in the list`);
  return section;
}

async function connectorsFlow() {
  if (!fs.existsSync(everythingScript)) {
    // As tests/support/skip.sh words it: skipped on a developer's machine, failed in CI.
    console.log(`${process.env.CI === 'true' ? 'FAIL' : 'SKIPPED'}: server-everything is not installed (scripts/install-test-peers)`);
    process.exit(process.env.CI === 'true' ? 1 : 77);
  }
  const host = 'models.example.test';
  const key = 'sk-e2e-connectors-5d1c9e2a';
  const auth = { bearer: key };
  const text = (t) => ({ pieces: openAiEvents(t), interval_ms: 5 });
  const fake = await providerFake(
    [
      { host, method: 'GET', target: '/v1/models', auth,
        answer: { body: JSON.stringify({ object: 'list', data: [{ id: 'e2e-model', object: 'model' }] }) } },
      { host, method: 'POST', target: '/v1/chat/completions', auth,
        answers: [
          { pieces: connectorCallEvents('call_allowed', 'peer__t1'), interval_ms: 5 }, text('The program answered.'),
          { pieces: connectorCallEvents('call_refused', 'peer__t1'), interval_ms: 5 }, text('Not allowed, then.'),
          { pieces: connectorCallEvents('call_slow', 'slow__t1'), interval_ms: 5 },
          { pieces: connectorCallEvents('call_again', 'slow__t1'), interval_ms: 5 }, text('The slow one answered.'),
          { pieces: connectorCallEvents('call_echo', 'everything__echo', '{"message":"hi"}'), interval_ms: 5 }, text('Echoed.'),
        ] },
    ],
    [host],
  );
  installOpener(`/usr/bin/python3 ${path.join(sourceDir, 'tests/peers/fake_browser.py')} --ca ${fake.ca} ` +
    `--mode-file ${path.join(workDir, 'browser-mode')} --out ${path.join(workDir, 'browser-address')}`);
  fs.writeFileSync(path.join(workDir, 'browser-mode'), 'follow\n');
  const session = await start({ VELMORAN_TEST_HOSTS: fake.hosts, VELMORAN_TEST_CA: fake.ca });
  const { driver } = session;
  await addCustomConnection(driver, { name: 'Fake models', baseUrl: `https://${host}/v1`, key });
  await addProgram(driver, 'Peer', [path.join(workDir, 'mcp-stdio.log')]);
  await screenshot(driver, 'connectors-list');

  const chats = () => fake.requests().filter((r) => r.target === '/v1/chat/completions').map((r) => JSON.parse(Buffer.from(r.body_b64, 'base64').toString('utf8')));
  const question = async (ask) => {
    const card = await find(driver, byLabel('Permission question'), 'the permission question');
    assert.equal(await card.findElement(By.css('p')).getText(), ask);
    return card;
  };
  // The last finished answer, found afresh each time: the one before stays on screen meanwhile.
  const answered = (words) => eventually(async () => (await (await lastAnswer(driver)).getText()).includes(words), `the answer "${words}"`);

  await click(driver, byText('button', 'New chat'), 'the New chat button');
  await chooseModel(driver, 'Fake models: e2e-model');
  await send(driver, 'Ask the program');
  let card = await question('Peer wants to run t1');
  assert.equal(chats().length, 1);
  await screenshot(driver, 'connectors-question');
  await card.findElement(byText('button', 'Allow')).click();
  await answered('The program answered.');
  assert.ok(chats()[0].tools.some((t) => t.function.name === 'peer__t1'), 'the program\'s tool offered');
  assert.deepEqual(chats()[1].messages.slice(-2).map((m) => [m.role, m.tool_calls?.[0]?.id ?? m.tool_call_id]),
    [['assistant', 'call_allowed'], ['tool', 'call_allowed']]);
  assert.match(chats()[1].messages.at(-1).content, /^called t1 with \d+ bytes/);

  await send(driver, 'Ask it again');
  card = await question('Peer wants to run t1');
  await card.findElement(byText('button', "Don't allow")).click();
  await answered('Not allowed, then.');
  assert.equal(chats()[3].messages.at(-1).content, "The user didn't allow this tool call.");

  // The tool turned off in Settings is offered no more; a server whose first call never ends is added.
  const slow = await mcpHttpPeer(['--session-id', 'e2e-slow-session', '--hang-first']);
  const slowUrl = `http://127.0.0.1:${slow.port}/mcp`;
  const section = await addServer(driver, 'Slow', slowUrl);
  await click(section, By.xpath('.//button[contains(@class, "connector-row")][contains(., "Peer")]'), 'Peer');
  const detail = await find(section, By.css('.connector-detail'), 'the detail of Peer');
  await click(detail, byLabel('Use t1'), 'the switch of t1');
  await eventually(async () => !(await (await find(detail, byLabel('Use t1'), 'the switch of t1')).isSelected()), 't1 off');
  await openConversation(driver, 'Ask the program');
  await send(driver, 'Ask the slow one');
  card = await question('Slow wants to run t1');
  await card.findElement(byText('button', 'Allow')).click();
  const slowMethods = () => slow.lines().map((l) => (l.body ? JSON.parse(l.body).method : l.client_closed ? 'closed' : ''));
  await eventually(async () => slowMethods().includes('tools/call'), 'the slow call');
  const opened = slowMethods().filter((m) => m === 'initialize').length;
  await click(driver, byText('button', 'Stop'), 'Stop');
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant.live'))).length === 0, 'the stopped answer');
  await eventually(async () => slowMethods().includes('closed'), 'the slow call closed');
  const offered = chats()[4].tools.map((t) => t.function.name);
  assert.ok(offered.includes('slow__t1') && !offered.includes('peer__t1'), `offered: ${offered}`);
  assert.equal(chats().length, 5);

  // The next call goes out on the session the server gave: no new initialize, the same session id.
  await send(driver, 'Try the slow one again');
  card = await question('Slow wants to run t1');
  await card.findElement(byText('button', 'Allow')).click();
  await answered('The slow one answered.');
  await eventually(async () => (await driver.findElements(By.css('li.message.assistant.live'))).length === 0, 'the turn ended');
  assert.equal(chats()[5].messages.find((m) => m.tool_call_id === 'call_slow')?.content, 'Stopped.');
  assert.match(chats()[6].messages.at(-1).content, /^called t1$/);
  assert.equal(slowMethods().filter((m) => m === 'initialize').length, opened, 'a new session after the Stop');
  const calls = slow.lines().filter((l) => l.body && JSON.parse(l.body).method === 'tools/call');
  assert.deepEqual(calls.map((l) => l.headers.find(([n]) => n.toLowerCase() === 'mcp-session-id')?.[1]), ['e2e-slow-session', 'e2e-slow-session']);

  // A server over HTTP that needs nothing, and one that signs in through the browser first.
  const everything = await everythingOverHttp();
  await addServer(driver, 'Everything', everything.url, { shot: 'connectors-server' });
  const sdk = await sdkPeer();
  await addServer(driver, 'Signed', sdk.url, { signIn: true });
  for (const step of ['register', 'authorize', 'token']) assert.ok(sdk.events().includes(step), `the SDK server saw no ${step}: ${sdk.events()}`);
  const records = (await invoke(driver, 'connectors_list')).ok;
  assert.deepEqual(records.filter((r) => r.url).map((r) => [r.name, r.url]).sort(), [['Everything', everything.url], ['Signed', sdk.url], ['Slow', slowUrl]]);

  // A tool the server marks read-only runs at once: the answer comes with no question asked.
  await openConversation(driver, 'Ask the program');
  await send(driver, 'Echo through the server');
  await answered('Echoed.');
  assert.equal(chats()[8].messages.find((m) => m.tool_call_id === 'call_echo')?.content, 'Echo: hi');
  assert.ok(chats()[7].tools.some((t) => t.function.name === 'everything__echo'), 'the server\'s tool offered');

  // A program with a variable: kept across an edit that leaves its value empty.
  const settings = await addProgram(driver, 'Env', [], { command: 'node', args: [everythingScript, 'stdio'], env: [['E2E_KEPT', 'kept-5d1c']] });
  const envRecord = () => invoke(driver, 'connectors_list').then((r) => r.ok.find((c) => c.name === 'Env'));
  await click(settings, By.xpath('.//button[contains(@class, "connector-row")][contains(., "Env")]'), 'Env');
  await click(await find(settings, By.css('.connector-detail'), 'the detail of Env'), byText('button', 'Edit'), 'Edit');
  const edit = await find(driver, byLabel('Edit Env'), 'the edit dialog');
  const value = await find(edit, byLabel('Variable 1 value'), 'the saved value');
  assert.equal(await value.getAttribute('value'), '');
  assert.equal(await value.getAttribute('placeholder'), 'Saved · leave empty to keep');
  await click(edit, byText('button', 'Check'), 'Check');
  await find(edit, By.css('.connector-tools li.connector-tool'), 'the tools of Env');
  await click(edit, byText('button', 'Add'), 'Add');
  await eventually(async () => (await driver.findElements(byLabel('Edit Env'))).length === 0, 'the edit dialog closed');
  const env = await envRecord();
  const called = await invoke(driver, 'connector_call', { requestId: 'e2e-env', id: env.id, account: env.account, name: 'get-env', arguments: {} });
  assert.match(JSON.stringify(called.ok), /E2E_KEPT\\?"?: ?\\?"kept-5d1c/, `get-env: ${JSON.stringify(called)}`);
  assert.deepEqual(xdgRoots.flatMap((dir) => filesHolding(dir, 'kept-5d1c')), [], 'the value in a file');

  // Cancel while a program is still starting: the answer is dropped and the program ends.
  const gate = path.join(workDir, 'late-gate');
  const pidFile = path.join(workDir, 'late.pid');
  await click(settings, byText('button', 'Add a program'), 'Add a program');
  const late = await find(driver, byLabel('Add a program'), 'the program dialog');
  await fillProgram(late, 'Late', '/usr/bin/python3', [path.join(sourceDir, 'tests/peers/mcp_stdio_peer.py'), path.join(workDir, 'late.log'),
    '--list-wait', gate, '--pid-file', pidFile], []);
  await click(late, byText('button', 'Check'), 'Check');
  await find(late, By.xpath('.//p[contains(@class, "waiting")][contains(., "Starting /usr/bin/python3…")]'), 'the program starting');
  await click(late, byText('button', 'Cancel'), 'Cancel');
  const pid = await eventually(() => fs.existsSync(pidFile) && fs.readFileSync(pidFile, 'utf8'), 'the program started');
  fs.writeFileSync(gate, '');
  await eventually(() => !fs.existsSync(`/proc/${pid}`), `the program ${pid} gone`);
  await find(late, byText('button', 'Check'), 'Check back');
  assert.equal((await late.findElements(By.css('.connector-tools'))).length, 0, 'the cancelled check listed tools');
  await click(late, byText('button', 'Close'), 'Close');

  await closeWindow(session);
  for (const peer of [fake, slow, everything, sdk]) peer.stop();
}

// One PEM file trusting every fake's CA, for VELMORAN_TEST_CA.
function caBundle(...files) {
  const bundle = path.join(fs.mkdtempSync(path.join(workDir, 'ca-')), 'bundle.pem');
  fs.writeFileSync(bundle, files.map((f) => fs.readFileSync(f, 'utf8')).join('\n'));
  return bundle;
}

const secretOf = (account) =>
  spawnSync('secret-tool', ['lookup', 'service', identifierOf(dataDir), 'account', `connector:github:${account}`]).stdout.toString();

// GitHub connected through the browser (the account website swapping the code) and by a token on an
// Enterprise host, on fakes of GitHub's API and its MCP server under their own names: the list's
// labels, the tools listed with those the app doesn't use marked, read only reaching the MCP server,
// the repositories, and each disconnect emptying the credential store.
async function connectorsGitHubFlow() {
  const site = await signedInSite('e2e-device-connectors');
  const user = (login, name) => ({ answer: { body: JSON.stringify({ login, id: 1, name }) } });
  const api = await providerFake(
    [
      { host: 'api.github.com', method: 'GET', target: '/user', auth: { bearer: 'gho_e2e_1' }, ...user('octocat', 'The Octocat') },
      { host: 'api.github.com', method: 'GET', target: '/user/repos?per_page=100&sort=pushed&page=1', auth: { bearer: 'gho_e2e_1' },
        answer: { body: JSON.stringify([{ full_name: 'octocat/hello-world' }, { full_name: 'octocat/spoon-knife' }]) } },
      { host: 'ghe.example.test', method: 'GET', target: '/api/v3/user', auth: { bearer: 'ghp_e2e_enterprise' }, ...user('monalisa', null) },
    ],
    ['api.github.com', 'ghe.example.test'],
  );
  const mcpTls = certificates(['api.githubcopilot.com']);
  const mcp = await mcpHttpPeer(['--tls-cert', mcpTls.cert, '--tls-key', mcpTls.key]);
  installOpener(`/usr/bin/python3 ${path.join(sourceDir, 'tests/peers/fake_browser.py')} --ca ${site.ca} ` +
    `--mode-file ${path.join(workDir, 'browser-mode')} --out ${path.join(workDir, 'browser-address')}`);
  fs.writeFileSync(path.join(workDir, 'browser-mode'), 'approve\n');
  // Enterprise hosts run GitHub's MCP server in a container: the fake docker stands in for it.
  const docker = path.join(workDir, 'docker-record.json');
  const session = await start({
    VELMORAN_TEST_HOSTS: [site.pin, api.hosts, `api.githubcopilot.com=127.0.0.1:${mcp.port}`].join(','),
    VELMORAN_TEST_CA: caBundle(site.ca, api.ca, mcpTls.ca),
    PATH: `${path.join(sourceDir, 'tests/peers/fake_docker')}:${process.env.PATH}`,
    FAKE_DOCKER_RECORD: docker,
  });
  const { driver } = session;
  const section = await connectorsSection(driver);
  const row = (text) => By.xpath(`.//button[contains(@class, "connector-row")][contains(., ${JSON.stringify(text)})]`);

  // By browser: the page waits, the fake browser approves, the account website swaps the code.
  await click(section, byText('button', 'Connect with browser'), 'Connect with browser');
  await click(section, row('GitHub · The Octocat'), 'GitHub in the list');
  const swaps = await site.requests('/api/account/connectors/github/token');
  assert.equal(swaps.length, 1);
  assert.equal(JSON.parse(swaps[0].body).code, 'e2e-code');
  assert.ok(secretOf('octocat').includes('gho_e2e_1'), 'the sign-in in the credential store');
  let detail = await find(section, By.css('.connector-detail'), 'the detail of GitHub');
  await find(detail, By.xpath('.//li[contains(@class, "connector-tool")][contains(., "t1")][contains(., "Not used by this app")]'),
    "the MCP server's tool, not one the app uses");
  const toolsLists = () => mcp.lines().filter((l) => l.body && JSON.parse(l.body).method === 'tools/list');
  const header = (line, name) => line.headers.find(([n]) => n.toLowerCase() === name.toLowerCase())?.[1];
  assert.equal(header(toolsLists().at(-1), 'Authorization'), 'Bearer gho_e2e_1');
  assert.equal(header(toolsLists().at(-1), 'X-MCP-Readonly'), undefined);

  // Read only goes to the server with the next list; merging and deleting can't be allowed meanwhile.
  await click(detail, By.xpath('.//label[contains(., "Read only")]/input'), 'Read only');
  await eventually(async () => (await detail.findElement(By.xpath('.//label[contains(., "Allow merging")]/input'))).getAttribute('disabled'),
    'merging and deleting disabled');
  const before = toolsLists().length;
  await click(detail, byText('button', 'Refresh'), 'Refresh');
  await eventually(() => toolsLists().length > before, 'the tools listed again');
  assert.equal(header(toolsLists().at(-1), 'X-MCP-Readonly'), 'true');

  await click(detail, byText('button', 'Show repositories'), 'Show repositories');
  await find(detail, By.css('.connector-repos'), 'the repositories');
  assert.deepEqual(await driver.executeScript(`return Array.from(document.querySelectorAll('.connector-repos li'), (l) => l.textContent)`),
    ['octocat/hello-world', 'octocat/spoon-knife']);
  await screenshot(driver, 'connectors-github');

  // By token, on an Enterprise host: a second GitHub connection beside the first.
  await click(section, byText('button', 'Use a token instead'), 'Use a token instead');
  const form = await find(section, By.css('.connector-github form'), 'the token form');
  await (await form.findElement(By.xpath('.//label[contains(., "Personal access token")]/input'))).sendKeys('ghp_e2e_enterprise');
  await (await form.findElement(By.xpath('.//label[contains(., "Enterprise host")]/input'))).sendKeys('ghe.example.test');
  await click(form, byText('button', 'Connect'), 'Connect');
  await find(section, row('GitHub · monalisa · ghe.example.test · token'), 'the Enterprise connection');
  assert.equal(await (await form.findElement(By.xpath('.//label[contains(., "Personal access token")]/input'))).getAttribute('value'), '',
    'the token left in its field');
  assert.ok(secretOf('monalisa@ghe.example.test').includes('ghp_e2e_enterprise'));

  // Disconnecting each leaves nothing in the credential store; only the browser sign-in is revoked.
  for (const [label, account] of [['GitHub · The Octocat', 'octocat'], ['GitHub · monalisa', 'monalisa@ghe.example.test']]) {
    await click(section, row(label), label);
    detail = await find(section, By.css('.connector-detail'), `the detail of ${label}`);
    await click(detail, byText('button', 'Disconnect'), 'Disconnect');
    const question = await find(detail, By.css('[role="alertdialog"]'), 'the disconnect question');
    assert.match(await question.getText(), /^Disconnect GitHub\? Its sign-in is removed from this computer\./);
    await click(question, byText('button', 'Disconnect'), 'the confirmation');
    await eventually(async () => (await section.findElements(row(label))).length === 0, `${label} gone from the list`);
    assert.equal(secretOf(account), '', `the sign-in of ${account} left in the credential store`);
  }
  const grants = (await site.requests('/api/account/connectors/github/token')).map((r) => JSON.parse(r.body).grant);
  assert.deepEqual(grants, ['code', 'revoke']);
  await closeWindow(session);
  for (const fake of [site, api, mcp]) fake.stop();
}

// The page check as the assistant asks for it, in the address form, against a page that a server on this
// computer serves: the hidden view loads it in the real window and reports the page's own error.
async function pageCheckFlow() {
  const site = fs.mkdtempSync(path.join(workDir, 'site-'));
  fs.writeFileSync(path.join(site, 'index.html'), '<p>fixture</p><script>console.error("from the fixture")</script>');
  const server = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '0', '--bind', '127.0.0.1', '--directory', site],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  try {
    const port = await new Promise((resolve, reject) => {
      let seen = '';
      server.stdout.on('data', (chunk) => {
        seen += chunk;
        const found = /port (\d+)/.exec(seen);
        if (found) resolve(Number(found[1]));
      });
      server.on('exit', () => reject(new Error(`the fixture's server ended: ${seen}`)));
    });
    const session = await start();
    const { driver } = session;
    const address = `http://127.0.0.1:${port}/`;
    const answer = await invoke(driver, 'project_page_check', { id: '', address });
    assert.deepEqual(answer, { ok: { url: address, loaded: true, errors: ['console.error: from the fixture'] } });
    assert.deepEqual(await invoke(driver, 'project_page_check', { id: '', address: 'http://0.0.0.0:8000/' }),
      { refused: 'Only addresses on this computer (localhost) are checked.' });
    await closeWindow(session);
  } finally {
    server.kill('SIGTERM');
  }
}

// ---- web: the browser pane ----------------------------------------------------------------------

// A binary PPM as the x11 tool writes it: its size and RGB bytes.
function readPpm(file) {
  const bytes = fs.readFileSync(file);
  const head = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(bytes.subarray(0, 64).toString('latin1'));
  assert.ok(head, `${file} is no PPM picture`);
  return { width: Number(head[1]), height: Number(head[2]), rgb: bytes.subarray(head[0].length) };
}

// The rectangle of the window's picture that holds `colour` (within a step of rounding), and whether
// every pixel inside it does: the pane showing the solid fixture.
function colourBox({ width, height, rgb }, [r, g, b]) {
  let left = width, top = height, right = -1, bottom = -1, count = 0;
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const i = (y * width + x) * 3;
      if (Math.abs(rgb[i] - r) > 2 || Math.abs(rgb[i + 1] - g) > 2 || Math.abs(rgb[i + 2] - b) > 2) continue;
      count++;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  if (right < 0) return null;
  const box = { x: left, y: top, width: right - left + 1, height: bottom - top + 1 };
  return { ...box, solid: count === box.width * box.height };
}

const kSolid = [0x12, 0xab, 0x34];

const panelTitle = (driver) => driver.executeScript(`return document.querySelector('.browser-title')?.textContent ?? null`);

async function webFlow() {
  assert.equal(process.env.VELMORAN_NETNS, '1', 'the web flow runs inside tests/netns/run');
  const site = fs.mkdtempSync(path.join(workDir, 'web-site-'));
  fs.writeFileSync(path.join(site, 'solid.html'),
    '<!doctype html><title>Solid fixture</title><style>html,body{margin:0;height:100%;background:#12ab34}</style>');
  fs.writeFileSync(path.join(site, 'second.html'),
    '<!doctype html><title>Second fixture</title><style>html,body{margin:0;height:100%;background:#12ab34}</style>' +
    '<p><a id="back" href="/solid.html">back</a></p>');
  // The documentation address the namespace holds, on the port a bare address opens.
  const server = spawn('/usr/bin/python3', ['-u', '-m', 'http.server', '80', '--bind', '203.0.113.10', '--directory', site],
    { stdio: ['ignore', 'pipe', 'ignore'] });
  await new Promise((resolve, reject) => {
    server.stdout.on('data', (chunk) => String(chunk).includes('Serving HTTP') && resolve());
    server.on('exit', () => reject(new Error("the fixtures' server ended")));
  });
  try {
    await paneAtScale(1, true);
    await paneAtScale(2, false);
  } finally {
    server.kill('SIGTERM');
  }
}

// The window's picture, as a user sees it (the native pane included).
function windowShot(name) {
  const file = path.join(workDir, `${name}.ppm`);
  x11('shot', 'Velmoran', file);
  return file;
}

// The placeholder's rectangle in the window's device pixels: the page's CSS pixels (the window sets no
// zoom) times the scale, from where the page sits in the window (below its menu bar).
async function placeholderBox(driver, scale, picture) {
  const { rect, inner } = await driver.executeScript(`
    const r = document.querySelector('.browser-place').getBoundingClientRect();
    return { rect: { x: r.left, y: r.top, width: r.width, height: r.height }, inner: { width: innerWidth, height: innerHeight } };`);
  const left = picture.width - Math.round(inner.width * scale);
  const top = picture.height - Math.round(inner.height * scale);
  return { x: left + Math.round(rect.x * scale), y: top + Math.round(rect.y * scale), width: Math.round(rect.width * scale), height: Math.round(rect.height * scale) };
}

const near = (a, b) => a && b && ['x', 'y', 'width', 'height'].every((k) => Math.abs(a[k] - b[k]) <= 1);

// Waits until the pane shows the solid fixture exactly over the placeholder; the last picture's file.
async function paneOnPlaceholder(driver, scale, what) {
  let seen = null;
  let last = null;
  try {
    return await eventually(async () => {
      last = windowShot('web-pane');
      const picture = readPpm(last);
      const box = colourBox(picture, kSolid);
      const place = await placeholderBox(driver, scale, picture);
      seen = { box, place };
      return box && box.solid && near(box, place) ? last : null;
    }, `the pane on the placeholder ${what}`, 30000);
  } catch (e) {
    // The picture the check last saw, for the failure's report.
    if (last) fs.copyFileSync(last, path.join(buildDir, 'e2e-web-failed.ppm'));
    throw new Error(`the pane is not on the placeholder ${what}: ${JSON.stringify(seen)}`, { cause: e });
  }
}

async function paneAtScale(scale, full) {
  const session = await start(scale === 1 ? {} : { GDK_SCALE: String(scale) });
  const { driver } = session;
  // A window that fits the virtual screen, in device pixels.
  x11('resize', 'Velmoran', '1400', '1000');
  await click(driver, byText('button', 'Browser'), 'the Browser button');
  const address = await find(driver, By.css('#browser-address'), 'the address field');
  // A bare IP address opens over http; the title names the panel.
  await address.sendKeys('203.0.113.10/solid.html', Key.ENTER);
  await eventually(async () => (await panelTitle(driver)) === 'Solid fixture', 'the fixture title on the panel');
  assert.equal(await address.getAttribute('value'), 'http://203.0.113.10/solid.html');
  const opened = await paneOnPlaceholder(driver, scale, `after opening at scale ${scale}`);
  if (!full) return closeWindow(session);

  // A picture of the pane beside the chat (WebDriver's pictures hold the main page only).
  const png = path.join(buildDir, 'e2e-web-pane.png');
  if (spawnSync('convert', [opened, png], { timeout: 30000 }).status === 0) console.log(`screenshot: ${png}`);
  else console.log(`screenshot: ${opened}`);

  // The window made smaller, then the splitter dragged: the pane follows the placeholder each time.
  x11('resize', 'Velmoran', '1200', '860');
  await paneOnPlaceholder(driver, scale, 'after a window resize');
  const splitter = await find(driver, By.css('.browser-splitter'), 'the splitter');
  const before = await driver.executeScript(`return document.querySelector('.browser-panel').getBoundingClientRect().width`);
  await driver.actions({ async: true }).move({ origin: splitter }).press().move({ origin: webdriver.Origin.POINTER, x: -120, y: 0 }).release().perform();
  await eventually(async () => (await driver.executeScript(`return document.querySelector('.browser-panel').getBoundingClientRect().width`)) > before + 60,
    'the panel wider after the drag');
  await paneOnPlaceholder(driver, scale, 'after a splitter drag');

  // The user's own navigation: an address typed in full, then Back.
  await address.clear();
  await address.sendKeys('http://203.0.113.10/second.html', Key.ENTER);
  await eventually(async () => (await panelTitle(driver)) === 'Second fixture', 'the second fixture loaded');
  await click(driver, byLabel('Back'), 'Back');
  await eventually(async () => (await address.getAttribute('value')) === 'http://203.0.113.10/solid.html', 'back on the first fixture');

  // Another page over the chat hides the pane; the chat brings it back.
  await click(driver, byText('button', 'Settings'), 'Settings');
  await find(driver, By.css('#settings-web'), 'the Web section');
  await eventually(() => colourBox(readPpm(windowShot('web-settings')), kSolid) === null, 'the pane hidden behind Settings', 30000);
  await driver.executeScript(`document.getElementById('settings-web').scrollIntoView({ block: 'start' })`);
  await screenshot(driver, 'web-settings');
  await click(driver, byText('button', 'Settings'), 'Settings');
  await paneOnPlaceholder(driver, scale, 'back on the chat');

  // The page loaded again (as after its web process ended) starts with the panel closed: the pane goes.
  await driver.executeScript('location.reload()');
  await find(driver, By.css('nav.conversations'), 'the conversation list after the reload');
  await eventually(() => colourBox(readPpm(windowShot('web-reloaded')), kSolid) === null, 'the pane hidden after the reload', 30000);
  await closeWindow(session);
}

const flows = {
  data: dataFlow,
  media: mediaFlow,
  chat: chatFlow,
  closing: closingFlow,
  shell: shellFlow,
  custom: customFlow,
  anthropic: anthropicFlow,
  local: localFlow,
  downloads: downloadsFlow,
  dev: devFlow,
  gate: gateFlow,
  locked: lockedFlow,
  tools: toolsFlow,
  files: filesFlow,
  account: accountFlow,
  local_api: localApiFlow,
  assistant: assistantFlow,
  menu: menuFlow,
  feedback: feedbackFlow,
  speech: speechFlow,
  updates: updatesFlow,
  projects: projectsFlow,
  connectors: connectorsFlow,
  connectors_github: connectorsGitHubFlow,
  pagecheck: pageCheckFlow,
  web: webFlow,
  web_tools: webToolsFlow,
};

if (process.env.VELMORAN_E2E_STARTED) fs.writeFileSync(process.env.VELMORAN_E2E_STARTED, `${flow}\n`);
const chosen = flows[flow];
if (!chosen) {
  console.error(`no flow ${flow}; the flows are ${Object.keys(flows).join(', ')}`);
  process.exit(2);
}
try {
  await chosen();
  console.log(`e2e ${flow}: passed`);
  process.exit(0);
} catch (e) {
  console.error(`e2e ${flow}: FAILED: ${e.stack || e}`);
  if (lastDriver) {
    try {
      await screenshot(lastDriver, `${flow}-failed`);
      console.error(`the page said: ${await lastDriver.executeScript('return document.body.innerText')}`);
    } catch {
      // the window is gone
    }
  }
  // What each start of the app wrote, for a failure that only CI saw.
  for (const name of fs.readdirSync(workDir).filter((n) => /^app-\d+\.log$/.test(n)).sort()) {
    const lines = fs.readFileSync(path.join(workDir, name), 'utf8').split('\n');
    console.error(`---- ${name}, its last lines:\n${lines.slice(-40).join('\n')}`);
  }
  process.exit(1);
}
