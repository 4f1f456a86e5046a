// @vitest-environment happy-dom
// The account state and the Account section on a fake core: which state each of the core's answers
// leads to, which checks run when, the three sign-in events, and what the section shows.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { accountState, kAccountChanged, kFocusCheckAge, kOfflineRetry, kSignInEnded, kSignInForHosted, kUsageRefresh } from '../../src/account/state';
import { kNoLimits, kNoUsage, kNotRevoked, kPasteHint, kSignOutQuestion } from '../../src/account/AccountSection';
import { kNoPicture, localDateTime, readHostedImage, readHostedStatus, readRequiredUpdate } from '../../src/account/service';
import type { AccountProfile } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { deferred, FakeCore, type Handler } from '../fake-core';
import { alerts, button, click, field, mount, pickerTexts, screen, settle, settleUntil, texts, typeIn, useScreen } from '../user';

const ada: AccountProfile = { user: { id: 'u1', name: 'Ada Lovelace', email: 'ada@example.com' }, plan: { id: 'pro', name: 'Pro', status: 'active' } };
const bob: AccountProfile = { user: { id: 'u2', name: 'Bob Stone', email: 'bob@example.com' }, plan: { id: 'free', name: 'Free', status: 'trial ends soon' } };

// An answer per call: each status check takes the next one (the last one repeats).
function answers(...list: unknown[]): Handler {
  let i = 0;
  return () => {
    const a = list[Math.min(i++, list.length - 1)];
    if (a instanceof Error) throw a.message;
    return a;
  };
}

function accountCore(handlers: Record<string, Handler> = {}) {
  return new FakeCore({
    account_has_token: () => true,
    account_get_status: () => ({ state: 'signedIn', profile: ada }),
    account_config: () => ({ update: { required: false } }),
    account_hosted_status: () => ({ models: [], limits: [], imageModels: [] }),
    account_start_login: () => null,
    account_cancel_login: () => null,
    account_sign_out: () => ({ remoteRevoked: true }),
    'plugin:app|version': () => '0.3.0',
    conversations_list: () => [],
    ...handlers,
  });
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise<void>((r) => setTimeout(r, 0));
};

// The store on its own: started, then what it became.
async function started(core: FakeCore) {
  useBridge(core.bridge());
  await accountState().load();
  await flush();
  return accountState();
}

