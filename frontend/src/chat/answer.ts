// What the page keeps of one message: the stored form the core saves and gives back, the answer as its
// events build it, and the turn it becomes when a conversation is replayed to a model.
import type { StoredMessage } from '../core/commands';
import type { ChatEvent, ChatMessage, ContentPart, ToolCall } from './providers';

export const kMetaVersion = 1;

export interface Usage {
  promptTokens: number;
  completionTokens: number;
}

// The versioned JSON text in a StoredMessage's `meta`.
export interface MessageMeta {
  v: number;
  model?: string;
  connection?: string;
  stopped?: boolean;
  error?: string;
  usage?: Usage;
  reasoning?: { text: string; signature?: string };
  pictures?: string[];
  toolCalls?: ToolCall[];
  // When the message was written (milliseconds since 1970, the page's clock).
  at?: number;
}

export function readMeta(text: string): MessageMeta {
  try {
    const v = JSON.parse(text);
    if (typeof v === 'object' && v !== null && !Array.isArray(v)) return v as MessageMeta;
  } catch {
    // an older or foreign message: shown without its extras
  }
  return { v: kMetaVersion };
}

export function writeMeta(meta: Omit<MessageMeta, 'v'>): string {
  return JSON.stringify({ v: kMetaVersion, ...meta });
}

export interface Answer {
  text: string;
  reasoning: string;
  signature: string;
  toolCalls: ToolCall[];
  usage?: Usage;
  // The provider's own error inside the stream, or the core's sentence when the call was refused.
  error?: string;
  stopped: boolean;
  finished: boolean;
}

export const emptyAnswer = (): Answer => ({ text: '', reasoning: '', signature: '', toolCalls: [], stopped: false, finished: false });

export function applyEvents(answer: Answer, events: ChatEvent[]): Answer {
  const next = { ...answer, toolCalls: [...answer.toolCalls] };
  for (const e of events) {
    switch (e.type) {
      case 'text':
        next.text += e.text;
        break;
      case 'reasoning':
        next.reasoning += e.text;
        if (e.signature) next.signature += e.signature;
        break;
      case 'toolCall':
        next.toolCalls.push(e.call);
        break;
      case 'usage':
        next.usage = { promptTokens: e.promptTokens, completionTokens: e.completionTokens };
        break;
      case 'error':
        next.error = next.error ? `${next.error} ${e.message}` : e.message;
        break;
      case 'stop':
        next.finished = true;
        break;
    }
  }
  return next;
}

export function storedUser(seq: number, text: string, pictures: string[], files: { name: string; text: string }[], at = Date.now()): StoredMessage {
  // The model reads the attached files' text after the user's words; the screen shows the words only.
  const content = [text, ...files.map((f) => `File ${f.name}:\n\n${f.text}`)].filter((s) => s !== '').join('\n\n');
  return { seq, role: 'user', display: text, content, meta: writeMeta(pictures.length > 0 ? { pictures, at } : { at }) };
}

export function storedAnswer(seq: number, answer: Answer, model: string, connection: string, at = Date.now()): StoredMessage {
  const meta: Omit<MessageMeta, 'v'> = { model, connection, at };
  if (answer.stopped) meta.stopped = true;
  if (answer.error) meta.error = answer.error;
  if (answer.usage) meta.usage = answer.usage;
  if (answer.reasoning || answer.signature) {
    meta.reasoning = answer.signature ? { text: answer.reasoning, signature: answer.signature } : { text: answer.reasoning };
  }
  if (answer.toolCalls.length > 0) meta.toolCalls = answer.toolCalls;
  return { seq, role: 'assistant', display: answer.text, content: answer.text, meta: writeMeta(meta) };
}

// The conversation as the model gets it back: `content` of each message, pictures from its meta.
export function replay(messages: StoredMessage[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  for (const m of messages) {
    const meta = readMeta(m.meta);
    if (m.role === 'user') {
      const pictures = meta.pictures ?? [];
      const content: string | ContentPart[] =
        pictures.length === 0
          ? m.content
          : [{ type: 'text', text: m.content }, ...pictures.map((dataUrl): ContentPart => ({ type: 'image', dataUrl }))];
      out.push({ role: 'user', content });
    } else if (m.role === 'assistant') {
      // An answer that failed before it said anything is not part of the conversation.
      if (m.content === '' && !meta.toolCalls) continue;
      out.push({ role: 'assistant', content: m.content, reasoning: meta.reasoning });
    }
  }
  return out;
}

// A new conversation is named after the start of its first message.
export function titleFor(text: string): string {
  const line = text.trim().split('\n')[0].replace(/\s+/g, ' ');
  const chars = Array.from(line);
  return chars.length <= 60 ? line || 'New chat' : `${chars.slice(0, 59).join('')}…`;
}

// The words the memory search gets: letters and digits are all the search keeps anyway.
export function searchTerms(text: string): string[] {
  return text.split(/\s+/).filter((w) => /[\p{L}\p{N}]/u.test(w));
}

export const kMemorySearchLimit = 8;

export function memorySystemText(memories: string[]): string {
  return `What you remember about the user:\n${memories.map((m) => `- ${m}`).join('\n')}`;
}
