// The local API as a developer's program meets it: the official OpenAI and Anthropic client libraries
// talk to the server that `velmoran-cli batch` runs, while this script plays the app's frontend and
// answers each "local-api-request" event with local_api_send and local_api_end lines.
//
//     node local_api_clients.js VELMORAN_CLI FRONTEND_FOLDER
//
// The clients come from the frontend's locked packages. Prints "N passed, N failed" and exits non-zero
// when a check failed.
'use strict';
const path = require('path');
const readline = require('readline');
const { spawn } = require('child_process');
const { createRequire } = require('module');

const [cli, frontend] = process.argv.slice(2);
if (!cli || !frontend) {
  console.error('usage: local_api_clients.js VELMORAN_CLI FRONTEND_FOLDER');
  process.exit(2);
}
const load = createRequire(path.resolve(frontend, 'package.json'));
const OpenAI = load('openai');
const Anthropic = load('@anthropic-ai/sdk');

let passed = 0;
let failed = 0;
function check(name, ok, detail) {
  if (ok) {
    passed += 1;
  } else {
    failed += 1;
    console.log(`FAIL ${name}${detail === undefined ? '' : `: ${typeof detail === 'string' ? detail : JSON.stringify(detail)}`}`);
  }
}

// velmoran-cli batch: one "NAME JSON" line per call, answered by {"line":N,...}; events come as
// {"event":NAME,"payload":P} lines in between.
class Batch {
  constructor(program) {
    this.child = spawn(program, ['batch'], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.lines = 0;
    this.waiting = new Map();
    this.listeners = [];
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
    readline.createInterface({ input: this.child.stdout }).on('line', (text) => this.heard(text));
  }

  heard(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      check('every line the tool prints is JSON', false, text);
      return;
    }
    if (message.event !== undefined) {
      for (const listener of this.listeners) listener(message.event, message.payload);
      return;
    }
    const resolve = this.waiting.get(message.line);
    if (!resolve) return;
    this.waiting.delete(message.line);
    resolve(message);
  }

  call(name, payload) {
    this.lines += 1;
    const answered = new Promise((resolve) => this.waiting.set(this.lines, resolve));
    this.child.stdin.write(`${name} ${JSON.stringify(payload)}\n`);
    return answered;
  }

  // Fire and forget, as the frontend sends its answer lines.
  send(name, payload) {
    this.call(name, payload).then((answer) => {
      if (answer.error !== undefined) check(`${name} is accepted`, false, answer.error);
    });
  }

  async close() {
    this.child.stdin.end();
    return this.exited;
  }
}

const MODELS = [
  { id: 'velmoran-small', object: 'model', created: 1765000000, owned_by: 'velmoran' },
  { id: 'velmoran-large', object: 'model', created: 1765000001, owned_by: 'velmoran' },
];
const PIECES = ['Echo', ': ', 'hel', 'lo ', 'there'];

function lastUserText(body) {
  const last = (body.messages || []).filter((m) => m.role === 'user').pop();
  if (!last) return '';
  return typeof last.content === 'string' ? last.content : last.content.map((c) => c.text || '').join('');
}

function sse(event, data) {
  return { data: `${event ? `event: ${event}\n` : ''}data: ${JSON.stringify(data)}\n\n` };
}

