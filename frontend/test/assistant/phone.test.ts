// @vitest-environment happy-dom
// Assistant calls from the paired phone on a fake core: the same call as through the local API, each
// answer object as one compact line through bridge_send, every request ended, cancels; and the bridge
// switched on only while signed in and allowed.
import { describe, expect, it } from 'vitest';
import { accountState } from '../../src/account/state';
import { kPhoneKey, phoneStore } from '../../src/assistant/phone';
import { kNothingAsked } from '../../src/assistant/run';
import { chatTools, resetChatTools } from '../../src/chat/tools';
import { useBridge } from '../../src/core/ipc';
import { localApiStore } from '../../src/localApi/settings';
import type { Handler } from '../fake-core';
import { until } from '../localApi/api-core';
import { useScreen } from '../user';
import { assistantCore, ndjson } from './assistant-core';

useScreen();

const profile = { user: { id: 'u1', name: 'Ada', email: 'ada@example.test' }, plan: { id: 'p', name: 'Free', status: 'active' } };
const signedOut: Record<string, Handler> = { account_has_token: () => false, account_get_status: () => ({ state: 'signedOut' }) };
const chat = 'chat-0001';

async function start(extra: Record<string, Handler> = {}) {
  const api = assistantCore(extra);
  useBridge(api.core.bridge());
  await localApiStore().load();
  await phoneStore().load();
  const ask = async (id: string, body: unknown) => {
    api.core.event('bridge-request', { id, body });
    await until(() => api.ended.includes(id));
    return api.phone.get(id) ?? [];
  };
  return { ...api, ask };
}

describe('the bridge switch', () => {
  // At start the bridge is told it is off (a page loaded again may find it on) until the token is read.
  const cases: [string, Record<string, Handler>, string | null, boolean[]][] = [
    ['signed in, answering by default', {}, null, [false, true]],
    ['signed in, answering turned off', {}, 'false', [false]],
    ['signed out', signedOut, null, [false]],
  ];
  it.each(cases)('%s', async (_name, extra, stored, told) => {
    if (stored !== null) localStorage.setItem(kPhoneKey, stored);
    const api = await start(extra);
    await until(() => accountState().view().tokenRead && accountState().view().status.kind !== 'checking');
    await phoneStore().settled();
    expect(api.core.called('bridge_enable').map((a) => a.on)).toEqual(told);
  });

  it('follows a sign-in and the setting, and tells the bridge only of changes', async () => {
    const api = await start(signedOut);
    await until(() => accountState().view().tokenRead);
    await phoneStore().settled();
    api.core.event('account-signed-in', profile);
    await until(() => api.core.called('bridge_enable').length === 2);
    await phoneStore().setAnswering(false);
    await phoneStore().setAnswering(false);
    await phoneStore().setAnswering(true);
    api.core.handlers.account_sign_out = () => ({ remoteRevoked: true });
    await accountState().signOut();
    await phoneStore().settled();
    expect(api.core.called('bridge_enable').map((a) => a.on)).toEqual([false, true, false, true, false]);
    expect(localStorage.getItem(kPhoneKey)).toBe('true');
  });
});

describe('a phone request', () => {
  it('answers as the local API does, one compact line per object, and ends the request', async () => {
    const api = await start();
    const lines = await api.ask('p1', { call: 'status' });
    expect(lines.length).toBe(1);
    expect(lines[0]).not.toContain('\n');
    expect(JSON.parse(lines[0])).toMatchObject({ loaded: null, selected: null });
    // The same call through the local API gives the same text.
    const local = await api.request('assistant', { call: 'status' });
    expect(ndjson(local).map((l) => JSON.stringify(l))).toEqual(lines);
  });

  const refused: [string, unknown, string][] = [
    ['a body the local API would refuse', { call: 'send', chatId: 'abc', text: 'Hi' }, JSON.stringify({ error: 'The request was not understood: see /docs/local-api.', code: 'BAD_REQUEST' })],
    ['a body that is no object', 'status', JSON.stringify({ error: 'The request was not understood: see /docs/local-api.', code: 'BAD_REQUEST' })],
    ['a plain failure', { call: 'answer', chatId: chat }, JSON.stringify({ error: kNothingAsked })],
  ];
  it.each(refused)('answers %s with the error line and ends it', async (_name, body, line) => {
    const api = await start();
    expect(await api.ask('p1', body)).toEqual([line]);
    expect(api.ended).toEqual(['p1']);
  });

  it('answers {"ok":true} to a decision, and the answer it allowed goes on', async () => {
    const api = await start();
    resetChatTools();
    chatTools().register(() => ({
      name: 'look',
      description: 'Looks.',
      parameters: { type: 'object', properties: {} },
      describe: () => ({ kind: 'ask', question: 'Look it up?', declined: 'No.' }),
      run: async () => ({ text: 'found' }),
    }));
    api.core.event('bridge-request', { id: 'p1', body: { call: 'send', chatId: chat, text: 'Find it' } });
    await until(() => api.writing.length === 1);
    api.writing[0].reply({ calls: [{ id: 'c1', name: 'look', args: {} }] });
    await until(() => (api.phone.get('p1') ?? []).some((l) => JSON.parse(l).entry?.ask === 'Look it up?'));
    expect(await api.ask('p2', { call: 'decide', chatId: chat, answer: 'always' })).toEqual(['{"ok":true}']);
    await until(() => api.writing.length === 2);
    api.writing[1].reply({ text: 'Found.' });
    await until(() => api.ended.includes('p1'));
    expect(JSON.parse(api.phone.get('p1')?.at(-2) as string).entry).toMatchObject({ status: 'done', text: 'Found.' });
  });

  it('stops the answer on "bridge-cancel" and still ends the request', async () => {
    const api = await start();
    api.core.event('bridge-request', { id: 'p1', body: { call: 'send', chatId: chat, text: 'Go on' } });
    await until(() => api.writing.length === 1);
    api.writing[0].piece('Once');
    api.core.event('bridge-cancel', 'p1');
    await until(() => api.ended.includes('p1'));
    expect(api.writing[0].cancelled).toBe(true);
    expect(api.ended).toEqual(['p1']);
  });

  it('leaves the request to a later one of the same id: nothing more of the first goes, and it is ended once', async () => {
    const api = await start();
    api.core.event('bridge-request', { id: 'p1', body: { call: 'send', chatId: chat, text: 'First' } });
    await until(() => api.writing.length === 1);
    const before = (api.phone.get('p1') ?? []).length;
    api.core.event('bridge-request', { id: 'p1', body: { call: 'chats' } });
    await until(() => api.ended.includes('p1'));
    await until(() => api.writing[0].cancelled);
    expect((api.phone.get('p1') ?? []).slice(before).map((l) => Object.keys(JSON.parse(l)))).toEqual([['chats']]);
    expect(api.ended).toEqual(['p1']);
  });
});
