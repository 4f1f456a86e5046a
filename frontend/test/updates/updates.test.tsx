// @vitest-environment happy-dom
// The update manager on a fake core with fake timers: where an update comes from, the states of a
// check, the download's fraction, the ready notice once per version, the restart, and what the banner,
// the app menu's item, the account page's card and the no-longer-supported notice say.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAccountState } from '../../src/account/state';
import { useBridge } from '../../src/core/ipc';
import { fraction, kAlsoDownload, kCheckEvery, kCouldntCheck, kCouldntInstall, kNotifiedKey, kReadyBody, kUpdaterTooSlow, readyTitle, resetUpdateManager, updateManager } from '../../src/updates/manager';
import { bannerText, cardLine, kDevOff, kNoNewer, menuLabel, menuTooltip, noticeText } from '../../src/updates/UpdateViews';
import { deferred, FakeCore, type Handler } from '../fake-core';
import { button, click, mount, screen, settle, texts, useScreen } from '../user';

const deb = (version: string | null, url: string | null = version && `https://example.com/releases/velmoran_${version}_amd64.deb`) => ({
  kind: 'deb',
  version,
  url,
  notes: version ? 'Restart to update installs it; your computer asks for your password.' : null,
});

function updateCore(handlers: Record<string, Handler> = {}) {
  return new FakeCore({
    'plugin:app|version': () => '0.3.0',
    'plugin:app|identifier': () => 'com.velmoran.app',
    package_update: () => deb(null),
    'plugin:updater|check': () => null,
    linux_update_download: () => null,
    linux_update_install: () => null,
    'plugin:process|restart': () => null,
    'plugin:notification|is_permission_granted': () => true,
    'plugin:notification|request_permission': () => 'granted',
    'plugin:notification|notify': () => null,
    ...handlers,
  });
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

async function started(core: FakeCore) {
  useBridge(core.bridge());
  await updateManager().start();
  await flush();
  return updateManager();
}

const status = () => updateManager().view().status;

describe('the update manager', () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  });
  afterEach(async () => {
    vi.useRealTimers();
    await resetUpdateManager();
    useBridge(null);
  });

  it('finds nothing newer for a deb copy without asking the updater plugin', async () => {
    const core = updateCore();
    const m = await started(core);
    expect(m.view()).toMatchObject({ status: 'up-to-date', current: '0.3.0', error: null });
    expect(m.view().lastChecked).not.toBeNull();
    expect(core.called('plugin:updater|check')).toHaveLength(0);
  });

  it.each(['other', 'appimage'])('asks the updater plugin for a copy of kind %s, which here answers null', async (kind) => {
    const core = updateCore({ package_update: () => ({ kind, version: null, url: null, notes: null }) });
    await started(core);
    expect(status()).toBe('up-to-date');
    expect(core.called('plugin:updater|check')).toEqual([{ timeout: 30_000 }]);
  });

  it('checks once at start and then every six hours, once per run, and not at all in a development build', async () => {
    const core = updateCore();
    await started(core);
    await updateManager().start();
    expect(core.called('package_update')).toHaveLength(1);
    await act(async () => void vi.advanceTimersByTime(kCheckEvery - 1));
    expect(core.called('package_update')).toHaveLength(1);
    await act(async () => void vi.advanceTimersByTime(1));
    await flush();
    expect(core.called('package_update')).toHaveLength(2);

    await resetUpdateManager();
    const dev = updateCore({ 'plugin:app|identifier': () => 'com.velmoran.app.dev' });
    const m = await started(dev);
    await m.check(true);
    await act(async () => void vi.advanceTimersByTime(kCheckEvery));
    expect(dev.called('package_update')).toHaveLength(0);
    expect(m.view().enabled).toBe(false);
  });

  it('keeps a scheduled failure off the screen and shows the same failure when asked', async () => {
    const core = updateCore({ package_update: () => Promise.reject('The package record could not be read.') });
    const m = await started(core);
    expect(m.view()).toMatchObject({ status: 'idle', error: null, version: null });
    await m.check(true);
    expect(m.view()).toMatchObject({ status: 'error', error: `${kCouldntCheck}: The package record could not be read.` });
  });

  it('gives the updater plugin 30 seconds', async () => {
    const core = updateCore({ package_update: () => ({ kind: 'other', version: null, url: null, notes: null }), 'plugin:updater|check': () => new Promise(() => {}) });
    useBridge(core.bridge());
    const m = updateManager();
    void m.start();
    await flush();
    await act(async () => void vi.advanceTimersByTime(30_000));
    await flush();
    expect(m.view().status).toBe('idle');
    const asked = m.check(true);
    await flush();
    await act(async () => void vi.advanceTimersByTime(30_000));
    await asked;
    expect(m.view().error).toBe(`${kCouldntCheck}: ${kUpdaterTooSlow}`);
  });

  it('downloads a newer package with its fraction, then is ready and notifies once per version across restarts', async () => {
    const download = deferred<null>();
    const core = updateCore({ package_update: () => deb('0.4.0'), linux_update_download: () => download.promise });
    useBridge(core.bridge());
    const m = updateManager();
    void m.start();
    await flush();
    expect(m.view()).toMatchObject({ status: 'downloading', version: '0.4.0', progress: null, packageUrl: 'https://example.com/releases/velmoran_0.4.0_amd64.deb' });
    const channel = core.called('linux_update_download')[0].onProgress;
    core.send(channel, { done: 50, total: 200 });
    expect(m.view().progress).toBe(0.25);
    core.send(channel, { done: 300, total: 200 });
    expect(m.view().progress).toBe(1);
    download.resolve(null);
    await flush();
    expect(m.view().status).toBe('ready');
    await flush();
    expect(core.called('plugin:notification|notify')).toEqual([{ options: { title: readyTitle('0.4.0'), body: kReadyBody } }]);
    expect(localStorage.getItem(kNotifiedKey)).toBe('0.4.0');
    // A check while ready is refused.
    await m.check(true);
    expect(core.called('package_update')).toHaveLength(1);

    // The next run downloads it again, and says nothing more.
    await resetUpdateManager();
    const again = updateCore({ package_update: () => deb('0.4.0') });
    await started(again);
    expect(status()).toBe('ready');
    expect(again.called('plugin:notification|notify')).toHaveLength(0);
  });

  it('asks for permission before notifying, and lets a refusal go', async () => {
    const core = updateCore({ package_update: () => deb('0.4.0'), 'plugin:notification|is_permission_granted': () => false, 'plugin:notification|request_permission': () => 'denied' });
    await started(core);
    await flush();
    expect(status()).toBe('ready');
    expect(core.called('plugin:notification|request_permission')).toHaveLength(1);
    expect(core.called('plugin:notification|notify')).toHaveLength(0);
  });

  it('offers the package when its download fails, also on the schedule', async () => {
    const core = updateCore({ package_update: () => deb('0.4.0'), linux_update_download: () => Promise.reject("The downloaded package didn't match its checksum; nothing was installed.") });
    const m = await started(core);
    expect(m.view()).toMatchObject({
      status: 'package',
      notes: `${kCouldntInstall}: The downloaded package didn't match its checksum; nothing was installed.${kAlsoDownload}`,
    });
  });

  it('installs and restarts; a failed install offers the package or, without one, shows the failure', async () => {
    const core = updateCore({ package_update: () => deb('0.4.0') });
    const m = await started(core);
    await m.restart();
    expect(core.calls.map((c) => c.command).filter((c) => c === 'linux_update_install' || c === 'plugin:process|restart')).toEqual(['linux_update_install', 'plugin:process|restart']);

    await resetUpdateManager();
    const failing = updateCore({ package_update: () => deb('0.4.0'), linux_update_install: () => Promise.reject('Not authorized.') });
    const p = await started(failing);
    await p.restart();
    expect(p.view()).toMatchObject({ status: 'package', notes: `${kCouldntInstall}: Not authorized.${kAlsoDownload}` });
    expect(failing.called('plugin:process|restart')).toHaveLength(0);

    await resetUpdateManager();
    const plugin = updateCore({
      package_update: () => ({ kind: 'other', version: null, url: null, notes: null }),
      'plugin:updater|check': () => ({ rid: 7, update: { version: '0.4.0', body: 'Faster start' } }),
      'plugin:updater|download': () => null,
      'plugin:updater|install': () => Promise.reject('The signature did not match.'),
    });
    const u = await started(plugin);
    expect(u.view()).toMatchObject({ status: 'ready', notes: 'Faster start', packageUrl: null });
    await u.restart();
    expect(u.view()).toMatchObject({ status: 'error', error: `${kCouldntInstall}: The signature did not match.` });
  });

  it("follows the updater plugin's own download, or the bundle swap on a Mac", async () => {
    const found = { rid: 3, update: { version: '0.4.0', body: 'Notes' } };
    const core = updateCore({
      package_update: () => ({ kind: 'other', version: null, url: null, notes: null }),
      'plugin:updater|check': () => found,
      'plugin:updater|download': (args, c) => {
        const seen: (number | null)[] = [];
        const unsub = updateManager().subscribe(() => seen.push(updateManager().view().progress));
        c.send(args.onEvent, { event: 'Progress', data: { chunkLength: 10 } });
        c.send(args.onEvent, { event: 'Started', data: { contentLength: 100 } });
        c.send(args.onEvent, { event: 'Progress', data: { chunkLength: 30 } });
        c.send(args.onEvent, { event: 'Progress', data: { chunkLength: 20 } });
        unsub();
        expect(seen).toEqual([null, 0.1, 0.4, 0.6]);
        return null;
      },
      'plugin:updater|install': () => null,
    });
    const m = await started(core);
    expect(core.called('plugin:updater|download')[0].rid).toBe(3);
    await m.restart();
    expect(core.called('plugin:updater|install')).toEqual([{ rid: 3 }]);

    await resetUpdateManager();
    const agent = vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue('Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15');
    try {
      const mac = updateCore({
        package_update: () => ({ kind: 'other', version: null, url: null, notes: null }),
        'plugin:updater|check': () => found,
        mac_update_download: () => null,
        mac_update_install: () => null,
      });
      const x = await started(mac);
      expect(mac.called('mac_update_download')[0].rid).toBe(3);
      expect(mac.called('plugin:updater|download')).toHaveLength(0);
      await x.restart();
      expect(mac.called('mac_update_install')).toHaveLength(1);
      expect(mac.called('plugin:process|restart')).toHaveLength(1);
    } finally {
      agent.mockRestore();
    }
  });

  it('writes the fraction as done over total, at most 1, none without a total', () => {
    expect([fraction(1, 4), fraction(5, 4), fraction(5, null), fraction(5, 0)]).toEqual([0.25, 1, null, null]);
  });
});

