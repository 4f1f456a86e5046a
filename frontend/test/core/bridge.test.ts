// The injected page script: replies wait for the channel messages sent before them; events reach their
// listeners; errors reject with the core's sentence.
import { readFileSync } from 'node:fs';
import { describe, expect, it, vi } from 'vitest';

const source = readFileSync(new URL('../../../src/framework/gtk/bridge.js', import.meta.url), 'utf8');

interface FakeReply {
  status: number;
  body: string;
  channels?: string;
}

// `post`: the window's message handler for calls, whose answers the test gives with `answer`.
function load({ post = false } = {}) {
  const win: any = {};
  const posted: string[] = [];
  const answers: ((text: string) => void)[] = [];
  if (post)
    win.webkit = {
      messageHandlers: {
        velmoranCall: {
          postMessage: (text: string) => {
            posted.push(text);
            return new Promise((resolve) => answers.push(resolve));
          },
        },
      },
    };
  const sent: { url: string; body: string }[] = [];
  const pending: ((r: FakeReply) => void)[] = [];
  const fetch = (url: string, init: { body: string }) => {
    sent.push({ url, body: init.body });
    return new Promise((resolve) => {
      pending.push((r) =>
        resolve({
          ok: r.status === 200,
          status: r.status,
          headers: new Map([
            ['Content-Type', 'application/json'],
            ['X-Velmoran-Channels', r.channels ?? ''],
          ]),
          json: async () => JSON.parse(r.body),
          text: async () => r.body,
          arrayBuffer: async () => new ArrayBuffer(0),
        }),
      );
    });
  };
  new Function('window', 'fetch', 'document', 'location', source)(win, fetch, undefined, { href: 'app://localhost/' });
  const reply = async (r: FakeReply) => {
    await Promise.resolve();
    pending.shift()!(r);
  };
  const answer = async (text: string) => {
    await Promise.resolve();
    answers.shift()!(text);
  };
  return { bridge: win.__VELMORAN__, sent, reply, posted, answer };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('invoke', () => {
  it('settles only after every channel message sent before the reply', async () => {
    const { bridge, sent, reply } = load();
    const seen: string[] = [];
    const chunks = new bridge.Channel((m: string) => seen.push(m));
    const progress = new bridge.Channel((m: string) => seen.push(`p:${m}`));
    let settled: unknown = 'pending';
    bridge.invoke('chat_send', { onChunk: chunks, onProgress: progress }).then((v: unknown) => (settled = v));
    await flush();
    expect(JSON.parse(sent[0].body)).toEqual({ onChunk: `__CHANNEL__:${chunks.id}`, onProgress: `__CHANNEL__:${progress.id}` });
    expect(sent[0].url).toBe('ipc://localhost/chat_send');

    bridge.__deliver(chunks.id, 'a');
    await reply({ status: 200, body: '"done"', channels: `${chunks.id}=3,${progress.id}=1` });
    await flush();
    expect(settled).toBe('pending');
    bridge.__deliver(chunks.id, 'b');
    bridge.__deliver(progress.id, '50');
    await flush();
    expect(settled).toBe('pending');
    bridge.__deliver(chunks.id, 'c');
    await flush();
    expect(settled).toBe('done');
    expect(seen).toEqual(['a', 'b', 'p:50', 'c']);
  });

  it('settles at once when the messages came first, and rejects with the error sentence', async () => {
    const { bridge, reply } = load();
    const ch = new bridge.Channel();
    bridge.__deliver(ch.id, 1);
    bridge.__deliver(ch.id, 2);
    const ok = bridge.invoke('x', { onEvent: ch });
    await reply({ status: 200, body: '7', channels: `${ch.id}=2` });
    await expect(ok).resolves.toBe(7);

    const refused = bridge.invoke('plugin:dialog|save');
    await reply({ status: 400, body: '"Command plugin:dialog|save not allowed by ACL"' });
    await expect(refused).rejects.toBe('Command plugin:dialog|save not allowed by ACL');
  });

  it('hands a good reply over as its text when asked, and still a refusal as its sentence', async () => {
    const { bridge, reply } = load();
    const exact = bridge.invoke('data_query', {}, { text: true });
    await reply({ status: 200, body: '{"rows":[[9007199254740993]]}' });
    await expect(exact).resolves.toBe('{"rows":[[9007199254740993]]}');
    const refused = bridge.invoke('data_query', {}, { text: true });
    await reply({ status: 400, body: '"Only reading statements can run here."' });
    await expect(refused).rejects.toBe('Only reading statements can run here.');
  });

  it('runs event listeners by handler id and forgets them on unlisten', async () => {
    const { bridge, sent, reply } = load();
    const got: unknown[] = [];
    const listening = bridge.listen('deep-link://new-url', (e: { payload: unknown }) => got.push(e.payload));
    await reply({ status: 200, body: '4' });
    const unlisten = await listening;
    const { handler } = JSON.parse(sent[0].body);
    bridge.__run(handler, { event: 'deep-link://new-url', id: 4, payload: ['velmoran://open'] });
    const done = unlisten();
    await reply({ status: 200, body: 'null' });
    await done;
    bridge.__run(handler, { event: 'deep-link://new-url', id: 4, payload: ['late'] });
    expect(got).toEqual([['velmoran://open']]);
    expect(JSON.parse(sent[1].body)).toEqual({ event: 'deep-link://new-url', eventId: 4 });
  });
});

describe('large payloads', () => {
  it('are fetched by token, and what arrives meanwhile waits behind them in order', async () => {
    const { bridge, sent, reply } = load();
    const seen: unknown[] = [];
    const handler = bridge.transformCallback((e: { event: string; id: number; payload: unknown }) =>
      seen.push([e.event, e.id, e.payload]),
    );
    const ch = new bridge.Channel((m: unknown) => seen.push(['message', m]));
    bridge.__runParked(handler, { event: 'attachments-dropped', id: 3 }, 11);
    bridge.__run(handler, { event: 'small', id: 4, payload: 1 });
    bridge.__deliver(ch.id, 'after');
    await flush();
    expect(sent.map((r) => r.url)).toEqual(['ipc://localhost/__velmoran_payload/11']);
    expect(seen).toEqual([]);
    await reply({ status: 200, body: '[{"name":"big.png"}]' });
    await flush();
    expect(seen).toEqual([
      ['attachments-dropped', 3, [{ name: 'big.png' }]],
      ['small', 4, 1],
      ['message', 'after'],
    ]);
    // Once the queue is empty, small deliveries run at once again.
    bridge.__deliver(ch.id, 'now');
    expect(seen.at(-1)).toEqual(['message', 'now']);
  });

  it('count towards a reply even when fetching one fails, without running its handler', async () => {
    const { bridge, sent, reply } = load();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: unknown[] = [];
    const handler = bridge.transformCallback((e: { payload: unknown }) => seen.push(e.payload));
    const ch = new bridge.Channel((m: unknown) => seen.push(m));
    let settled: unknown = 'pending';
    bridge.invoke('read', { onChunk: ch }).then((v: unknown) => (settled = v));
    await flush();
    bridge.__deliverParked(ch.id, 5);
    bridge.__runParked(handler, { event: 'e', id: 1 }, 6);
    bridge.__deliverParked(ch.id, 7);
    await reply({ status: 200, body: 'null', channels: `${ch.id}=2` });
    await flush();
    expect(settled).toBe('pending');
    await reply({ status: 404, body: '"no payload waits under 5"' });
    await flush();
    await reply({ status: 404, body: '"no payload waits under 6"' });
    await flush();
    expect(settled).toBe('pending');
    await reply({ status: 200, body: '"tail"' });
    await flush();
    expect(settled).toBe(null);
    expect(seen).toEqual(['tail']);
    expect(errors.mock.calls.map((c) => String(c[0]))).toEqual([
      'Error: no payload waits under 5',
      'Error: no payload waits under 6',
    ]);
    errors.mockRestore();
    expect(sent.slice(1).map((r) => r.url)).toEqual([5, 6, 7].map((t) => `ipc://localhost/__velmoran_payload/${t}`));
  });
});

describe('calls posted to the window', () => {
  it('go as one signed string and settle by the kind of the answer', async () => {
    const cases: { answer: string; text?: boolean; fetched?: FakeReply; settles: unknown; refused?: boolean }[] = [
      { answer: 'J\n{"n":7}', settles: { n: 7 } },
      { answer: 'J\n{"rows":[[9007199254740993]]}', text: true, settles: '{"rows":[[9007199254740993]]}' },
      { answer: 'E\n"Command x not allowed by ACL"', settles: 'Command x not allowed by ACL', refused: true },
      { answer: 'E\n"Only reading statements can run here."', text: true, settles: 'Only reading statements can run here.', refused: true },
      // Parked: the reply's body is fetched by its token.
      { answer: 'P\n12', fetched: { status: 200, body: '{"big":true}' }, settles: { big: true } },
      { answer: 'P\n12', text: true, fetched: { status: 200, body: '{"big":true}' }, settles: '{"big":true}' },
      { answer: 'B\n13', fetched: { status: 200, body: '' }, settles: new ArrayBuffer(0) },
      { answer: 'P\n14', fetched: { status: 404, body: '"no payload waits under 14"' }, settles: 'no payload waits under 14', refused: true },
    ];
    for (const c of cases) {
      const { bridge, sent, reply, posted, answer } = load({ post: true });
      const call = bridge.invoke('connector_call', { name: 'echo', n: 1 }, c.text ? { text: true } : undefined);
      const outcome = call.then(
        (v: unknown) => ({ value: v }),
        (e: unknown) => ({ error: e }),
      );
      await flush();
      expect(posted).toEqual(['@VELMORAN_CALL_KEY@\nconnector_call\n{"name":"echo","n":1}']);
      await answer(c.answer);
      await flush();
      if (c.fetched) {
        expect(sent.map((r) => r.url)).toEqual([`ipc://localhost/__velmoran_payload/${c.answer.slice(2)}`]);
        await reply(c.fetched);
      } else {
        expect(sent).toEqual([]);
      }
      expect(await outcome, c.answer).toEqual(c.refused ? { error: c.settles } : { value: c.settles });
    }
  });

  it('settle only after the channel messages the answer counts', async () => {
    const { bridge, answer } = load({ post: true });
    const seen: string[] = [];
    const chunks = new bridge.Channel((m: string) => seen.push(m));
    let settled: unknown = 'pending';
    bridge.invoke('cloud_chat', { onEvent: chunks }).then((v: unknown) => (settled = v));
    await flush();
    bridge.__deliver(chunks.id, 'a');
    await answer(`J${chunks.id}=2\n"done"`);
    await flush();
    expect(settled).toBe('pending');
    bridge.__deliver(chunks.id, 'b');
    await flush();
    expect(settled).toBe('done');
    expect(seen).toEqual(['a', 'b']);
  });

  it('leave bytes and calls with headers of their own to a request', async () => {
    const { bridge, sent, reply, posted } = load({ post: true });
    const raw = bridge.invoke('attachment_put', new Uint8Array([1, 2]), { headers: { 'X-Name': 'a.bin' } });
    const withHeaders = bridge.invoke('x', {}, { headers: { 'X-Kind': 'y' } });
    await flush();
    expect(sent.map((r) => r.url)).toEqual(['ipc://localhost/attachment_put', 'ipc://localhost/x']);
    expect(posted).toEqual([]);
    await reply({ status: 200, body: '1' });
    await reply({ status: 200, body: '2' });
    await expect(raw).resolves.toBe(1);
    await expect(withHeaders).resolves.toBe(2);
  });
});
