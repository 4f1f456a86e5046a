// Places the core's sentences send the user to ("Settings → Connectors", "the Account page"), and the
// way there: a screen asks for a place, and the window, which owns the pages, goes there.

// The sections of the Settings page, top to bottom; each has the id "settings-<title in lower case>",
// with "-" for a blank.
export const kSettingsSections = ['Account', 'Connectors', 'Web', 'Local API', 'Speech', 'Image generation', 'Video generation', 'Permissions'] as const;
export type SettingsSection = (typeof kSettingsSections)[number];

export const sectionId = (s: SettingsSection) => `settings-${s.toLowerCase().replace(/ /g, '-')}`;

// The Settings section a sentence names, when the app has it.
export function placeIn(sentence: string): SettingsSection | null {
  if (sentence.includes('the Account page')) return 'Account';
  // The section's name ends at a word's end: "Settings → Connectors to make changes" names Connectors.
  return kSettingsSections.find((s) => new RegExp(`Settings → ${s}(?![A-Za-z])`).test(sentence)) ?? null;
}

const listeners = new Set<(s: SettingsSection) => void>();

export function openPlace(section: SettingsSection): void {
  for (const l of [...listeners]) l(section);
}

export function onOpenPlace(listener: (s: SettingsSection) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// The window's pages that other screens send the user to.
export type PageId = 'knowledge';

const pageListeners = new Set<(p: PageId) => void>();

export function openPage(page: PageId): void {
  for (const l of [...pageListeners]) l(page);
}

export function onOpenPage(listener: (p: PageId) => void): () => void {
  pageListeners.add(listener);
  return () => pageListeners.delete(listener);
}
