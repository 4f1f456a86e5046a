// A promise that other code settles, once: what a caller awaits until the moment it waits for has come
// (a request handed to the core, a message shown). Opening it again does nothing.
export interface Latch {
  readonly opened: Promise<void>;
  open(): void;
}

export function latch(): Latch {
  let resolve = () => {};
  const opened = new Promise<void>((r) => (resolve = r));
  return { opened, open: () => resolve() };
}
