// @vitest-environment happy-dom
// The window's menus as the page builds them, on a fake core that keeps the menu objects: the bar in
// two calls with the usual shortcuts, its clicks ("app-menu") acting on the page, the theme items kept
// exclusive and remembered, and the context menus of conversations and messages.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import type { MenuEntry } from '../../src/core/commands';
import { updateManager } from '../../src/updates/manager';
import { FakeCore, type Handler } from '../fake-core';
import { button, click, mount, press, screen, settle, useScreen } from '../user';

useScreen();

const id = 'c'.repeat(24);

// Menu objects as the core keeps them: every node of a tree gets a rid, in tree order.
function menuCore(extra: Record<string, Handler> = {}) {
  let next = 1;
  const byId = new Map<string, number>();
  const trees: MenuEntry[][] = [];
  const number = (items: MenuEntry[] = []) => {
    for (const item of items) {
      const rid = next++;
      if (item.id) byId.set(item.id, rid);
      number(item.items);
    }
  };
  const core = new FakeCore({
    conversations_list: () => [{ id, title: 'Trip to Graz', updatedAt: 20 }],
    conversation_messages: () => [{ seq: 0, role: 'user', display: 'What is **Graz**?', content: 'What is Graz?', meta: '{"v":1}' }],
    account_has_token: () => false,
    'plugin:app|version': () => '0.3.0',
    'plugin:menu|new': (args: { options: { id?: string; items?: MenuEntry[] } }) => {
      const rid = next++;
      trees.push(args.options.items ?? []);
      number(args.options.items);
      return { rid, id: args.options.id ?? `__item_${rid}` };
    },
    'plugin:menu|set_as_app_menu': () => null,
    'plugin:menu|get': (args: { id: string }) => {
      const rid = byId.get(args.id);
      return rid === undefined ? null : { rid, id: args.id, kind: 'check' };
    },
    'plugin:menu|set_checked': () => null,
    'plugin:menu|popup': () => null,
    'plugin:resources|close': () => null,
    'plugin:window|set_theme': () => null,
    ...extra,
  });
  const ridOf = (itemId: string) => byId.get(itemId);
  return { core, trees, ridOf };
}

const click_ = async (core: FakeCore, itemId: string) => {
  await act(async () => core.event('app-menu', itemId));
  await settle();
};

function find(items: MenuEntry[], itemId: string): MenuEntry | undefined {
  for (const i of items) {
    if (i.id === itemId) return i;
    const below = find(i.items ?? [], itemId);
    if (below) return below;
  }
  return undefined;
}

