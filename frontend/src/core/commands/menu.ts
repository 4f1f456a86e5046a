// The window's menus and theme, through the framework's menu commands: a whole tree is made in one call,
// shown as the menu bar or opened as a context menu, and each item's click comes back as the event
// "app-menu" with the item's id. Arguments to commands are built in this folder and nowhere else.
import { invoke } from '../ipc';

export type MenuKind = 'menu' | 'submenu' | 'item' | 'check' | 'predefined';
export type Predefined =
  | 'separator'
  | 'undo'
  | 'redo'
  | 'cut'
  | 'copy'
  | 'paste'
  | 'select_all'
  | 'minimize'
  | 'maximize'
  | 'fullscreen'
  | 'close_window'
  | 'quit';

export interface MenuOptions {
  // The page's own id, given back in "app-menu"; one is made up when it is left out.
  id?: string;
  // An underscore before a letter makes it the mnemonic ("_File").
  text?: string;
  enabled?: boolean;
  checked?: boolean;
  // "CmdOrCtrl+Shift+N", "F11"; null: none (a predefined item has its usual one unless told so).
  accelerator?: string | null;
  predefined?: Predefined;
  items?: MenuEntry[];
}

// One item of a tree, with its kind.
export interface MenuEntry extends MenuOptions {
  kind: Exclude<MenuKind, 'menu'>;
}

export interface MenuObject {
  rid: number;
  id: string;
  kind: MenuKind;
}

export type Theme = 'light' | 'dark';

export const menu = {
  create: (kind: MenuKind, options: MenuOptions) => invoke<{ rid: number; id: string }>('plugin:menu|new', { kind, options }),
  append: (rid: number, items: number[]) => invoke<null>('plugin:menu|append', { rid, items }),
  prepend: (rid: number, items: number[]) => invoke<null>('plugin:menu|prepend', { rid, items }),
  insert: (rid: number, items: number[], position: number) => invoke<null>('plugin:menu|insert', { rid, items, position }),
  remove: (rid: number, item: number) => invoke<null>('plugin:menu|remove', { rid, item }),
  removeAt: (rid: number, position: number) => invoke<MenuObject | null>('plugin:menu|remove_at', { rid, position }),
  items: (rid: number) => invoke<MenuObject[]>('plugin:menu|items', { rid }),
  // The item with that id anywhere below the menu, or null.
  get: (rid: number, id: string) => invoke<MenuObject | null>('plugin:menu|get', { rid, id }),
  text: (rid: number) => invoke<string>('plugin:menu|text', { rid }),
  setText: (rid: number, text: string) => invoke<null>('plugin:menu|set_text', { rid, text }),
  isEnabled: (rid: number) => invoke<boolean>('plugin:menu|is_enabled', { rid }),
  setEnabled: (rid: number, enabled: boolean) => invoke<null>('plugin:menu|set_enabled', { rid, enabled }),
  isChecked: (rid: number) => invoke<boolean>('plugin:menu|is_checked', { rid }),
  setChecked: (rid: number, checked: boolean) => invoke<null>('plugin:menu|set_checked', { rid, checked }),
  setAccelerator: (rid: number, accelerator: string | null) => invoke<null>('plugin:menu|set_accelerator', { rid, accelerator }),
  setAsAppMenu: (rid: number) => invoke<null>('plugin:menu|set_as_app_menu', { rid }),
  setAsWindowMenu: (rid: number) => invoke<null>('plugin:menu|set_as_window_menu', { rid, window: 'main' }),
  // `at` in the page's CSS pixels; without it the menu opens at the pointer.
  popup: (rid: number, at?: { x: number; y: number }) => invoke<null>('plugin:menu|popup', { rid, at: at ?? null }),
  // Frees the object and everything below it; a menu bar goes with its menu.
  close: (rid: number) => invoke<null>('plugin:resources|close', { rid }),
};

export const windowTheme = {
  get: () => invoke<Theme>('plugin:window|theme'),
  // null follows the desktop.
  set: (theme: Theme | null) => invoke<null>('plugin:window|set_theme', { theme }),
};
