// Small hooks the screens share.
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { errorText } from '../core/ipc';

export interface Loaded<T> {
  value: T | undefined;
  error: string | null;
  reload: () => Promise<void>;
}

// A value read from the core, with the core's sentence when the read was refused.
export function useLoaded<T>(read: () => Promise<T>, deps: unknown[] = []): Loaded<T> {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [error, setError] = useState<string | null>(null);
  const readRef = useRef(read);
  readRef.current = read;
  const reload = useCallback(async () => {
    try {
      setValue(await readRef.current());
      setError(null);
    } catch (e) {
      setError(errorText(e));
    }
  }, []);
  useEffect(() => {
    void reload();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return { value, error, reload };
}

// Runs an action and keeps the sentence of its failure for the screen.
export function useAction(): [string | null, (action: () => Promise<unknown>) => Promise<boolean>, () => void] {
  const [error, setError] = useState<string | null>(null);
  const run = useCallback(async (action: () => Promise<unknown>) => {
    try {
      await action();
      setError(null);
      return true;
    } catch (e) {
      setError(errorText(e));
      return false;
    }
  }, []);
  return [error, run, () => setError(null)];
}

// Where the keyboard focus goes back to when the control that had it goes away (a confirmation
// answered, an editor closed): call the returned function, and after the next render the element of
// the ref has the focus.
export function useFocusReturn<T extends HTMLElement>(): [RefObject<T | null>, () => void] {
  const ref = useRef<T>(null);
  const [asked, setAsked] = useState(0);
  useEffect(() => {
    if (asked > 0) ref.current?.focus();
  }, [asked]);
  return [ref, useCallback(() => setAsked((n) => n + 1), [])];
}
