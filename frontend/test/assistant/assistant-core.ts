// A fake core for assistant calls: the local API's fake (signed in, every line and end recorded, models
// on this computer, one cloud connection), saved conversations, the phone bridge's commands, and a
// scripted chat engine whose answers the test writes piece by piece.
import { events, sse, type Reply } from '../chat/helpers';
import type { Handler } from '../fake-core';
import { apiCore, type Item } from '../localApi/api-core';

export interface Conversation {
  id: string;
  title: string;
  updatedAt: number;
  messages: any[];
}

// One answer the engine is writing: the test sends its pieces and ends it.
export interface Writing {
  body: any;
  piece(text: string): void;
  reply(r: Reply): void;
  end(): void;
  cancelled: boolean;
}

export function assistantCore(extra: Record<string, Handler> = {}) {
  const conversations = new Map<string, Conversation>();
  const writing: Writing[] = [];
  const phone = new Map<string, string[]>();
  const ended: string[] = [];
  let clock = 1_000;
  const api = apiCore({
    conversations_list: () => [...conversations.values()].map(({ id, title, updatedAt }) => ({ id, title, updatedAt })),
    conversation_messages: ({ id }) => conversations.get(id)?.messages ?? [],
    conversation_save_message: ({ id, title, message }) => {
      const c = conversations.get(id) ?? { id, title, updatedAt: 0, messages: [] };
      c.messages = [...c.messages.filter((m) => m.seq !== message.seq), message];
      c.updatedAt = ++clock;
      conversations.set(id, c);
      return null;
    },
    conversation_delete: ({ id }) => {
      conversations.delete(id);
      return null;
    },
    chat_files_delete: () => null,
    memory_enabled: () => false,
    memory_with_cloud: () => false,
    cloud_chat: (a, c) =>
      new Promise((resolve) => {
        const w: Writing = {
          body: a.body,
          cancelled: false,
          piece: (text) => c.send(a.onChunk, sse({ choices: [{ delta: { content: text } }] })),
          reply: (r) => {
            for (const p of events(r)) c.send(a.onChunk, p);
            resolve(null);
          },
          end: () => {
            c.send(a.onChunk, 'data: [DONE]\n\n');
            resolve(null);
          },
        };
        writing.push(w);
      }),
    cloud_chat_cancel: () => {
      const w = writing.at(-1);
      if (w) {
        w.cancelled = true;
        w.end();
      }
      return null;
    },
    bridge_enable: () => null,
    bridge_send: ({ id, line }) => {
      phone.set(id, [...(phone.get(id) ?? []), line]);
      return null;
    },
    bridge_end: ({ id }) => {
      ended.push(id);
      return null;
    },
    ...extra,
  });
  return { ...api, conversations, writing, phone, ended };
}

// The answer's JSON lines after its head (a send may carry several lines at once).
export function ndjson(items: Item[]): any[] {
  const text = items
    .filter((i): i is { data: string } => typeof i === 'object' && 'data' in i)
    .map((i) => i.data)
    .join('');
  if (text !== '' && !text.endsWith('\n')) throw new Error(`an unfinished line: ${text}`);
  return text
    .split('\n')
    .filter((l) => l !== '')
    .map((l) => JSON.parse(l));
}

export const head = { first: { head: { status: 200, type: 'application/x-ndjson' } } };