describe('the account state', () => {
  afterEach(async () => {
    vi.useRealTimers();
    const { resetAccountState } = await import('../../src/account/state');
    await resetAccountState();
    useBridge(null);
  });

  const starts: { name: string; handlers: Record<string, Handler>; status: unknown; counted: boolean; checks: number }[] = [
    { name: 'no token: signed out without asking the website', handlers: { account_has_token: () => false }, status: { kind: 'signedOut', error: null }, counted: false, checks: 0 },
    {
      name: 'the credential store fails: signed out with its sentence',
      handlers: { account_has_token: answers(new Error('The system keychain is locked.')) },
      status: { kind: 'signedOut', error: 'The system keychain is locked.' },
      counted: false,
      checks: 0,
    },
    { name: 'accepted: signed in', handlers: {}, status: { kind: 'signedIn', profile: ada }, counted: true, checks: 1 },
    {
      name: 'unverified: offline, the token kept and counted',
      handlers: { account_get_status: () => ({ state: 'unverified', error: "Couldn't reach the account website." }) },
      status: { kind: 'offline', reason: "Couldn't reach the account website.", profile: null },
      counted: true,
      checks: 1,
    },
    { name: 'refused: signed out', handlers: { account_get_status: () => ({ state: 'signedOut' }) }, status: { kind: 'signedOut', error: null }, counted: false, checks: 1 },
    {
      name: 'the account changed during the check: exactly one more check',
      handlers: { account_get_status: answers(new Error(kAccountChanged), { state: 'signedIn', profile: bob }, { state: 'signedOut' }) },
      status: { kind: 'signedIn', profile: bob },
      counted: true,
      checks: 2,
    },
    {
      name: 'the account changed twice: signed out with the sentence',
      handlers: { account_get_status: answers(new Error(kAccountChanged)) },
      status: { kind: 'signedOut', error: kAccountChanged },
      counted: false,
      checks: 2,
    },
    {
      name: 'another failure: signed out with its sentence',
      handlers: { account_get_status: answers(new Error('The system keychain is locked.')) },
      status: { kind: 'signedOut', error: 'The system keychain is locked.' },
      counted: false,
      checks: 1,
    },
  ];
  it.each(starts)('starts: $name', async ({ handlers, status, counted, checks }) => {
    const core = accountCore(handlers);
    const store = await started(core);
    expect(store.view().status).toEqual(status);
    expect(store.countsAsSignedIn()).toBe(counted);
    expect(core.called('account_get_status')).toHaveLength(checks);
    // The settings are asked for only when the computer counts as signed in, for Linux and this version.
    expect(core.called('account_config')).toEqual(counted ? [{ platform: 'linux', appVersion: '0.3.0' }] : []);
  });

  it('keeps the settings in memory and reads a required update from them', async () => {
    const store = await started(accountCore({ account_config: () => ({ update: { required: true, latest: '0.4.0' }, other: 1 }) }));
    expect(store.view().update).toEqual({ latest: '0.4.0' });
    expect(store.view().settings).toEqual({ update: { required: true, latest: '0.4.0' }, other: 1 });
    expect(JSON.stringify({ ...localStorage })).toBe('{}');
  });

  it('drops a check that began before a sign-in event', async () => {
    const slow = deferred<unknown>();
    const core = accountCore({ account_get_status: () => slow.promise });
    useBridge(core.bridge());
    void accountState().load();
    await flush();
    expect(accountState().view().status).toEqual({ kind: 'checking' });
    core.event('account-signed-in', bob);
    expect(accountState().view().status).toEqual({ kind: 'signedIn', profile: bob });
    slow.resolve({ state: 'signedOut' });
    await flush();
    expect(accountState().view().status).toEqual({ kind: 'signedIn', profile: bob });
    // One check at a time: asking again meanwhile waits for the one running.
    expect(core.called('account_get_status')).toHaveLength(1);
  });

  it('runs one check at a time however often it is asked', async () => {
    const slow = deferred<unknown>();
    const core = accountCore({ account_get_status: answers({ state: 'signedIn', profile: ada }, 'slow') });
    const store = await started(core);
    core.handlers.account_get_status = () => slow.promise;
    const checks = [store.check(), store.check(), store.check()];
    await flush();
    expect(core.called('account_get_status')).toHaveLength(2);
    slow.resolve({ state: 'signedIn', profile: bob });
    await Promise.all(checks);
    expect(store.view().status).toEqual({ kind: 'signedIn', profile: bob });
  });

  it('checks again on focus after ten minutes, every minute while offline, and at once when a hosted call ends the sign-in', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    const core = accountCore();
    const store = await started(core);
    const checks = () => core.called('account_get_status').length;
    expect(checks()).toBe(1);

    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(checks()).toBe(1);
    vi.advanceTimersByTime(kFocusCheckAge);
    window.dispatchEvent(new Event('focus'));
    await flush();
    expect(checks()).toBe(2);

    store.hostedCallFailed('The hosted model is busy.');
    await flush();
    expect(checks()).toBe(2);
    core.handlers.account_get_status = () => ({ state: 'unverified', error: 'The account website timed out.' });
    store.hostedCallFailed(kSignInEnded);
    await flush();
    expect(checks()).toBe(3);
    expect(store.view().status).toEqual({ kind: 'offline', reason: 'The account website timed out.', profile: ada });

    vi.advanceTimersByTime(kOfflineRetry - 1);
    await flush();
    expect(checks()).toBe(3);
    core.handlers.account_get_status = () => ({ state: 'signedIn', profile: ada });
    vi.advanceTimersByTime(1);
    await flush();
    expect(checks()).toBe(4);
    expect(store.view().status.kind).toBe('signedIn');
    // Back online: no more retries.
    vi.advanceTimersByTime(kOfflineRetry * 3);
    await flush();
    expect(checks()).toBe(4);
  });

  it('reads the hosted usage at sign-in and every half hour while signed in', async () => {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval', 'Date'] });
    const core = accountCore({ account_has_token: () => false });
    const store = await started(core);
    expect(core.called('account_hosted_status')).toHaveLength(0);
    core.event('account-signed-in', ada);
    await flush();
    expect(core.called('account_hosted_status')).toHaveLength(1);
    expect(core.called('account_config')).toHaveLength(1);
    vi.advanceTimersByTime(kUsageRefresh);
    await flush();
    expect(core.called('account_hosted_status')).toHaveLength(2);
    await store.signOut();
    vi.advanceTimersByTime(kUsageRefresh * 2);
    await flush();
    expect(core.called('account_hosted_status')).toHaveLength(2);
  });

  it('does not count as signed in while a switch to another account waits for its sign-in', async () => {
    const core = accountCore();
    const store = await started(core);
    expect(store.countsAsSignedIn()).toBe(true);
    // From the click on: the old account stops counting before the core has signed it out.
    const out = deferred<unknown>();
    core.handlers.account_sign_out = () => out.promise;
    const switching = store.switchAccount();
    await flush();
    expect(store.view().status.kind).toBe('signedIn');
    expect(store.countsAsSignedIn()).toBe(false);
    out.resolve({ remoteRevoked: true });
    await switching;
    core.handlers.account_sign_out = () => ({ remoteRevoked: true });
    expect(core.called('account_sign_out')).toHaveLength(1);
    expect(core.called('account_start_login')).toHaveLength(1);
    expect(store.view()).toMatchObject({ switchPending: true, signingIn: true });
    expect(store.countsAsSignedIn()).toBe(false);
    core.event('account-signed-in', bob);
    expect(store.view()).toMatchObject({ switchPending: false, signingIn: false, status: { kind: 'signedIn', profile: bob } });
    expect(store.countsAsSignedIn()).toBe(true);

    // An error or a cancel ends the switch as well, signed out.
    await store.switchAccount();
    core.event('account-login-error', 'The sign-in was refused.');
    expect(store.view()).toMatchObject({ switchPending: false, signingIn: false, loginError: 'The sign-in was refused.', status: { kind: 'signedOut' } });
    await store.switchAccount();
    await store.cancelSignIn();
    expect(store.view()).toMatchObject({ switchPending: false, signingIn: false });
    expect(core.called('account_cancel_login')).toHaveLength(1);
  });

  it('keeps a sign-in whose event came before the start answered', async () => {
    const core = accountCore({ account_has_token: () => false });
    const store = await started(core);
    core.handlers.account_start_login = (_args, c) => {
      c.event('account-signed-in', ada);
      throw 'The sign-in page could not be opened.';
    };
    await store.signIn();
    expect(store.view()).toMatchObject({ status: { kind: 'signedIn', profile: ada }, loginError: null, signingIn: false });
  });
});