describe('the menu bar', () => {
  it('is built once at start in two calls, with the usual items and shortcuts', async () => {
    const { core, trees } = menuCore();
    await mount(core);
    const menuCalls = core.calls.filter((c) => c.command.startsWith('plugin:menu|')).map((c) => c.command);
    expect(menuCalls).toEqual(['plugin:menu|new', 'plugin:menu|set_as_app_menu']);
    expect(core.called('plugin:menu|set_as_app_menu')).toEqual([{ rid: 1 }]);
    const bar = trees[0];
    expect(bar.map((m) => m.text)).toEqual(['_File', '_Edit', '_View', '_Help']);
    const shortcut = (itemId: string) => find(bar, itemId)?.accelerator;
    expect(shortcut('file.new-chat')).toBe('CmdOrCtrl+N');
    expect(shortcut('file.settings')).toBe('CmdOrCtrl+,');
    expect(shortcut('file.quit')).toBe('CmdOrCtrl+Q');
    expect(find(bar, 'edit')?.items?.filter((i) => i.predefined !== 'separator').map((i) => i.predefined)).toEqual([
      'undo',
      'redo',
      'cut',
      'copy',
      'paste',
      'select_all',
    ]);
    expect(find(bar, 'view.fullscreen')?.predefined).toBe('fullscreen');
    expect(find(bar, 'file.close')?.predefined).toBe('close_window');
    expect(find(bar, 'view.theme')?.items?.map((i) => [i.id, i.kind, i.checked])).toEqual([
      ['view.theme.system', 'check', true],
      ['view.theme.light', 'check', false],
      ['view.theme.dark', 'check', false],
    ]);
    // Nothing is asked of the theme while the desktop decides it.
    expect(core.called('plugin:window|set_theme')).toEqual([]);
  });

  it('acts on the page for each click', async () => {
    const { core } = menuCore();
    await mount(core);
    await click(button('Trip to Graz'));
    expect(screen.host.querySelector('button.conversation[aria-current="page"]')).not.toBeNull();
    await click_(core, 'file.new-chat');
    expect(screen.host.querySelector('button.conversation[aria-current="page"]')).toBeNull();

    await click_(core, 'file.settings');
    expect(button('Settings')?.getAttribute('aria-pressed')).toBe('true');

    await click_(core, 'view.sidebar');
    expect((screen.host.querySelector('aside.side') as HTMLElement).hidden).toBe(true);
    await click_(core, 'view.sidebar');
    expect((screen.host.querySelector('aside.side') as HTMLElement).hidden).toBe(false);

    await click_(core, 'help.about');
    const about = screen.host.querySelector('[role="dialog"]');
    expect(about?.textContent).toContain('Version 0.3.0');
    await click(button('Close', about as HTMLElement));
    expect(screen.host.querySelector('[role="dialog"]')).toBeNull();

    // Ids the page did not give (the edit items, quit) have no action here: the window did theirs.
    await click_(core, 'edit.copy');
    await click_(core, 'no-such-item');
    expect(screen.host.querySelector('.app')).not.toBeNull();
  });

  it("mirrors the update manager in the Help menu's update item, which asks the manager when clicked", async () => {
    const { core, ridOf, trees } = menuCore({
      'plugin:menu|set_text': () => null,
      'plugin:menu|set_enabled': () => null,
      'plugin:app|identifier': () => 'com.velmoran.app',
      package_update: () => ({ kind: 'deb', version: '0.4.0', url: 'https://example.com/velmoran_0.4.0_amd64.deb', notes: null }),
      linux_update_download: () => null,
      linux_update_install: () => null,
      'plugin:process|restart': () => null,
      'plugin:notification|is_permission_granted': () => true,
      'plugin:notification|notify': () => null,
    });
    await mount(core);
    const help = find(trees[0], 'help')?.items ?? [];
    expect(help.map((i) => [i.id, i.text, i.enabled])).toEqual([
      ['help.updates', 'Check for updates', true],
      ['help.report', '_Report a problem…', undefined],
      ['help.separator', undefined, undefined],
      ['help.about', '_About Velmoran', undefined],
    ]);
    // Signed out, the manager has not started: the item stays as it was built, and nothing more is sent.
    expect(core.called('plugin:menu|set_text')).toEqual([]);

    await act(async () => {
      await updateManager().start();
    });
    await settle();
    const rid = ridOf('help.updates');
    expect(core.called('plugin:menu|set_text').at(-1)).toEqual({ rid, text: 'Restart to update to 0.4.0' });
    expect(core.called('plugin:menu|set_enabled').at(-1)).toEqual({ rid, enabled: true });
    await click_(core, 'help.updates');
    expect(core.called('linux_update_install')).toHaveLength(1);

    await click_(core, 'help.report');
    expect(screen.host.querySelector('[role="dialog"][aria-label="Report a problem"]')).not.toBeNull();
  });

  it('keeps one theme checked, remembers it and gives it to the window', async () => {
    const { core, ridOf, trees } = menuCore();
    await mount(core);
    await click_(core, 'view.theme.dark');
    expect(core.called('plugin:window|set_theme')).toEqual([{ theme: 'dark' }]);
    expect(localStorage.getItem('vm.theme')).toBe('dark');
    const checks = () => core.called('plugin:menu|set_checked').splice(-3);
    expect(checks()).toEqual([
      { rid: ridOf('view.theme.system'), checked: false },
      { rid: ridOf('view.theme.light'), checked: false },
      { rid: ridOf('view.theme.dark'), checked: true },
    ]);
    // A second click on the checked item (which unchecked itself) keeps it checked.
    await click_(core, 'view.theme.dark');
    expect(checks()[2]).toEqual({ rid: ridOf('view.theme.dark'), checked: true });
    await click_(core, 'view.theme.system');
    expect(core.called('plugin:window|set_theme').at(-1)).toEqual({ theme: null });
    await click_(core, 'view.theme.light');

    // The next start gives the window the choice before anything else and checks it in the bar.
    await act(async () => screen.root?.unmount());
    const again = menuCore();
    await mount(again.core);
    expect(again.core.called('plugin:window|set_theme')).toEqual([{ theme: 'light' }]);
    expect(find(again.trees[0], 'view.theme')?.items?.map((i) => i.checked)).toEqual([false, true, false]);
    expect(trees).toHaveLength(1);
  });
});

describe('context menus', () => {
  it('offer a conversation rename and delete, by right click and from the keyboard', async () => {
    const { core, trees } = menuCore();
    await mount(core);
    const row = screen.host.querySelector('.conversations li') as HTMLElement;
    const menuEvent = new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 40, clientY: 120 });
    await act(async () => void row.dispatchEvent(menuEvent));
    await settle();
    expect(menuEvent.defaultPrevented).toBe(true);
    const made = trees.at(-1) ?? [];
    expect(made.map((i) => i.text)).toEqual(['_Rename', '_Delete']);
    const popups = core.called('plugin:menu|popup');
    expect(popups.at(-1)).toEqual({ rid: expect.any(Number), at: { x: 40, y: 120 } });
    await click_(core, made[0].id as string);
    expect(screen.host.querySelector('input[aria-label="New title"]')).not.toBeNull();
    await press(screen.host.querySelector('input[aria-label="New title"]'), 'Escape');

    // Shift+F10 at the focused conversation: a new menu, and the one before is freed.
    await press(button('Trip to Graz') as HTMLElement, 'F10', true);
    expect(core.called('plugin:menu|popup')).toHaveLength(2);
    expect(core.called('plugin:resources|close')).toEqual([{ rid: popups[0].rid }]);
    const second = trees.at(-1) ?? [];
    // The first menu's ids are gone with it.
    await click_(core, made[1].id as string);
    expect(button('Keep')).toBeUndefined();
    await click_(core, second[1].id as string);
    expect(button('Keep')).toBeDefined();
  });

  it('copy a message as shown or as Markdown', async () => {
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    const { core, trees } = menuCore();
    await mount(core);
    await click(button('Trip to Graz'));
    const message = screen.host.querySelector('.message.user') as HTMLElement;
    await press(message.querySelector('button') as HTMLElement, 'ContextMenu');
    const made = trees.at(-1) ?? [];
    expect(made.map((i) => i.text)).toEqual(['_Copy', 'Copy as _Markdown']);
    await click_(core, made[1].id as string);
    await click_(core, made[0].id as string);
    expect(copied[0]).toBe('What is **Graz**?');
    expect(copied[1]).toContain('What is **Graz**?');
    expect(copied[1]).not.toContain('Copy');
  });
});
