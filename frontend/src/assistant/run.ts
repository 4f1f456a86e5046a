// Runs one assistant call on the app's own chats, the same way for every transport: the local API and
// the paired phone hand in the body and an outlet for the answer's lines, and take what is left (a call
// that sent nothing, or a failure before any line) in their own form. Chats are driven through the
// chat-session store, as the user drives them on screen: one state of each chat, and tools still ask.
import { entryOf, readMeta, type Entry } from '../chat/answer';
import { modelChoices, refOf, type ModelRef, type PickerOption } from '../chat/choices';
import { deleteConversation, parseDocumentRef, refusal, sentAttachment } from '../chat/files';
import { takesImages } from '../chat/providers';
import { chatSessions } from '../chat/store';
import type { Decision as TurnDecision } from '../chat/turn';
import { base64Of } from '../core/base64';
import { conversations, files, media, type StoredMessage } from '../core/commands';
import { chatBindings } from '../data/bindings';
import { abortable, makeReady } from '../localApi/answers';
import type { SettingsReader } from '../localApi/handler';
import { apiErrorOf, cancelled, noModel, readModelName } from '../localApi/names';
import { kOneAtATime, modelManager, ManagerRefusal, type LocalModel } from '../models/manager';
import { readCall, type Call, type PhoneFile } from './calls';
import { cloudOptions, chatReady, engineModel, localOption, localRef, modelText, readChoices, statusOf, type ChatFacts } from './status';

export const kNotAvailable = "That model isn't available on this computer.";
export const kNotInstalled = 'That model is not on this computer.';
export const cannotRun = (name: string) => `${name} can't run on this computer.`;
export const kNotRunning = "That model isn't running on this computer.";
export const kChatGone = 'That chat is no longer in the app.';
export const kStillAnswering = 'This chat is still answering.';
export const kLoadFirst = 'Load a model first.';
export const kAttachLimit = 'Attach up to 10 files, 10 MB in all.';
export const kEngineProgress = 'Getting the engine ready (first time only)…';
export const loadingProgress = (name: string, percent: number | null) => (percent === null ? `Loading ${name}…` : `Loading ${name}… ${percent}%`);
// Ours: "decide" and "answer" for a chat that asks nothing would otherwise pass for done.
export const kNothingAsked = "That chat isn't waiting for an answer.";

export const kMaxFiles = 10;
export const kMaxFileBytes = 10_485_760;
// Videos and files larger than this are left out of the answer: a line that size is already slow.
export const kMaxSentBytes = 41_943_040;
// An answer being written is sent at most this often.
export const kEntryInterval = 250;

// Where a call's answer goes. `line` takes one JSON object as compact text; `begin` starts the answer
// before its first line (the local API sends its head, so the caller sees it while a model loads).
export interface CallOut {
  signal: AbortSignal;
  begin(): void;
  line(text: string): void;
}

export interface CallResult {
  // Whether anything went out; a call that sent nothing answers {"ok": true} in the transport's form.
  sent: boolean;
}

// The answer's lines: one JSON object each, never the same text twice in a row.
class Lines {
  private last: string | null = null;
  begun = false;
  sent = false;

  constructor(private out: CallOut) {}

  begin(): void {
    if (this.begun) return;
    this.begun = true;
    this.out.begin();
  }

  send(value: Record<string, unknown>): void {
    const text = JSON.stringify(value);
    if (text === this.last) return;
    this.last = text;
    this.begin();
    this.sent = true;
    this.out.line(text);
  }
}

// The error line of an answer that has begun: the two coded sentences keep their code.
export function errorLine(e: unknown): Record<string, unknown> {
  const error = apiErrorOf(e);
  return error.code ? { error: error.message, code: error.code } : { error: error.message };
}

const fail = (sentence: string) => new ManagerRefusal(sentence);

const sizeOf = (bytes: ArrayBuffer | Uint8Array) => bytes.byteLength;

// The pictures, videos and files that answers made, each sent once per call.
class MadeFiles {
  private done = new Set<string>();

  constructor(private lines: Lines) {}

