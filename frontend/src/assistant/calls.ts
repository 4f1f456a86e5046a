// The assistant calls as another program or the paired phone sends them: the body read into one call
// with the members it uses. The body comes from outside this app, so every member is taken only in the
// shape it must have; a call that lacks what it needs is refused before anything runs.
import type { Chosen } from '../chat/answer';
import { isObject } from '../chat/providers';
import { kNotUnderstood } from '../localApi/answers';
import { ApiError } from '../localApi/names';

// Longer texts are cut: a message or a model name has no use for more.
export const kMaxText = 100_000;
// The chosen options of one question that are kept.
export const kMaxChosen = 10;

export interface PhoneFile {
  name: string;
  // The file's bytes in base64.
  data: string;
}

export type Decision = true | false | 'always';

export type Call =
  | { call: 'status'; chatId: string | null }
  | { call: 'chats' }
  | { call: 'select'; model: string; chatId: string | null }
  | { call: 'load'; modelId: string; chatId: string | null }
  | { call: 'eject'; modelId: string | null }
  | { call: 'open'; chatId: string }
  | { call: 'delete'; chatId: string }
  | {
      call: 'send';
      chatId: string;
      text: string;
      attachments: PhoneFile[];
      web: boolean;
      think: boolean;
      save: boolean;
      // Any value the caller gave: the model name is read (and refused) as the local API reads it.
      model: unknown;
    }
  | { call: 'decide'; chatId: string; answer: Decision }
  | { call: 'answer'; chatId: string; answers: Chosen[] | null };

export const notUnderstood = () => new ApiError(400, kNotUnderstood, 'BAD_REQUEST');

// A text member: a string that is not only white space, cut to its first 100,000 characters.
export function textOf(v: unknown): string | null {
  if (typeof v !== 'string' || v.trim() === '') return null;
  // Cut by characters, never inside a surrogate pair.
  const chars = Array.from(v.length > kMaxText * 2 ? v.slice(0, kMaxText * 2) : v);
  return chars.length > kMaxText ? chars.slice(0, kMaxText).join('') : v;
}

// A chat id names a conversation of the app: 8 to 64 letters, digits, "_" or "-".
export function chatIdOf(v: unknown): string | null {
  return typeof v === 'string' && /^[A-Za-z0-9_-]{8,64}$/.test(v) ? v : null;
}

function filesOf(v: unknown): PhoneFile[] {
  if (!Array.isArray(v)) return [];
  const out: PhoneFile[] = [];
  for (const f of v) {
    if (!isObject(f) || typeof f.name !== 'string' || f.name.trim() === '' || typeof f.data !== 'string' || f.data === '') continue;
    out.push({ name: f.name, data: f.data });
  }
  return out;
}

function answersOf(v: unknown): Chosen[] | null | undefined {
  if (v === undefined) return null;
  if (!Array.isArray(v)) return undefined;
  return v.map((a) => {
    const chosen = isObject(a) && Array.isArray(a.chosen) ? a.chosen.filter((c): c is string => typeof c === 'string') : [];
    return { chosen: chosen.slice(0, kMaxChosen) };
  });
}

// The call of a request body, or the refusal that the request was not understood.
export function readCall(raw: unknown): Call {
  const body = isObject(raw) ? raw : {};
  const chatId = chatIdOf(body.chatId);
  const need = <T>(v: T | null | undefined): T => {
    if (v === null || v === undefined) throw notUnderstood();
    return v;
  };
  switch (body.call) {
    case 'status':
      return { call: 'status', chatId };
    case 'chats':
      return { call: 'chats' };
    case 'select':
      return { call: 'select', model: need(textOf(body.model)), chatId };
    case 'load':
      return { call: 'load', modelId: need(textOf(body.modelId)), chatId };
    case 'eject':
      return { call: 'eject', modelId: textOf(body.modelId) };
    case 'open':
      return { call: 'open', chatId: need(chatId) };
    case 'delete':
      return { call: 'delete', chatId: need(chatId) };
    case 'send':
      return {
        call: 'send',
        chatId: need(chatId),
        text: need(textOf(body.text)),
        attachments: filesOf(body.attachments),
        web: body.web === true,
        think: body.think === true,
        save: body.save !== false,
        model: body.model,
      };
    case 'decide': {
      const a = body.answer;
      if (a !== true && a !== false && a !== 'always') throw notUnderstood();
      return { call: 'decide', chatId: need(chatId), answer: a };
    }
    case 'answer': {
      const answers = answersOf(body.answers);
      if (answers === undefined) throw notUnderstood();
      return { call: 'answer', chatId: need(chatId), answers };
    }
    default:
      throw notUnderstood();
  }
}
