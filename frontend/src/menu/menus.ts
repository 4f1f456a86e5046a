// The window's menus, which the page builds: the menu bar once at start, in two calls (the whole tree,
// then "be the bar"), and context menus opened where the user asked for them. Each item's click comes
// back as "app-menu" with the item's id, and one table from id to action answers it.
import { menu, type MenuEntry } from '../core/commands';
import { errorText, listen, type Unlisten } from '../core/ipc';
import { reports } from '../feedback/report';
import { updateManager, type UpdateView } from '../updates/manager';
import { menuLabel, working } from '../updates/UpdateViews';
import { kThemeChoices, themeState, type ThemeChoice } from './theme';

// What the bar's own items do; the predefined ones (edit, full screen, close, quit) the window does.
export interface BarActions {
  newChat: () => void;
  settings: () => void;
  toggleSidebar: () => void;
  about: () => void;
}

const actions = new Map<string, () => void>();
let hearing: Promise<Unlisten | null> | null = null;

function hear(): Promise<Unlisten | null> {
  hearing ??= listen<string>('app-menu', (id) => actions.get(id)?.()).catch((e) => {
    console.warn(`menu clicks can't be heard: ${errorText(e)}`);
    return null;
  });
  return hearing;
}

export const themeItemId = (choice: ThemeChoice) => `view.theme.${choice}`;
const kThemeLabels: Record<ThemeChoice, string> = { system: '_System', light: '_Light', dark: '_Dark' };

export function barTree(choice: ThemeChoice, update = updateItem(updateManager().view())): MenuEntry[] {
  const predefined = (p: MenuEntry['predefined'], id: string): MenuEntry => ({ kind: 'predefined', predefined: p, id });
  return [
    {
      kind: 'submenu',
      id: 'file',
      text: '_File',
      items: [
        { kind: 'item', id: 'file.new-chat', text: '_New chat', accelerator: 'CmdOrCtrl+N' },
        { kind: 'item', id: 'file.settings', text: '_Settings', accelerator: 'CmdOrCtrl+,' },
        predefined('separator', 'file.separator'),
        predefined('close_window', 'file.close'),
        { ...predefined('quit', 'file.quit'), accelerator: 'CmdOrCtrl+Q' },
      ],
    },
    {
      kind: 'submenu',
      id: 'edit',
      text: '_Edit',
      items: [
        predefined('undo', 'edit.undo'),
        predefined('redo', 'edit.redo'),
        predefined('separator', 'edit.separator'),
        predefined('cut', 'edit.cut'),
        predefined('copy', 'edit.copy'),
        predefined('paste', 'edit.paste'),
        predefined('select_all', 'edit.select-all'),
      ],
    },
    {
      kind: 'submenu',
      id: 'view',
      text: '_View',
      items: [
        { kind: 'item', id: 'view.sidebar', text: 'Toggle _sidebar' },
        {
          kind: 'submenu',
          id: 'view.theme',
          text: '_Theme',
          items: kThemeChoices.map((c) => ({ kind: 'check', id: themeItemId(c), text: kThemeLabels[c], checked: c === choice })),
        },
        predefined('separator', 'view.separator'),
        { ...predefined('fullscreen', 'view.fullscreen'), text: '_Full screen' },
      ],
    },
    {
      kind: 'submenu',
      id: 'help',
      text: '_Help',
      items: [
        { kind: 'item', id: kUpdateItem, text: update.text, enabled: update.enabled },
        { kind: 'item', id: 'help.report', text: '_Report a problem…' },
        predefined('separator', 'help.separator'),
        { kind: 'item', id: 'help.about', text: '_About Velmoran' },
      ],
    },
  ];
}

export const kUpdateItem = 'help.updates';
const itemKey = (item: { text: string; enabled: boolean }) => `${item.enabled} ${item.text}`;

// The Help menu's update item says what the app menu's item says; it waits while an update is being
// checked, downloaded or installed, and in builds that don't update.
export function updateItem(v: UpdateView): { text: string; enabled: boolean } {
  const text = v.status === 'ready' ? `Restart to update to ${v.version ?? 'the new version'}` : menuLabel(v);
  return { text, enabled: v.enabled && !working(v) };
}

