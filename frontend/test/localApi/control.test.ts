// @vitest-environment happy-dom
// The local API's stored settings, its server control, and the order of one request's lines to the core.
import { describe, expect, it } from 'vitest';
import { accountState } from '../../src/account/state';
import { useBridge } from '../../src/core/ipc';
import { kDefaults, kSettingsKey, localApiStore, readSettings } from '../../src/localApi/settings';
import { deferred, type Handler } from '../fake-core';
import { useScreen } from '../user';
import { apiCore, connection, pause, until } from './api-core';

useScreen();

async function start(extra: Record<string, Handler> = {}, stored?: unknown) {
  if (stored !== undefined) localStorage.setItem(kSettingsKey, JSON.stringify(stored));
  const api = apiCore(extra);
  useBridge(api.core.bridge());
  await localApiStore().load();
  await until(() => accountState().view().status.kind !== 'checking');
  await localApiStore().settled();
  return api;
}


describe('the stored settings', () => {
  const cases: [string, string | null, Partial<typeof kDefaults>][] = [
    ['nothing stored', null, {}],
    ['an unreadable entry', '{"on":tru', {}],
    ['an entry that is no object', '[true]', {}],
    ['port 80', '{"port":80}', {}],
    ['port 70000', '{"port":70000}', {}],
    ['a port as text', '{"port":"8080"}', {}],
    ['a port with a fraction', '{"port":8080.5}', {}],
    ['a good port', '{"port":8080}', { port: 8080 }],
    ['on and cors only when exactly true', '{"on":"true","cors":1}', {}],
    ['on and cors stored true', '{"on":true,"cors":true}', { on: true, cors: true }],
    ['jit missing is true, anything but false is true', '{"jit":0}', {}],
    ['jit false', '{"jit":false}', { jit: false }],
  ];
  it.each(cases)('%s', (_name, text, expected) => {
    expect(readSettings(text)).toEqual({ ...kDefaults, ...expected });
  });

  it('merges a change, writes all four back and keeps the change when the write fails', async () => {
    await start({}, { port: 5000, jit: false });
    await localApiStore().update({ cors: true });
    expect(JSON.parse(localStorage.getItem(kSettingsKey) as string)).toEqual({ on: false, port: 5000, jit: false, cors: true });
    const setItem = Storage.prototype.setItem;
    Storage.prototype.setItem = () => {
      throw new Error('full');
    };
    try {
      await localApiStore().update({ port: 6000 });
    } finally {
      Storage.prototype.setItem = setItem;
    }
    expect(localApiStore().view().settings.port).toBe(6000);
  });
});

describe('the server control', () => {
  it('starts nothing while signed out or switched off, and starts and stops with both', async () => {
    const api = await start({ account_has_token: () => false });
    await localApiStore().update({ on: true });
    expect(api.core.called('local_api_start')).toEqual([]);
    expect(localApiStore().view().signedIn).toBe(false);

    // Signing in starts it; switching it off stops it; signing out with it on stops it too.
    api.core.event('account-signed-in', { user: { id: 'u', name: 'A', email: 'a@example.test' }, plan: { id: 'p', name: 'Free', status: 'active' } });
    await until(() => localApiStore().view().running !== null);
    expect(api.core.called('local_api_start')).toEqual([{ port: 47820, cors: false }]);
    await localApiStore().update({ on: false });
    expect(api.core.called('local_api_stop')).toHaveLength(1);
    await localApiStore().update({ on: true });
    api.core.handlers.account_sign_out = () => ({ remoteRevoked: true });
    await accountState().signOut();
    await until(() => localApiStore().view().running === null);
    await localApiStore().settled();
    expect(api.core.called('local_api_stop')).toHaveLength(2);
  });

  it('never starts at launch before the core said whether it holds a token', async () => {
    const token = deferred<boolean>();
    const api = apiCore({ account_has_token: () => token.promise });
    useBridge(api.core.bridge());
    localStorage.setItem(kSettingsKey, JSON.stringify({ on: true }));
    await localApiStore().load();
    await pause();
    await localApiStore().settled();
    token.resolve(false);
    await until(() => accountState().view().status.kind === 'signedOut');
    await localApiStore().settled();
    expect(api.core.called('local_api_start')).toEqual([]);
  });

  it('shows a failed start and tries again at the next change, even an unrelated one', async () => {
    const busy = 'Port 47820 is busy: another program uses it. Pick another port.';
    const api = await start({ local_api_start: () => Promise.reject(busy) }, { on: true });
    expect(localApiStore().view()).toMatchObject({ running: null, error: busy });
    api.core.handlers.local_api_start = ({ port }) => port;
    await localApiStore().update({ jit: false });
    expect(localApiStore().view()).toMatchObject({ running: { port: 47820, cors: false }, error: null });
    // What runs is what is wanted: another change starts nothing.
    await localApiStore().update({ jit: true });
    expect(api.core.called('local_api_start')).toHaveLength(2);
  });

  it('applies two quick changes one after the other, each with what is wanted at its turn', async () => {
    let inside = 0;
    let most = 0;
    const gates = [deferred<void>(), deferred<void>(), deferred<void>()];
    let n = 0;
    const api = await start({
      local_api_start: async ({ port }) => {
        inside++;
        most = Math.max(most, inside);
        await gates[n++].promise;
        inside--;
        return port;
      },
    });
    const first = localApiStore().update({ on: true });
    await until(() => api.core.called('local_api_start').length === 1);
    // The second change comes while the first start is still out.
    const second = localApiStore().update({ port: 5000, cors: true });
    await pause();
    expect(api.core.called('local_api_start')).toEqual([{ port: 47820, cors: false }]);
    gates[0].resolve();
    await first;
    gates[1].resolve();
    await second;
    expect(most).toBe(1);
    expect(api.core.called('local_api_start')).toEqual([
      { port: 47820, cors: false },
      { port: 5000, cors: true },
    ]);
    expect(localApiStore().view().running).toEqual({ port: 5000, cors: true });
  });
});