  async send(entry: Entry): Promise<void> {
    for (const id of entry.pictures) {
      await this.once(`picture:${id}`, async () => {
        const bytes = await media.picture(id);
        return { picture: { id, url: `data:image/png;base64,${base64Of(bytes)}` } };
      });
    }
    for (const id of entry.videos) {
      await this.once(`video:${id}`, async () => {
        const bytes = await media.video(id);
        return sizeOf(bytes) > kMaxSentBytes ? null : { video: { id, url: `data:video/webm;base64,${base64Of(bytes)}` } };
      });
    }
    for (const ref of entry.files) {
      const doc = parseDocumentRef(ref);
      if (!doc) continue;
      await this.once(`file:${ref}`, async () => {
        const bytes = await files.document(doc.id, doc.name);
        return sizeOf(bytes) > kMaxSentBytes ? null : { file: { id: doc.id, name: doc.name, url: `data:application/octet-stream;base64,${base64Of(bytes)}` } };
      });
    }
  }

  private async once(key: string, read: () => Promise<Record<string, unknown> | null>): Promise<void> {
    if (this.done.has(key)) return;
    this.done.add(key);
    let line: Record<string, unknown> | null = null;
    try {
      line = await read();
    } catch {
      // One that can no longer be read is left out.
    }
    if (line) this.lines.send(line);
  }
}

interface Context {
  lines: Lines;
  signal: AbortSignal;
  settings: SettingsReader;
}

// The chat's session in the store, with its conversation read and its model looked up.
async function chatOf(id: string): Promise<ChatFacts> {
  const store = chatSessions();
  const key = store.open(id);
  await store.modelResolved(key);
  return { id, key };
}

async function saved(id: string): Promise<boolean> {
  return (await conversations.list()).some((c) => c.id === id);
}

async function sendStatus(ctx: Context, chat: ChatFacts | null): Promise<void> {
  ctx.lines.send(await statusOf(chat));
}

async function sendChats(ctx: Context): Promise<void> {
  const list = await conversations.list();
  ctx.lines.send({ chats: list.map((c) => ({ id: c.id, title: c.title, updatedAt: c.updatedAt })) });
}

async function select(ctx: Context, model: string, chatId: string | null): Promise<void> {
  const manager = modelManager();
  await manager.load();
  let option: PickerOption | undefined;
  if (model.startsWith('local:') || model === 'local') {
    // "local" alone is the model the chat engine has ready.
    const m = model === 'local' ? engineModel() : manager.model(model.slice('local:'.length));
    if (m && m.state.kind === 'ready') option = localOption(m);
  } else {
    option = cloudOptions(await readChoices()).find((o) => `${o.target.connectionId}:${o.target.model}` === model);
  }
  if (!option) throw fail(kNotAvailable);
  const store = chatSessions();
  store.chooseForApp(option);
  const chat = chatId ? await chatOf(chatId) : null;
  if (chat) store.choose(chat.key, option);
  await sendStatus(ctx, chat);
}

function progressOf(m: LocalModel | undefined): string | null {
  if (m?.state.kind === 'installing') return kEngineProgress;
  if (m?.state.kind === 'starting') {
    const { loadedBytes, totalBytes } = m.state;
    return loadingProgress(m.name, totalBytes > 0 ? Math.round((loadedBytes * 100) / totalBytes) : null);
  }
  return null;
}

async function load(ctx: Context, modelId: string, chatId: string | null): Promise<void> {
  const manager = modelManager();
  await manager.load();
  const m = manager.model(modelId);
  if (!m) throw fail(kNotInstalled);
  if (m.state.kind !== 'ready' && manager.isAnswering(m.id)) throw fail(kOneAtATime);
  const store = chatSessions();
  store.chooseForApp(localOption(m));
  let now = m;
  if (m.state.kind !== 'ready') {
    const report = () => {
      const text = progressOf(manager.model(modelId));
      if (text) ctx.lines.send({ progress: text });
    };
    const off = manager.subscribe(report);
    try {
      report();
      now = await abortable(manager.start(modelId), ctx.signal);
    } finally {
      off();
    }
  }
  if (now.state.kind === 'error') throw fail(now.state.text);
  if (now.state.kind !== 'ready') throw fail(cannotRun(now.name));
  const chat = chatId ? await chatOf(chatId) : null;
  if (chat) {
    // The list of models reads the new server again; the chat takes the list's own option.
    await readChoices();
    store.choose(chat.key, localOption(now));
  }
  await sendStatus(ctx, chat);
}

