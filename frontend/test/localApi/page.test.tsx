// @vitest-environment happy-dom
// The Local API section of Settings, as a user drives it: the switch and its badge, the port field, the
// key with its renewal, the sign-in notice, and the request log that follows a running server.
import { describe, expect, it } from 'vitest';
import { act } from 'react';
import { accountState } from '../../src/account/state';
import { kSettingsKey, localApiStore } from '../../src/localApi/settings';
import { baseUrl, portOf, replyTime } from '../../src/localApi/LocalApiSection';
import type { Handler } from '../fake-core';
import { button, click, mount, screen, settle, settleUntil, texts, typeIn } from '../user';
import { useScreen } from '../user';
import { apiCore } from './api-core';

useScreen();

const section = () => screen.host.querySelector('section[aria-labelledby="settings-local-api"]') as HTMLElement;
const text = () => section().textContent ?? '';
const box = (label: string) =>
  Array.from(section().querySelectorAll('label')).find((l) => l.textContent?.trim() === label)?.querySelector('input') as HTMLInputElement;

async function open(extra: Record<string, Handler> = {}, stored?: unknown) {
  if (stored !== undefined) localStorage.setItem(kSettingsKey, JSON.stringify(stored));
  const api = apiCore({ conversations_list: () => [], memory_enabled: () => false, memory_with_cloud: () => false, permissions_list: () => [], ...extra });
  await mount(api.core);
  await click(button('Settings'));
  await settleUntil(() => section() !== null && accountState().view().status.kind !== 'checking');
  await act(async () => localApiStore().settled());
  return api;
}

describe('the port field', () => {
  const cases: [string, number | null][] = [
    ['80', null],
    ['70000', null],
    ['8080.5', null],
    ['8 080', null],
    ['', null],
    ['1024', 1024],
    ['65535', 65535],
  ];
  it.each(cases)('"%s" names the port %s', (t, port) => expect(portOf(t)).toBe(port));

  it('disables Change port with the message for a bad port and for the stored one, and stores a good one', async () => {
    const api = await open({}, { on: true });
    const field = section().querySelector('input[aria-label="Port"]') as HTMLInputElement;
    const change = () => button('Change port', section()) as HTMLButtonElement;
    expect(field.value).toBe('47820');
    expect(change().disabled).toBe(true);
    expect(text()).not.toContain('Use a port from 1024 to 65535.');
    for (const bad of ['80', '70000', '8080.5', '8 080']) {
      await typeIn(field, bad);
      expect([bad, change().disabled, text().includes('Use a port from 1024 to 65535.')]).toEqual([bad, true, true]);
    }
    await typeIn(field, '8080');
    expect(change().disabled).toBe(false);
    await click(change());
    await settleUntil(() => text().includes('Running on port 8080'));
    expect(JSON.parse(localStorage.getItem(kSettingsKey) as string).port).toBe(8080);
    expect(api.core.called('local_api_start').at(-1)).toEqual({ port: 8080, cors: false });
    expect(text()).toContain('Running on port 8080');
    expect(section().querySelector('code')?.textContent).toBe('http://127.0.0.1:8080/v1');
  });
});

