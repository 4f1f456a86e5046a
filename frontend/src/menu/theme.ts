// The window's theme as the user chose it in View → Theme: the desktop's ("system"), light or dark,
// remembered in this page's local storage and handed to the window, whose web view then answers
// `prefers-color-scheme` accordingly.
import { windowTheme, type Theme } from '../core/commands';
import { errorText } from '../core/ipc';

export type ThemeChoice = 'system' | Theme;
export const kThemeChoices: ThemeChoice[] = ['system', 'light', 'dark'];
export const kThemeKey = 'vm.theme';

export function storedTheme(): ThemeChoice {
  try {
    const v = globalThis.localStorage?.getItem(kThemeKey);
    return v === 'light' || v === 'dark' ? v : 'system';
  } catch {
    return 'system';
  }
}

class ThemeState {
  private listeners = new Set<() => void>();
  private current: ThemeChoice = storedTheme();

  get choice(): ThemeChoice {
    return this.current;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // At start: a choice made before is given to the window again; "system" needs nothing.
  async restore(): Promise<void> {
    this.current = storedTheme();
    if (this.current !== 'system') await this.apply();
  }

  async choose(choice: ThemeChoice): Promise<void> {
    this.current = choice;
    try {
      globalThis.localStorage?.setItem(kThemeKey, choice);
    } catch {
      // without local storage the choice lasts until the page is loaded again
    }
    for (const l of [...this.listeners]) l();
    await this.apply();
  }

  private async apply(): Promise<void> {
    try {
      await windowTheme.set(this.current === 'system' ? null : this.current);
    } catch (e) {
      console.warn(`the window's theme was not changed: ${errorText(e)}`);
    }
  }
}

let state: ThemeState | null = null;
export const themeState = () => (state ??= new ThemeState());
export const resetThemeState = () => void (state = null);