async function eject(ctx: Context, modelId: string | null): Promise<void> {
  const manager = modelManager();
  await manager.load();
  const m = modelId === null ? engineModel() : manager.model(modelId);
  if (modelId !== null && (!m || m.state.kind !== 'ready')) throw fail(kNotRunning);
  if (m) {
    if (manager.isAnswering(m.id)) throw fail(kOneAtATime);
    await manager.stop(m.id);
  }
  await sendStatus(ctx, null);
}

// Every picture, video and file the chat's answers made, then the conversation.
async function open(ctx: Context, chatId: string, made: MadeFiles): Promise<void> {
  if (!(await saved(chatId))) throw fail(kChatGone);
  const chat = await chatOf(chatId);
  await sendStatus(ctx, chat);
  const messages = chatSessions().view(chat.key).messages;
  for (const m of messages) if (m.role === 'assistant') await made.send(entryOf(m));
  ctx.lines.send({ messages: messages.map(messageOf).filter((m) => m !== null) });
}

function messageOf(m: StoredMessage): Record<string, unknown> | null {
  if (m.role === 'user') {
    const names = (readMeta(m.meta).attachments ?? []).map((a) => a.name);
    return names.length > 0 ? { role: 'user', text: m.display, attachments: names } : { role: 'user', text: m.display };
  }
  if (m.role === 'assistant') return { role: 'assistant', entry: entryOf(m) };
  return null;
}

async function remove(ctx: Context, chatId: string): Promise<void> {
  const store = chatSessions();
  const key = store.keyOf(chatId);
  if (key && store.view(key).phase === 'answering') throw fail(kStillAnswering);
  await deleteConversation(chatId);
  chatBindings().removed(chatId);
  store.forget(chatId);
  await sendChats(ctx);
}

function decide(chatId: string, answer: true | false | 'always'): void {
  const key = chatSessions().keyOf(chatId);
  const decision: TurnDecision = answer === 'always' ? 'always' : answer ? 'allow' : 'refuse';
  if (!key || !chatSessions().decide(key, decision)) throw fail(kNothingAsked);
}

function answerQuestions(chatId: string, answers: Extract<Call, { call: 'answer' }>['answers']): void {
  const key = chatSessions().keyOf(chatId);
  if (!key || !chatSessions().answerQuestions(key, answers)) throw fail(kNothingAsked);
}

// The model a "send" names, made ready when it is on this computer; the chat then answers with it.
async function sendModel(ctx: Context, model: unknown, chat: ChatFacts): Promise<void> {
  const name = readModelName(model);
  let option: PickerOption | undefined;
  if (name.kind === 'cloud') {
    option = cloudOptions(await readChoices()).find((o) => o.target.connectionId === name.connection && o.target.model === name.model);
    if (!option) throw noModel(name.name);
  } else {
    const manager = modelManager();
    await manager.load();
    const known = manager.model(name.id);
    const jit = ctx.settings().jit;
    // Loading takes a while: the caller sees the answer begin at once.
    if (jit && known && known.state.kind !== 'ready') ctx.lines.begin();
    const m = await makeReady(name.id, name.name, jit, ctx.signal);
    await readChoices();
    option = localOption(m);
  }
  chatSessions().choose(chat.key, option);
}

const sameRef = (a: ModelRef | null, b: ModelRef | null) => !!a && !!b && a.connection === b.connection && a.model === b.model;

// A chat without a usable model takes the app's choice, or the call fails.
function ensureModel(chat: ChatFacts): void {
  const store = chatSessions();
  const view = store.view(chat.key);
  if (chatReady(view.choice)) return;
  const former = view.choice;
  const own = former ? refOf(former.target) : view.wanted;
  const app = store.appChoice();
  if (!app || sameRef(app, own)) throw fail(kLoadFirst);
  const local = app.connection.startsWith('local:') ? modelManager().model(app.model) : undefined;
  const option = local && local.state.kind === 'ready' ? localOption(local) : modelChoices().find(app);
  if (option) store.choose(chat.key, option);
  if (!option || !chatReady(store.view(chat.key).choice)) {
    store.choose(chat.key, former);
    throw fail(kLoadFirst);
  }
}

// Three quarters of each text's length, rounded down: what its base64 decodes to, near enough.
const decodedSize = (f: PhoneFile) => Math.floor((f.data.length * 3) / 4);