describe('what the update manager shows', () => {
  const base = updateManager().view();
  const v = (change: Partial<typeof base>) => ({ ...base, current: '0.3.0', version: '0.4.0', ...change });

  it.each([
    [v({ status: 'downloading', progress: null }), "Downloading version 0.4.0… It's ready to install when this finishes.", 'Downloading 0.4.0…', 'Downloading 0.4.0…'],
    [v({ status: 'downloading', progress: 0.426 }), "Downloading version 0.4.0: 43% It's ready to install when this finishes.", 'Downloading 0.4.0 · 43%', 'Downloading 0.4.0: 43%'],
    [v({ status: 'downloading', version: null, progress: 0.5 }), "Downloading version : 50% It's ready to install when this finishes.", 'Downloading update · 50%', 'Downloading : 50%'],
    [v({ status: 'ready' }), 'Version 0.4.0 is ready.', 'Check for updates', 'Version 0.4.0 is ready. Restart to use it.'],
    [v({ status: 'installing' }), 'Installing 0.4.0…', 'Installing 0.4.0…', 'Installing 0.4.0…'],
    [v({ status: 'package', notes: null }), "Version 0.4.0 is available. This copy was installed as a package, so it can't replace itself.", 'Check for updates', "Version 0.4.0 is available. This copy can't replace itself."],
    [v({ status: 'package', notes: 'Broken.' }), 'Version 0.4.0 is available. Broken.', 'Check for updates', 'Broken.'],
    [v({ status: 'checking' }), null, 'Checking for updates…', 'Checking for updates…'],
    [v({ status: 'up-to-date' }), null, 'Up to date', 'Checks after it opens and every few hours, and asks before restarting.'],
  ])('%#: banner, menu item and card', (view, banner, menu, card) => {
    expect(bannerText(view)).toBe(banner);
    if (view.status !== 'ready') expect(menuLabel(view)).toBe(menu);
    expect(cardLine(view)).toBe(card);
  });

  it('writes the tooltip and the no-longer-supported notice', () => {
    expect(menuTooltip(v({}))).toBe('Check for a new version now · v0.3.0');
    expect(noticeText('0.5.0', v({ status: 'idle' }))).toBe('This version is no longer supported. Update to 0.5.0.');
    expect(noticeText(null, v({ status: 'error', error: `${kCouldntCheck}: offline` }))).toBe(`This version is no longer supported. Update to the latest version. ${kCouldntCheck}: offline`);
    expect(noticeText('0.5.0', v({ status: 'up-to-date', askedFromNotice: true }))).toBe(`This version is no longer supported. Update to 0.5.0.${kNoNewer}`);
    expect(noticeText('0.5.0', v({ status: 'up-to-date', askedFromNotice: false }))).toBe('This version is no longer supported. Update to 0.5.0.');
  });
});