describe('the service readers', () => {
  const statuses: [string, unknown, unknown][] = [
    ['an array', [1, 2], null],
    ['a string', 'ok', null],
    ['null', null, null],
    ['a number', 7, null],
    ['an empty object', {}, { models: [], limits: [], imageModels: [] }],
    ['members of the wrong type', { models: 'x', limits: { id: 'a' }, imageModels: 3 }, { models: [], limits: [], imageModels: [] }],
    [
      'entries with missing and mistyped members',
      {
        models: [{ id: 'm1', name: 'Model one' }, { id: 2, name: 'two' }, { name: 'no id' }, 'm3', null],
        limits: [
          { id: 'daily', label: 'Messages today', used: 12, limit: 50, resetsAt: '2026-12-19T00:00:00Z', extra: true },
          { id: 'monthly', label: 'Pictures', used: 3, limit: 20 },
          { id: 'odd', label: 'Odd date', used: 1, limit: 2, resetsAt: 'soon' },
          { id: 'x', label: 'No numbers', used: '1', limit: 2 },
          { id: 'y', used: 1, limit: 2 },
          { label: 'No id', used: 1, limit: 2 },
          { id: 'z', label: 'Infinite', used: 1, limit: null },
        ],
        imageModels: [{ id: 'img', name: 'Picture model' }, { id: 'bad' }],
        unknown: { anything: 1 },
      },
      {
        models: [{ id: 'm1', name: 'Model one' }],
        limits: [
          { id: 'daily', label: 'Messages today', used: 12, limit: 50, resetsAt: new Date('2026-12-19T00:00:00Z') },
          { id: 'monthly', label: 'Pictures', used: 3, limit: 20, resetsAt: null },
          { id: 'odd', label: 'Odd date', used: 1, limit: 2, resetsAt: null },
        ],
        imageModels: [{ id: 'img', name: 'Picture model' }],
      },
    ],
  ];
  it.each(statuses)('read a hosted status that is %s', (_name, answer, expected) => {
    expect(readHostedStatus(answer)).toEqual(expected);
  });

  it('read a picture only from a string "image"', () => {
    expect(readHostedImage({ image: 'iVBORw0KGgo=' })).toBe('iVBORw0KGgo=');
    for (const odd of [{}, { image: 5 }, { image: '' }, ['iVBORw0KGgo='], 'iVBORw0KGgo=', null, { picture: 'x' }])
      expect(() => readHostedImage(odd), JSON.stringify(odd)).toThrow(kNoPicture);
  });

  it('read a required update only when "required" is true', () => {
    const cases: [unknown, unknown][] = [
      [{ update: { required: true, latest: '0.4.0' } }, { latest: '0.4.0' }],
      [{ update: { required: true } }, { latest: null }],
      [{ update: { required: true, latest: 4 } }, { latest: null }],
      [{ update: { required: 'true', latest: '0.4.0' } }, null],
      [{ update: { required: false, latest: '0.4.0' } }, null],
      [{ update: [true] }, null],
      [{ update: null }, null],
      [[{ update: { required: true } }], null],
      [null, null],
      ['update', null],
    ];
    for (const [settings, expected] of cases) expect(readRequiredUpdate(settings), JSON.stringify(settings)).toEqual(expected);
  });
});

