// The page's own stored choices (local storage): read and written without failing, since a page
// without storage (or with it full or refused) works on, only forgetting them.
export function storedText(key: string): string | null {
  try {
    return globalThis.localStorage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function keepText(key: string, value: string): void {
  try {
    globalThis.localStorage?.setItem(key, value);
  } catch {
    // forgotten at the next start
  }
}
