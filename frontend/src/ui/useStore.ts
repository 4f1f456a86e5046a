// A screen's view of an app store: loads it on first use and renders again whenever it changes.
import { useEffect, useSyncExternalStore } from 'react';
import type { LoadedStore } from '../core/store';

export function useStore<T>(store: LoadedStore, read: () => T): T {
  useEffect(() => {
    void store.load();
  }, [store]);
  return useSyncExternalStore((l) => store.subscribe(l), read);
}