describe('the Account section', () => {
  useScreen();

  async function openAccount(core: FakeCore) {
    await mount(core);
    await click(button('Settings'));
    await settleUntil(() => !texts('#settings-account ~ *').includes('Checking your account…'));
  }

  const section = () => screen.host.querySelector('section[aria-labelledby="settings-account"]') as HTMLElement;
  const shown = () => section().textContent ?? '';

  it('signs in through the browser or a pasted code, and keeps waiting after a wrong code', async () => {
    const core = accountCore({
      account_has_token: () => false,
      account_submit_login_code: answers(new Error("That code isn't one this sign-in is waiting for."), null),
    });
    await openAccount(core);
    expect(shown()).toContain('Sign in to use hosted models, connect GitHub through your account and reach this computer from your phone.');
    await click(button('Sign in', section()));
    expect(core.called('account_start_login')).toHaveLength(1);
    expect(shown()).toContain('Finish signing in in your browser.');
    expect(section().querySelector('input')).toBeNull();

    // The core offers the paste field after a while; it shows by itself.
    await act(async () => core.event('account-login-paste', null));
    await settle();
    expect(field(kPasteHint, section())).toBeTruthy();
    expect(button('Paste a code instead', section())).toBeUndefined();
    await typeIn(field(kPasteHint, section()), ' http://127.0.0.1:4000/callback?code=x&state=y ');
    await click(button('Continue', section()));
    expect(core.called('account_submit_login_code')).toEqual([{ code: 'http://127.0.0.1:4000/callback?code=x&state=y' }]);
    expect(alerts(section())).toContain("That code isn't one this sign-in is waiting for.");
    expect(shown()).toContain('Finish signing in in your browser.');

    // An error ends the sign-in: the field goes and the message shows.
    await act(async () => core.event('account-login-error', 'The sign-in took too long. Try again.'));
    await settle();
    expect(section().querySelector('input')).toBeNull();
    expect(alerts(section())).toContain('The sign-in took too long. Try again.');

    // The paste field is there at once on request, without waiting for the core's offer.
    await click(button('Sign in', section()));
    expect(alerts(section())).toEqual([]);
    await click(button('Paste a code instead', section()));
    await typeIn(field(kPasteHint, section()), 'a'.repeat(43));
    await click(button('Continue', section()));
    expect(alerts(section())).toEqual([]);
    await act(async () => core.event('account-signed-in', ada));
    await settle();
    expect(shown()).toContain('Ada Lovelace');
    expect(shown()).toContain('ada@example.com');
    expect(shown()).toContain('Pro · active');
    expect(core.called('account_hosted_status').length).toBeGreaterThan(0);
  });

  it('cancels a sign-in', async () => {
    const core = accountCore({ account_has_token: () => false });
    await openAccount(core);
    await click(button('Sign in', section()));
    await click(button('Cancel', section()));
    expect(core.called('account_cancel_login')).toHaveLength(1);
    expect(button('Sign in', section())).toBeTruthy();
    expect(document.activeElement?.textContent).toBe('Sign in');
  });

  it('shows a failed start of the sign-in in its own words', async () => {
    const core = accountCore({ account_has_token: () => false, account_start_login: answers(new Error("Couldn't reach the account website.")) });
    await openAccount(core);
    await click(button('Sign in', section()));
    expect(alerts(section())).toEqual(["Couldn't reach the account website."]);
    expect(button('Sign in', section())).toBeTruthy();
  });

  const usages: { name: string; answer: Handler; lines: string[]; text?: string }[] = [
    {
      name: 'one line per limit',
      answer: () => ({
        limits: [
          { id: 'd', label: 'Messages today', used: 12, limit: 50, resetsAt: '2026-12-19T00:00:00Z' },
          { id: 'p', label: 'Pictures', used: 0, limit: 20 },
        ],
      }),
      lines: [`Messages today: 12 of 50 · resets ${localDateTime(new Date('2026-12-19T00:00:00Z'))}`, 'Pictures: 0 of 20'],
    },
    { name: 'no limits', answer: () => ({ limits: [] }), lines: [], text: kNoLimits },
    { name: 'an unreadable answer', answer: () => ['limits'], lines: [], text: kNoUsage },
    { name: 'a failure', answer: answers(new Error('Hosted models are busy. Try again in a minute.')), lines: [], text: 'Hosted models are busy. Try again in a minute.' },
  ];
  it.each(usages)('shows the hosted usage: $name', async ({ answer, lines, text }) => {
    const core = accountCore({ account_hosted_status: answer });
    await openAccount(core);
    await settleUntil(() => !shown().includes('Reading usage…'));
    expect(texts('.usage-list li', section())).toEqual(lines);
    if (text) expect(shown()).toContain(text);
  });

  it('shows offline with its reason and the last profile, and tries again', async () => {
    const core = accountCore({ account_get_status: answers({ state: 'unverified', error: 'The account website timed out.' }, { state: 'signedIn', profile: ada }) });
    await openAccount(core);
    expect(shown()).toContain("Couldn't check your account: The account website timed out.");
    expect(button('Sign out', section())).toBeTruthy();
    await click(button('Try again', section()));
    expect(shown()).not.toContain("Couldn't check your account");
    expect(shown()).toContain('Ada Lovelace');
  });

  it('opens the website pages of the account', async () => {
    const core = accountCore({ account_open_page: () => null, account_open_devices: () => null });
    await openAccount(core);
    for (const b of ['Manage account', 'Billing', 'Plans', 'Devices']) await click(button(b, section()));
    expect(core.called('account_open_page')).toEqual([{ page: 'account' }, { page: 'account/billing' }, { page: 'pricing' }]);
    expect(core.called('account_open_devices')).toHaveLength(1);
  });

  const signOuts: [boolean, boolean][] = [
    [true, false],
    [false, true],
  ];
  it.each(signOuts)('signs out after asking (revoked at the website: %s)', async (remoteRevoked, note) => {
    const core = accountCore({ account_sign_out: () => ({ remoteRevoked }), account_open_devices: () => null });
    await openAccount(core);
    await click(button('Sign out', section()));
    expect(shown()).toContain(kSignOutQuestion);
    await click(button('Cancel', section()));
    expect(core.called('account_sign_out')).toHaveLength(0);
    expect(document.activeElement?.textContent).toBe('Sign out');
    await click(button('Sign out', section()));
    await click(button('Sign out', section()));
    expect(core.called('account_sign_out')).toHaveLength(1);
    expect(shown()).toContain('Sign in to use hosted models');
    expect(shown().includes(kNotRevoked)).toBe(note);
    if (note) {
      await click(button('Devices', section()));
      expect(core.called('account_open_devices')).toHaveLength(1);
    }
  });
});