// The files as chat attachments; the first that cannot go with the message (the core's error, or a
// picture for a model that can't see) fails the call with its name, as the composer refuses it.
async function attached(list: PhoneFile[], option: PickerOption | null) {
  if (list.length === 0) return null;
  if (list.length > kMaxFiles || list.reduce((n, f) => n + decodedSize(f), 0) > kMaxFileBytes) throw fail(kAttachLimit);
  const read = await files.fromPage(list.map((f) => ({ name: f.name, data: f.data })));
  const pictures = option ? takesImages(option.target) : false;
  for (const f of read) {
    const why = refusal(f, pictures);
    if (why) throw fail(`${f.name}: ${why}`);
  }
  return read;
}

async function send(ctx: Context, call: Extract<Call, { call: 'send' }>, made: MadeFiles): Promise<void> {
  const store = chatSessions();
  const chat = await chatOf(call.chatId);
  // A chat that is answering keeps the model it answers with.
  const busy = store.view(chat.key).phase === 'answering';
  if (!busy && typeof call.model === 'string') await sendModel(ctx, call.model, chat);
  await sendStatus(ctx, chat);
  if (busy) throw fail(kStillAnswering);
  ensureModel(chat);
  const read = await attached(call.attachments, store.view(chat.key).choice);
  // Entries go at most every 250 ms: the first change at once, later ones at the end of the interval.
  let lastSent = -Infinity;
  let timer: ReturnType<typeof setTimeout> | null = null;
  let sending: Promise<void> = Promise.resolve();
  const flush = () => {
    timer = null;
    lastSent = Date.now();
    const entry = store.liveEntry(chat.key);
    if (!entry) return;
    sending = sending.then(async () => {
      await made.send(entry);
      ctx.lines.send({ entry });
    });
  };
  const changed = () => {
    if (timer !== null) return;
    timer = setTimeout(flush, Math.max(0, lastSent + kEntryInterval - Date.now()));
  };
  const offWatch = store.watchAnswer(chat.key, changed);
  const stop = () => void store.stop(chat.key);
  ctx.signal.addEventListener('abort', stop, { once: true });
  try {
    if (ctx.signal.aborted) throw cancelled();
    const input = {
      text: call.text,
      pictures: (read ?? []).filter((f) => f.kind === 'image').map((f) => f.image as string),
      files: (read ?? []).filter((f) => f.kind === 'text').map((f) => ({ name: f.name, text: f.text as string })),
      attachments: (read ?? []).map(sentAttachment),
      think: call.think,
      web: call.web,
    };
    if (!(await store.send(chat.key, input, { save: call.save }))) throw fail(store.view(chat.key).notes[0] ?? kLoadFirst);
    // Cancelled while the message was being saved: the answer that just began stops.
    if (ctx.signal.aborted) stop();
    await store.answered(chat.key);
  } finally {
    offWatch();
    ctx.signal.removeEventListener('abort', stop);
    if (timer !== null) clearTimeout(timer);
    await sending;
  }
  const last = store.view(chat.key).messages.at(-1);
  if (last?.role === 'assistant') {
    const entry = entryOf(last);
    await made.send(entry);
    ctx.lines.send({ entry });
  }
  await sendStatus(ctx, chat);
}

async function dispatch(call: Call, ctx: Context): Promise<void> {
  const made = new MadeFiles(ctx.lines);
  switch (call.call) {
    case 'status':
      return sendStatus(ctx, call.chatId ? await chatOf(call.chatId) : null);
    case 'chats':
      return sendChats(ctx);
    case 'select':
      return select(ctx, call.model, call.chatId);
    case 'load':
      return load(ctx, call.modelId, call.chatId);
    case 'eject':
      return eject(ctx, call.modelId);
    case 'open':
      return open(ctx, call.chatId, made);
    case 'delete':
      return remove(ctx, call.chatId);
    case 'send':
      return send(ctx, call, made);
    case 'decide':
      return decide(call.chatId, call.answer);
    case 'answer':
      return answerQuestions(call.chatId, call.answers);
  }
}

// Runs the call of `body`. A failure before anything went out is thrown for the transport to answer
// as it does (the local API's first-line error); after that it is the answer's last line.
export async function runAssistantCall(body: unknown, out: CallOut, settings: SettingsReader): Promise<CallResult> {
  const lines = new Lines(out);
  try {
    await dispatch(readCall(body), { lines, signal: out.signal, settings });
  } catch (e) {
    if (!lines.begun) throw apiErrorOf(e);
    lines.send(errorLine(e));
  }
  return { sent: lines.sent };
}
