// One instance of a store for the whole app, made on first use; tests drop it between cases.
export function appShared<T extends { dispose(): Promise<void> }>(make: () => T) {
  let value: T | null = null;
  return {
    get: (): T => (value ??= make()),
    reset: async (): Promise<void> => {
      const old = value;
      value = null;
      await old?.dispose();
    },
  };
}