// The frontend's side: what it answers for each kind of request, line by line.
function answer(batch, request) {
  const { id, kind, body } = request;
  const line = (value) => batch.send('local_api_send', { id, line: JSON.stringify(value) });
  const end = () => batch.send('local_api_end', { id });

  if (body && body.model === 'busy') {
    line({ error: { status: 429, message: 'Too many requests at once.', code: 'BUSY' } });
    return end();
  }
  if (kind === 'models') {
    line({ json: { object: 'list', data: MODELS } });
    return end();
  }
  const text = `Echo: ${lastUserText(body)}`;
  if (kind === 'chat' && !body.stream) {
    line({
      json: {
        id: 'chatcmpl-1', object: 'chat.completion', created: 1765000000, model: body.model,
        choices: [{ index: 0, message: { role: 'assistant', content: text }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 3, completion_tokens: 2, total_tokens: 5 },
      },
    });
    return end();
  }
  if (kind === 'chat') {
    line({ head: { status: 200, type: 'text/event-stream' } });
    const chunk = (delta, finish) => ({
      id: 'chatcmpl-2', object: 'chat.completion.chunk', created: 1765000000, model: body.model,
      choices: [{ index: 0, delta, finish_reason: finish }],
    });
    line(sse(null, chunk({ role: 'assistant', content: '' }, null)));
    for (const piece of PIECES) line(sse(null, chunk({ content: piece }, null)));
    line(sse(null, chunk({}, 'stop')));
    line({ data: 'data: [DONE]\n\n' });
    return end();
  }
  if (kind === 'messages' && !body.stream) {
    line({
      json: {
        id: 'msg_1', type: 'message', role: 'assistant', model: body.model,
        content: [{ type: 'text', text }], stop_reason: 'end_turn', stop_sequence: null,
        usage: { input_tokens: 3, output_tokens: 2 },
      },
    });
    return end();
  }
  if (kind === 'messages') {
    line({ head: { status: 200, type: 'text/event-stream' } });
    line(sse('message_start', {
      type: 'message_start',
      message: {
        id: 'msg_2', type: 'message', role: 'assistant', model: body.model, content: [],
        stop_reason: null, stop_sequence: null, usage: { input_tokens: 3, output_tokens: 0 },
      },
    }));
    line(sse('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } }));
    for (const piece of PIECES)
      line(sse('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: piece } }));
    line(sse('content_block_stop', { type: 'content_block_stop', index: 0 }));
    line(sse('message_delta', {
      type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { output_tokens: 5 },
    }));
    line(sse('message_stop', { type: 'message_stop' }));
    return end();
  }
  line({ error: { status: 501, message: `No answer for ${kind}.` } });
  return end();
}

async function expectError(name, promise, checks) {
  try {
    await promise;
    check(`${name} fails`, false, 'it succeeded');
  } catch (error) {
    checks(error);
  }
}

async function main() {
  const batch = new Batch(cli);
  const requests = [];
  batch.listeners.push((event, payload) => {
    if (event !== 'local-api-request') return;
    requests.push(payload);
    answer(batch, payload);
  });

  const started = await batch.call('local_api_start', { port: 0, cors: false });
  const port = started.reply;
  check('local_api_start answers the port', Number.isInteger(port) && port > 0, started);
  const keyed = await batch.call('local_api_key', { regenerate: false });
  const key = keyed.reply;
  check('the key is "vm-" and 48 hex digits', /^vm-[0-9a-f]{48}$/.test(key), keyed);

  const origin = `http://127.0.0.1:${port}`;
  const openai = new OpenAI({ apiKey: key, baseURL: `${origin}/v1`, maxRetries: 0 });
  const anthropic = new Anthropic({ apiKey: key, baseURL: origin, maxRetries: 0 });

  // The model list, whole and streamed chats in the OpenAI format.
  const models = await openai.models.list();
  check('the model list comes through', JSON.stringify(models.data.map((m) => m.id)) === '["velmoran-small","velmoran-large"]',
    models.data);
  check('the model list is asked as "models"', requests.at(-1).kind === 'models', requests.at(-1));

  const whole = await openai.chat.completions.create({
    model: 'velmoran-small', messages: [{ role: 'user', content: 'hello there' }],
  });
  check('a whole OpenAI chat', whole.choices[0].message.content === 'Echo: hello there', whole);
  const asked = requests.at(-1);
  check('the chat is relayed as "chat" with its body', asked.kind === 'chat' && asked.body.model === 'velmoran-small'
    && asked.body.messages[0].content === 'hello there', asked);

  const stream = await openai.chat.completions.create({
    model: 'velmoran-small', stream: true, messages: [{ role: 'user', content: 'hello there' }],
  });
  const deltas = [];
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (choice.delta.content) deltas.push(choice.delta.content);
    if (choice.finish_reason) finish = choice.finish_reason;
  }
  check('a streamed OpenAI chat arrives piece by piece', JSON.stringify(deltas) === JSON.stringify(PIECES), deltas);
  check('the streamed OpenAI chat ends with its reason', finish === 'stop', finish);

  // Whole and streamed chats in the Anthropic format.
  const message = await anthropic.messages.create({
    model: 'velmoran-large', max_tokens: 64, messages: [{ role: 'user', content: 'hello there' }],
  });
  check('a whole Anthropic message', message.content[0].text === 'Echo: hello there', message);
  check('the message is relayed as "messages" with its body', requests.at(-1).kind === 'messages'
    && requests.at(-1).body.max_tokens === 64, requests.at(-1));

  const events = [];
  const texts = [];
  const streamed = await anthropic.messages.create({
    model: 'velmoran-large', max_tokens: 64, stream: true, messages: [{ role: 'user', content: 'hello there' }],
  });
  for await (const event of streamed) {
    events.push(event.type);
    if (event.type === 'content_block_delta') texts.push(event.delta.text);
  }
  check('a streamed Anthropic message arrives piece by piece', JSON.stringify(texts) === JSON.stringify(PIECES), texts);
  check('the streamed Anthropic message has every event', events[0] === 'message_start' && events.at(-1) === 'message_stop'
    && events.length === PIECES.length + 5, events);
  const helper = anthropic.messages.stream({
    model: 'velmoran-large', max_tokens: 64, messages: [{ role: 'user', content: 'hello there' }],
  });
  const final = await helper.finalMessage();
  check('the stream helper builds the whole message', final.content[0].text === 'Echo: hello there'
    && final.stop_reason === 'end_turn', final);

  // Refusals, as each library's own error classes.
  const before = requests.length;
  const wrongOpenai = new OpenAI({ apiKey: 'vm-wrong', baseURL: `${origin}/v1`, maxRetries: 0 });
  await expectError('a wrong key (OpenAI)', wrongOpenai.models.list(), (error) => {
    check('a wrong key is an OpenAI AuthenticationError', error instanceof OpenAI.AuthenticationError
      && error.status === 401 && error.code === 'UNAUTHORIZED' && error.type === 'authentication_error', String(error));
  });
  const wrongAnthropic = new Anthropic({ apiKey: 'vm-wrong', baseURL: origin, maxRetries: 0 });
  await expectError('a wrong key (Anthropic)', wrongAnthropic.messages.create({
    model: 'velmoran-large', max_tokens: 8, messages: [{ role: 'user', content: 'hi' }],
  }), (error) => {
    check('a wrong key is an Anthropic AuthenticationError', error instanceof Anthropic.AuthenticationError
      && error.status === 401 && error.type === 'authentication_error', String(error));
  });
  await expectError('an unknown route (OpenAI)', openai.models.retrieve('velmoran-small'), (error) => {
    check('an unknown route is an OpenAI NotFoundError', error instanceof OpenAI.NotFoundError
      && error.code === 'NOT_FOUND' && error.type === 'not_found_error', String(error));
  });
  await expectError('an unknown route (Anthropic)', anthropic.messages.countTokens({
    model: 'velmoran-large', messages: [{ role: 'user', content: 'hi' }],
  }), (error) => {
    check('an unknown route is an Anthropic NotFoundError', error instanceof Anthropic.NotFoundError
      && error.type === 'not_found_error', String(error));
  });
  check('refused requests never reach the frontend', requests.length === before, requests.slice(before));

  // An error the frontend answers keeps its status and code, and is asked once: no retry behind it.
  await expectError('a busy model', openai.chat.completions.create({
    model: 'busy', messages: [{ role: 'user', content: 'hi' }],
  }), (error) => {
    check('the frontend\'s error is an OpenAI RateLimitError with its code', error instanceof OpenAI.RateLimitError
      && error.code === 'BUSY' && error.message.includes('Too many requests at once.'), String(error));
  });
  check('the failed chat was asked exactly once', requests.length === before + 1, requests.length - before);

  // Once stopped, nothing listens.
  await batch.call('local_api_stop', {});
  await expectError('a request after the stop', openai.models.list(), (error) => {
    check('after the stop the client cannot connect', error instanceof OpenAI.APIConnectionError, String(error));
  });

  const code = await batch.close();
  check('the tool exits cleanly', code === 0, code);
}

main()
  .catch((error) => {
    check('the run completes', false, error && error.stack ? error.stack : String(error));
  })
  .finally(() => {
    console.log(`${passed} passed, ${failed} failed`);
    process.exit(failed === 0 ? 0 : 1);
  });
