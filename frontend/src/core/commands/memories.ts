// What the assistant remembers about the user, and the two switches that govern it. Arguments to
// commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface Memory {
  id: number;
  text: string;
  origin: 'user' | 'model';
  conversationId: string | null;
  pinned: boolean;
  createdAt: number;
  updatedAt: number;
  lastUsedAt: number | null;
}

export const memories = {
  list: () => invoke<Memory[]>('memory_list'),
  add: (text: string, conversationId: string | null = null) =>
    invoke<Memory>('memory_add', { text, origin: 'user', conversationId }),
  update: (id: number, change: { text?: string; pinned?: boolean }) =>
    invoke<Memory>('memory_update', { id, text: change.text ?? null, pinned: change.pinned ?? null }),
  markUsed: (ids: number[]) => invoke<null>('memory_mark_used', { ids }),
  search: (terms: string[], limit: number) => invoke<number[]>('memory_search', { terms, limit }),
  remove: (id: number) => invoke<null>('memory_delete', { id }),
  clear: () => invoke<number>('memory_clear'),
  enabled: () => invoke<boolean>('memory_enabled'),
  setEnabled: (enabled: boolean) => invoke<null>('memory_enabled_set', { enabled }),
  withCloud: () => invoke<boolean>('memory_with_cloud'),
  setWithCloud: (on: boolean) => invoke<null>('memory_with_cloud_set', { on }),
};