describe('hosted models in the picker', () => {
  useScreen();

  const hosted = { id: 'hosted', kind: 'hosted', name: 'Hosted models', settings: {}, hasKey: true };
  const pickerCore = (status: Handler) =>
    accountCore({
      account_get_status: status,
      cloud_connections: () => [hosted],
      cloud_models: () => [{ id: 'h1', name: 'Hosted one' }],
      keychain_notice: () => null,
      servers_list: () => [],
    });

  async function reach() {
    await act(async () => (screen.host.querySelector('.picker select') as HTMLSelectElement).focus());
    await settle();
  }

  it('are offered while signed in or offline', async () => {
    for (const status of [{ state: 'signedIn', profile: ada }, { state: 'unverified', error: 'The account website timed out.' }]) {
      const core = pickerCore(() => status);
      await mount(core);
      await reach();
      expect(pickerTexts()).toContain('Hosted models: Hosted one');
      await act(async () => screen.root?.unmount());
      screen.root = null;
      const { resetAccountState } = await import('../../src/account/state');
      const { resetModelChoices } = await import('../../src/chat/choices');
      resetModelChoices();
      await resetAccountState();
    }
  });

  it('are not offered signed out: the core sentence with the way to the Account section instead', async () => {
    const core = pickerCore(() => ({ state: 'signedOut' }));
    await mount(core);
    await reach();
    expect(pickerTexts()).not.toContain('Hosted models: Hosted one');
    expect(core.called('cloud_models')).toEqual([]);
    const problem = Array.from(screen.host.querySelectorAll('.picker .problem')).find((p) => p.textContent?.includes(kSignInForHosted));
    expect(problem?.textContent).toBe(`Hosted models: ${kSignInForHosted} Open Account settings`);
    await click(button('Open Account settings', problem as Element));
    expect(document.activeElement?.id).toBe('settings-account');

    // Signed in: the list is read again and offers them.
    await act(async () => core.event('account-signed-in', ada));
    await settleUntil(() => pickerTexts().includes('Hosted models: Hosted one'));
    expect(pickerTexts()).toContain('Hosted models: Hosted one');
  });

  it('end the sign-in check when a hosted list says the sign-in ended', async () => {
    const core = pickerCore(answers({ state: 'signedIn', profile: ada }, { state: 'signedOut' }));
    core.handlers.cloud_models = answers(new Error(kSignInEnded));
    await mount(core);
    await reach();
    await settleUntil(() => core.called('account_get_status').length === 2);
    expect(core.called('account_get_status')).toHaveLength(2);
    await settleUntil(() => pickerTexts().length > 0 && accountState().view().status.kind === 'signedOut');
    expect(accountState().countsAsSignedIn()).toBe(false);
  });
});