describe('the update screens', () => {
  useScreen();

  const signedIn = (handlers: Record<string, Handler> = {}) =>
    updateCore({
      conversations_list: () => [],
      account_has_token: () => true,
      account_get_status: () => ({ state: 'signedIn', profile: { user: { id: 'u', name: 'Ada', email: 'a@example.com' }, plan: { id: 'p', name: 'Pro', status: 'active' } } }),
      account_config: () => ({ update: { required: true, latest: '0.5.0' } }),
      account_hosted_status: () => ({ models: [], limits: [], imageModels: [] }),
      feedback_pending_crash: () => null,
      ...handlers,
    });

  it('starts for the signed-in user and shows the banner, Later, the card and the notice', async () => {
    const core = signedIn({ package_update: () => deb('0.4.0') });
    await mount(core);
    await settle();
    expect(texts('.update-banner span')).toEqual(['Version 0.4.0 is ready.']);
    expect(texts('.update-notice span')).toEqual(['This version is no longer supported. Update to 0.5.0.']);
    await click(button('Later'));
    expect(screen.host.querySelector('.update-banner')).toBeNull();
    // With the banner gone, the notice offers the restart.
    expect(button('Restart to update', screen.host.querySelector('.update-notice')!)).toBeDefined();
    await click(button('Velmoran'));
    const item = screen.host.querySelector('.app-menu-items button') as HTMLButtonElement;
    expect(item.textContent).toBe('0.4.0 Restart to update');
    expect(item.title).toBe('Check for a new version now · v0.3.0');
    await click(button('Settings'));
    const card = screen.host.querySelector('[data-slot="update"] .update-card') as HTMLElement;
    expect(card.textContent).toContain('v0.3.0');
    expect(texts('.badge', card)).toEqual(['0.4.0 ready']);
    await click(button('Restart to update', card));
    expect(core.called('linux_update_install')).toHaveLength(1);
    expect(core.called('plugin:process|restart')).toHaveLength(1);
  });

  it('waits for a signed-out user, and offers the package with its button', async () => {
    const out = signedIn({ account_has_token: () => false });
    await mount(out);
    expect(out.called('package_update')).toHaveLength(0);
    await act(async () => screen.root?.unmount());
    screen.root = null;
    await resetUpdateManager();
    await resetAccountState();

    const core = signedIn({
      package_update: () => deb('0.4.0'),
      linux_update_download: () => Promise.reject('The download stopped.'),
      'plugin:opener|open_url': () => Promise.reject('No browser is set up.'),
      feedback_log_error: () => null,
    });
    await mount(core);
    await settle();
    expect(texts('.update-banner span')[0]).toContain(`${kCouldntInstall}: The download stopped.`);
    await click(button('Download the package'));
    expect(core.called('plugin:opener|open_url')).toEqual([{ url: 'https://example.com/releases/velmoran_0.4.0_amd64.deb' }]);
    expect(core.called('feedback_log_error')).toEqual([{ message: 'opening a link in the browser failed (CommandError)' }]);
  });

  it('shows only its text on the card of a development build', async () => {
    const core = signedIn({ 'plugin:app|identifier': () => 'com.velmoran.app.dev' });
    await mount(core);
    await click(button('Settings'));
    expect(texts('[data-slot="update"] .update-card')).toEqual([kDevOff]);
    expect(core.called('package_update')).toHaveLength(0);
    await click(button('Velmoran'));
    expect(texts('.app-menu-items button')).toEqual(['Report a problem']);
  });
});