// Builds the bar and answers its clicks; gives what takes it down again. A window without menus (an
// older core, a test) keeps working without one.
export async function startMenuBar(bar: BarActions): Promise<() => Promise<void>> {
  await hear();
  const theme = themeState();
  const own: Record<string, () => void> = {
    'file.new-chat': bar.newChat,
    'file.settings': bar.settings,
    'view.sidebar': bar.toggleSidebar,
    'help.about': bar.about,
    'help.report': () => void reports().open(),
    [kUpdateItem]: () => {
      const updates = updateManager();
      void (updates.view().status === 'ready' ? updates.restart() : updates.check(true));
    },
  };
  let rid: number | null = null;
  // The three theme items: the clicked one toggled itself, so all three are set from the choice.
  let themeRids: number[] | null = null;
  const showChoice = async () => {
    if (rid === null) return;
    const root = rid;
    try {
      themeRids ??= (await Promise.all(kThemeChoices.map((c) => menu.get(root, themeItemId(c))))).map((o) => o?.rid ?? -1);
      await Promise.all(themeRids.map((r, i) => (r < 0 ? null : menu.setChecked(r, kThemeChoices[i] === theme.choice))));
    } catch (e) {
      console.warn(`the theme items were not updated: ${errorText(e)}`);
    }
  };
  // The update item follows the update manager; a change while one is being shown waits for it.
  let updateRid: number | null = null;
  let shownUpdate = '';
  const showUpdate = async () => {
    if (rid === null) return;
    const root = rid;
    const wanted = updateItem(updateManager().view());
    const key = itemKey(wanted);
    if (key === shownUpdate) return;
    shownUpdate = key;
    try {
      updateRid ??= (await menu.get(root, kUpdateItem))?.rid ?? null;
      if (updateRid === null) return;
      await menu.setText(updateRid, wanted.text);
      await menu.setEnabled(updateRid, wanted.enabled);
    } catch (e) {
      shownUpdate = '';
      console.warn(`the update item was not updated: ${errorText(e)}`);
    }
  };
  for (const c of kThemeChoices) own[themeItemId(c)] = () => void theme.choose(c);
  for (const [id, run] of Object.entries(own)) actions.set(id, run);
  const stopWatching = theme.subscribe(() => void showChoice());
  const stopUpdates = updateManager().subscribe(() => void showUpdate());
  try {
    const built = updateItem(updateManager().view());
    shownUpdate = itemKey(built);
    const made = await menu.create('menu', { id: 'bar', items: barTree(theme.choice, built) });
    rid = made.rid;
    await menu.setAsAppMenu(made.rid);
    void showUpdate();
  } catch (e) {
    // A core without menus (a page under test) says so plainly; anything else is worth a line.
    if (!errorText(e).endsWith('not found')) console.warn(`the menu bar was not built: ${errorText(e)}`);
  }
  return async () => {
    stopWatching();
    stopUpdates();
    for (const id of Object.keys(own)) actions.delete(id);
    if (rid !== null) await menu.close(rid).catch(() => {});
    rid = null;
  };
}

export interface ContextEntry {
  id: string;
  text: string;
  run: () => void;
}

let contextCount = 0;
let openContext: { rid: number; ids: string[] } | null = null;

// Opens a context menu at a point of the page (CSS pixels). The one opened before is freed: a window
// shows one context menu at a time.
export async function openContextMenu(entries: ContextEntry[], at: { x: number; y: number }): Promise<void> {
  await hear();
  const n = ++contextCount;
  const before = openContext;
  openContext = null;
  if (before) {
    for (const id of before.ids) actions.delete(id);
    void menu.close(before.rid).catch(() => {});
  }
  const ids = entries.map((e) => `context.${n}.${e.id}`);
  entries.forEach((e, i) => actions.set(ids[i], e.run));
  try {
    const made = await menu.create('menu', { items: entries.map((e, i) => ({ kind: 'item', id: ids[i], text: e.text })) });
    openContext = { rid: made.rid, ids };
    await menu.popup(made.rid, at);
  } catch (e) {
    console.warn(`the context menu was not opened: ${errorText(e)}`);
  }
}

interface Target {
  currentTarget: { getBoundingClientRect(): { left: number; bottom: number } };
  preventDefault(): void;
}

// What an element needs to offer its context menu: on a right click at the pointer, and from the
// keyboard (Shift+F10, the Menu key) below the element. WebKit's own menu is cancelled only here.
export function contextMenuHandlers(entries: () => ContextEntry[]) {
  return {
    onContextMenu(e: Target & { clientX: number; clientY: number }) {
      e.preventDefault();
      void openContextMenu(entries(), { x: e.clientX, y: e.clientY });
    },
    onKeyDown(e: Target & { key: string; shiftKey: boolean }) {
      if (!((e.key === 'F10' && e.shiftKey) || e.key === 'ContextMenu')) return;
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      void openContextMenu(entries(), { x: r.left, y: r.bottom });
    },
  };
}

// For tests: forget the listener and every action.
export function resetMenus(): void {
  actions.clear();
  hearing = null;
  openContext = null;
  contextCount = 0;
}