describe('one request', () => {
  const streamed = (pieces: string[]) => (a: { onChunk: string }, core: any) => {
    for (const p of pieces) core.send(a.onChunk, p);
    return null;
  };
  const sse = (o: unknown) => `data: ${JSON.stringify(o)}\n\n`;
  const pieces = ['a', 'b', 'c', 'd'].map((t) => sse({ choices: [{ index: 0, delta: { content: t } }] }));

  it('sends its lines one at a time in order, ends last, and goes on past a failed send', async () => {
    let inside = 0;
    let most = 0;
    const sent: string[] = [];
    let count = 0;
    const api = await start({
      cloud_chat: streamed(pieces),
      local_api_send: async ({ line }) => {
        inside++;
        most = Math.max(most, inside);
        await pause();
        inside--;
        sent.push(line);
        if (++count === 2) throw 'the core lost it';
        return null;
      },
      local_api_end: () => {
        sent.push('end');
        return null;
      },
    });
    core(api).event('local-api-request', { id: 'r1', kind: 'chat', body: { model: `cloud/${connection.id}/gpt-4o`, stream: true, messages: [{ role: 'user', content: 'Hi' }] } });
    await until(() => sent.includes('end'));
    expect(most).toBe(1);
    expect(sent.at(-1)).toBe('end');
    expect(JSON.parse(sent[0])).toEqual({ head: { status: 200, type: 'text/event-stream' } });
    // Every piece arrived, in order, whether pieces went one by one or several to a line.
    const text = sent
      .slice(1, -1)
      .map((l) => JSON.parse(l).data as string)
      .join('');
    const contents = [...text.matchAll(/"content":"(\w)"/g)].map((m) => m[1]);
    expect(contents).toEqual(['a', 'b', 'c', 'd']);
    expect(text.endsWith('data: [DONE]\n\n')).toBe(true);
  });

  it('a cancel stops the running chat and still ends the request', async () => {
    const call = deferred<null>();
    const api = await start({
      cloud_chat: (a, c) => {
        c.send(a.onChunk, pieces[0]);
        return call.promise;
      },
      cloud_chat_cancel: () => {
        call.reject('The request was cancelled.');
        return null;
      },
    });
    const done = api.request('chat', { model: `cloud/${connection.id}/gpt-4o`, stream: true, messages: [{ role: 'user', content: 'Hi' }] }, 'r2');
    await until(() => api.journal('r2').length >= 2);
    api.core.event('local-api-cancel', 'r2');
    const items = await done;
    expect(api.core.called('cloud_chat_cancel')).toHaveLength(1);
    expect(items.at(-1)).toBe('end');
  });
});

const core = (api: ReturnType<typeof apiCore>) => api.core;
