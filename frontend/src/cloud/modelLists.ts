// What the connections screen tells the model picker: the model list a save came back with (the save
// listed the models to prove the key, so the picker need not ask the provider again), and that the
// connections changed, so an open picker reads them again.
import type { CloudModel } from '../core/commands';

const saved = new Map<string, CloudModel[]>();
const listeners = new Set<() => void>();
let generation = 0;

function changed() {
  generation += 1;
  for (const l of listeners) l();
}

export const modelLists = {
  saved: (connectionId: string): CloudModel[] | undefined => saved.get(connectionId),
  put(connectionId: string, models: CloudModel[]) {
    saved.set(connectionId, models);
    changed();
  },
  forget(connectionId: string) {
    saved.delete(connectionId);
    changed();
  },
  generation: () => generation,
  subscribe(listener: () => void): () => void {
    listeners.add(listener);
    return () => listeners.delete(listener);
  },
  // Tests start each case from nothing.
  reset() {
    saved.clear();
    generation = 0;
  },
};