describe('the page', () => {
  it('turns the server on and off with its badge, and names the stored port while stopped', async () => {
    const api = await open({}, { port: 5000 });
    expect(text()).toContain('Local API server · Stopped');
    expect(section().querySelector('code')?.textContent).toBe(baseUrl(5000));
    await click(box('Local API server'));
    await settleUntil(() => text().includes('Running on port'));
    expect(text()).toContain('Local API server · Running on port 5000');
    await click(box('Local API server'));
    await settleUntil(() => text().includes('Stopped'));
    expect(text()).toContain('Stopped');
    expect(api.core.called('local_api_stop')).toHaveLength(1);
    // The log is read only while a server runs.
    const reads = api.core.called('local_api_log').length;
    await settle();
    expect(api.core.called('local_api_log')).toHaveLength(reads);
  });

  it('shows a failed start under the switch', async () => {
    await open({ local_api_start: () => Promise.reject('Port 47820 is busy: another program uses it. Pick another port.') }, { on: true });
    expect(texts('[role="alert"]', section())).toEqual(['Port 47820 is busy: another program uses it. Pick another port.']);
  });

  it('asks signed-out users to sign in, with the way to the Account settings', async () => {
    await open({ account_has_token: () => false });
    expect(text()).toContain('Sign in to your Velmoran account to use the local API.');
    await click(button('Open Account settings', section()));
    expect(document.activeElement?.id).toBe('settings-account');
  });

  it('shows the key on request, renews it after the question, and gives the curl line', async () => {
    let key = 'vm-' + 'a'.repeat(48);
    const api = await open({ local_api_key: ({ regenerate }) => (regenerate ? (key = 'vm-' + 'b'.repeat(48)) : key) });
    expect(text()).not.toContain('vm-');
    await click(button('Show key', section()));
    expect(section().querySelector('code[aria-label="API key"]')?.textContent).toBe(key);
    expect(text()).toContain(`Try it:curl http://127.0.0.1:47820/v1/models -H "Authorization: Bearer ${key}"`);
    await click(button('New key', section()));
    expect(text()).toContain('Make a new key? Programs using the old one stop working until you give them the new one.');
    await click(button('Cancel', section()));
    expect(api.core.called('local_api_key')).toEqual([{ regenerate: false }]);
    await click(button('New key', section()));
    const dialog = section().querySelector('[role="alertdialog"]') as HTMLElement;
    await click(button('New key', dialog));
    expect(api.core.called('local_api_key')).toEqual([{ regenerate: false }, { regenerate: true }]);
    expect(section().querySelector('code[aria-label="API key"]')?.textContent).toBe('vm-' + 'b'.repeat(48));
  });

  it('a key that cannot be read is shown as the key error', async () => {
    await open({ local_api_key: () => Promise.reject("The key couldn't be saved in the keychain: no keyring") });
    await click(button('Show key', section()));
    expect(texts('[role="alert"]', section())).toEqual(["The key couldn't be saved in the keychain: no keyring"]);
  });

  it('lists the requests while the server runs, marks errors, and clears them', async () => {
    const at = new Date(2026, 11, 19, 9, 5, 7).getTime();
    let log = [
      { at, method: 'GET', path: '/v1/models', model: null, status: 200, ms: 12, error: null },
      { at, method: 'POST', path: '/v1/chat/completions', model: 'local/qwen', status: 409, ms: 1540, error: 'NOT_LOADED' },
    ];
    const api = await open(
      {
        local_api_log: () => log,
        local_api_log_clear: () => {
          log = [];
          return null;
        },
      },
      { on: true },
    );
    await settleUntil(() => section().querySelector('table') !== null);
    const rows = Array.from(section().querySelectorAll('tbody tr'));
    expect(rows.map((r) => Array.from(r.querySelectorAll('td')).map((td) => td.textContent))).toEqual([
      [new Date(at).toLocaleTimeString(), 'GET /v1/models', '—', '200', '12 ms'],
      [new Date(at).toLocaleTimeString(), 'POST /v1/chat/completions', 'local/qwen', '409 NOT_LOADED', '1.5 s'],
    ]);
    expect(rows.map((r) => r.className)).toEqual(['', 'failed']);
    await click(button('Clear', section()));
    expect(api.core.called('local_api_log_clear')).toHaveLength(1);
    expect(text()).toContain('No requests yet.');
  });

  it('writes reply times in ms below a second, else in seconds with one decimal', () => {
    expect([0, 999, 1000, 1540, 12_345].map(replyTime)).toEqual(['0 ms', '999 ms', '1.0 s', '1.5 s', '12.3 s']);
  });
});
