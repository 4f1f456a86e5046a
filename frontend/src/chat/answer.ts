// What the page keeps of one message: the stored form the core saves and gives back, the answer as its
// events build it, and the turn it becomes when a conversation is replayed to a model.
import type { StoredMessage } from '../core/commands';
import type { SentAttachment } from './files';
import type { AskOption } from './tools';
import type { ChatEvent, ChatMessage, ContentPart, ToolCall } from './providers';

// Version 2 adds what a turn with tools keeps: its steps and sources, what it showed, and the rounds of
// tool calls with their results, which go back to the model when the conversation is replayed.
export const kMetaVersion = 2;

export interface Usage {
  promptTokens: number;
  completionTokens: number;
}

export interface Source {
  title: string;
  url: string;
}

// What an answer showed the user: ids of the pictures and videos it made, and the documents it stored
// (each as "{id}/{name}", see files.ts).
export interface Shown {
  pictures: string[];
  videos: string[];
  files: string[];
}

// One round of tool calls inside an answer: what the model wrote before it called them, the calls, and
// the text each call answered with (by the call's id).
export interface ToolRound {
  text: string;
  reasoning?: { text: string; signature?: string };
  calls: ToolCall[];
  results: { id: string; text: string }[];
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
  // user messages: the attached pictures as data URLs.
  pictures?: string[];
  // user messages: what each attached file was, as its chip showed it.
  attachments?: SentAttachment[];
  toolCalls?: ToolCall[];
  // When the message was written (milliseconds since 1970, the page's clock).
  at?: number;
  steps?: string[];
  sources?: Source[];
  shown?: Shown;
  rounds?: ToolRound[];
  // answers: the datasets its tools read from.
  dataSources?: number[];
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const isStr = (v: unknown): v is string => typeof v === 'string';
const strings = (v: unknown): string[] | undefined => (Array.isArray(v) && v.every(isStr) ? v : undefined);
const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

function reasoningOf(v: unknown): MessageMeta['reasoning'] {
  if (!isObj(v) || !isStr(v.text)) return undefined;
  return isStr(v.signature) ? { text: v.text, signature: v.signature } : { text: v.text };
}

function callsOf(v: unknown): ToolCall[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const calls = v.filter((c): c is ToolCall => isObj(c) && isStr(c.id) && isStr(c.name) && isStr(c.arguments));
  return calls.map((c) => ({ id: c.id, name: c.name, arguments: c.arguments }));
}

function roundsOf(v: unknown): ToolRound[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: ToolRound[] = [];
  for (const r of v) {
    if (!isObj(r)) continue;
    const calls = callsOf(r.calls) ?? [];
    const results = Array.isArray(r.results) ? r.results.filter((x): x is { id: string; text: string } => isObj(x) && isStr(x.id) && isStr(x.text)) : [];
    // A round is replayed only whole: every call with its result, so no call goes back unanswered.
    if (calls.length === 0 || !calls.every((c) => results.some((x) => x.id === c.id))) continue;
    const round: ToolRound = { text: isStr(r.text) ? r.text : '', calls, results: results.map((x) => ({ id: x.id, text: x.text })) };
    const reasoning = reasoningOf(r.reasoning);
    if (reasoning) round.reasoning = reasoning;
    out.push(round);
  }
  return out;
}

// A message's meta as stored by this or an earlier version. The text comes back from a file, so each
// member is taken only when it has its type; the rest is left out rather than trusted.
export function readMeta(text: string): MessageMeta {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    // an older or foreign message: shown without its extras
  }
  if (!isObj(v)) return { v: kMetaVersion };
  const meta: MessageMeta = { v: finite(v.v) ? v.v : 1 };
  if (isStr(v.model)) meta.model = v.model;
  if (isStr(v.connection)) meta.connection = v.connection;
  if (v.stopped === true) meta.stopped = true;
  if (isStr(v.error)) meta.error = v.error;
  if (isObj(v.usage) && finite(v.usage.promptTokens) && finite(v.usage.completionTokens))
    meta.usage = { promptTokens: v.usage.promptTokens, completionTokens: v.usage.completionTokens };
  const reasoning = reasoningOf(v.reasoning);
  if (reasoning) meta.reasoning = reasoning;
  const pictures = strings(v.pictures);
  if (pictures) meta.pictures = pictures;
  if (Array.isArray(v.attachments)) {
    const attachments = v.attachments
      .filter((a): a is Record<string, unknown> => isObj(a) && isStr(a.name) && (a.kind === 'image' || a.kind === 'text'))
      .map((a): SentAttachment => ({ name: a.name as string, kind: a.kind as 'image' | 'text', size: finite(a.size) ? a.size : 0, fileId: isStr(a.fileId) ? a.fileId : null }));
    if (attachments.length > 0) meta.attachments = attachments;
  }
  const toolCalls = callsOf(v.toolCalls);
  if (toolCalls) meta.toolCalls = toolCalls;
  if (finite(v.at)) meta.at = v.at;
  const steps = strings(v.steps);
  if (steps) meta.steps = steps;
  if (Array.isArray(v.sources)) meta.sources = v.sources.filter((x): x is Source => isObj(x) && isStr(x.title) && isStr(x.url)).map((x) => ({ title: x.title, url: x.url }));
  if (isObj(v.shown)) meta.shown = { pictures: strings(v.shown.pictures) ?? [], videos: strings(v.shown.videos) ?? [], files: strings(v.shown.files) ?? [] };
  const rounds = roundsOf(v.rounds);
  if (rounds) meta.rounds = rounds;
  if (Array.isArray(v.dataSources)) meta.dataSources = v.dataSources.filter((x): x is number => Number.isSafeInteger(x));
  return meta;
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

export function storedUser(
  seq: number,
  text: string,
  pictures: string[],
  files: { name: string; text: string }[],
  at = Date.now(),
  attachments: SentAttachment[] = [],
): StoredMessage {
  // The model reads the attached files' text after the user's words; the screen shows the words and a
  // chip for each file.
  const content = [text, ...files.map((f) => `File ${f.name}:\n\n${f.text}`)].filter((s) => s !== '').join('\n\n');
  const meta: Omit<MessageMeta, 'v'> = { ...(pictures.length > 0 ? { pictures } : {}), ...(attachments.length > 0 ? { attachments } : {}), at };
  return { seq, role: 'user', display: text, content, meta: writeMeta(meta) };
}

// What a turn adds to its answer beside the model's own words.
export interface TurnExtras {
  steps: string[];
  sources: Source[];
  shown: Shown;
  rounds: ToolRound[];
  dataSources?: number[];
}

// `answer` is the last request's answer; the words of the earlier rounds are in `extras.rounds` and the
// screen shows them all, one after the other.
export function storedAnswer(seq: number, answer: Answer, model: string, connection: string, at = Date.now(), extras?: TurnExtras): StoredMessage {
  const meta: Omit<MessageMeta, 'v'> = { model, connection, at };
  if (answer.stopped) meta.stopped = true;
  if (answer.error) meta.error = answer.error;
  if (answer.usage) meta.usage = answer.usage;
  if (answer.reasoning || answer.signature) {
    meta.reasoning = answer.signature ? { text: answer.reasoning, signature: answer.signature } : { text: answer.reasoning };
  }
  if (extras) {
    if (extras.steps.length > 0) meta.steps = extras.steps;
    if (extras.sources.length > 0) meta.sources = extras.sources;
    const { pictures, videos, files } = extras.shown;
    if (pictures.length + videos.length + files.length > 0) meta.shown = extras.shown;
    if (extras.rounds.length > 0) meta.rounds = extras.rounds;
    if (extras.dataSources && extras.dataSources.length > 0) meta.dataSources = extras.dataSources;
  }
  const display = joinTexts([...(extras?.rounds.map((r) => r.text) ?? []), answer.text]);
  return { seq, role: 'assistant', display, content: answer.text, meta: writeMeta(meta) };
}

export const joinTexts = (texts: string[]) => texts.filter((t) => t.trim() !== '').join('\n\n');

export type EntryStatus = 'writing' | 'asking' | 'running' | 'done' | 'stopped' | 'failed';

export interface Question {
  question: string;
  options: string[];
  // More than one option may be chosen.
  multiple: boolean;
}

export interface Chosen {
  chosen: string[];
}

// One assistant answer as the chat holds it, while it is written and once it is stored: what the
// screen shows and what the app's assistant calls hand out.
export interface Entry {
  status: EntryStatus;
  text: string;
  thinking: string;
  // What the running tool says it is doing now.
  note: string | null;
  // A picture of the work under way (a preview of a picture or video being made), as a data address.
  notePreview: string | null;
  steps: string[];
  sources: Source[];
  error: string | null;
  // The permission question waiting for the user, the label of its allow button, and the label of its
  // "Always allow" choice when one is offered.
  ask: string | null;
  askAlways: string | null;
  askAllowLabel: string | null;
  // The choices offered with the permission question.
  askOptions: AskOption[] | null;
  askRefuseLabel: string | null;
  questions: Question[] | null;
  questionsIntro: string | null;
  pictures: string[];
  videos: string[];
  files: string[];
  model: string;
  stats: Usage | null;
}

export const emptyEntry = (model: string): Entry => ({
  status: 'writing',
  text: '',
  thinking: '',
  note: null,
  notePreview: null,
  steps: [],
  sources: [],
  error: null,
  ask: null,
  askAlways: null,
  askAllowLabel: null,
  askOptions: null,
  askRefuseLabel: null,
  questions: null,
  questionsIntro: null,
  pictures: [],
  videos: [],
  files: [],
  model,
  stats: null,
});

// A stored answer as an entry (of either version of its meta).
export function entryOf(m: StoredMessage): Entry {
  const meta = readMeta(m.meta);
  const thinking = joinTexts([...(meta.rounds?.map((r) => r.reasoning?.text ?? '') ?? []), meta.reasoning?.text ?? '']);
  return {
    ...emptyEntry(meta.model ?? ''),
    status: meta.stopped ? 'stopped' : meta.error ? 'failed' : 'done',
    text: m.display,
    thinking,
    steps: meta.steps ?? [],
    sources: meta.sources ?? [],
    error: meta.error ?? null,
    pictures: meta.shown?.pictures ?? [],
    videos: meta.shown?.videos ?? [],
    files: meta.shown?.files ?? [],
    stats: meta.usage ?? null,
  };
}

// The conversation as the model gets it back: `content` of each message, pictures from its meta, and
// each answer's rounds of tool calls followed by their results.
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
      for (const r of meta.rounds ?? []) {
        const call: ChatMessage = { role: 'assistant', content: r.text, toolCalls: r.calls };
        if (r.reasoning) call.reasoning = r.reasoning;
        out.push(call);
        for (const c of r.calls) out.push({ role: 'tool', content: r.results.find((x) => x.id === c.id)?.text ?? '', toolCallId: c.id });
      }
      // An answer that failed before it said anything is not part of the conversation.
      if (m.content === '') continue;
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
