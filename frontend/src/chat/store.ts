// The chats of this window: for each conversation its messages, the model it answers with, whether an
// answer is being written (and that answer as it grows), and the turn's notes. Sending, stopping and
// regenerating are the store's; screens render a session's view and call these. A conversation keeps
// answering while another one is on screen, and every later feature that drives a chat (tools,
// assistant calls, projects) drives it here.
import { attachedPictures, lastMadePicture } from './pictures';
import {
  emptyAnswer,
  emptyEntry,
  kMemorySearchLimit,
  memorySystemText,
  readMeta,
  replay,
  searchTerms,
  storedAnswer,
  storedUser,
  titleFor,
  type Answer,
  type Chosen,
  type Entry,
} from './answer';
import { modelChoices, refOf, type ModelRef, type PickerOption } from './choices';
import type { ChatMessage, ChatTarget, DataUse } from './providers';
import type { SentAttachment } from './files';
import { chatTools } from './tools';
import { projectsStore } from '../projects/store';
import { TurnLoop, type Decision } from './turn';
import { conversations, memories, type StoredMessage } from '../core/commands';
import { recordId } from '../core/ids';
import { latch } from '../core/latch';
import { errorText } from '../core/ipc';
import { modelManager } from '../models/manager';
import { chatBindings } from '../data/bindings';

export type Phase = 'ready' | 'answering' | 'stopped';

export interface LiveAnswer {
  seq: number;
  // The answer of the request now running; `entry` is the whole turn's.
  answer: Answer;
  entry: Entry;
  model: string;
}

export interface ChatSessionView {
  key: string;
  // The conversation's id once its first message is saved.
  id: string | null;
  messages: StoredMessage[];
  loading: boolean;
  loadError: string | null;
  phase: Phase;
  live: LiveAnswer | null;
  choice: PickerOption | null;
  // The model this conversation answered with, while the list of models is not read yet.
  wanted: ModelRef | null;
  // Which model is no longer there, when the conversation's own model is gone.
  gone: string | null;
  notes: string[];
  // The answers written in this window since the conversation was opened.
  streamed: ReadonlySet<number>;
  // Set when the chat needs a model chosen; the picker opens its list.
  picking: boolean;
}

export interface SendInput {
  text: string;
  pictures: string[];
  files: { name: string; text: string }[];
  // What each attached file was, kept with the message so a reopened conversation shows it.
  attachments?: SentAttachment[];
  // The model thinks before it answers, where it can.
  think?: boolean;
  // Searching the web for the answer: taken, but the chat's web tools are offered in every turn anyway.
  web?: boolean;
}

export interface SendOptions {
  // False: a chat that has nothing saved yet stays temporary, and nothing of it is saved.
  save?: boolean;
}

export const kChooseFirst = 'Choose a model above first.';
export const goneText = (ref: ModelRef) =>
  `The model that answered here, ${ref.model}, isn't available any more. Choose another model above.`;

const kLastModelKey = 'velmoran.lastModel';
// A change of the answer being written that adds no words (a tool's step line, its status) is drawn at
// most this often, in ms: in a turn of quick tool rounds each frame otherwise shows one more step.
const kStepFrame = 33;

const modelName = (t: ChatTarget) => (t.kind === 'cloud' ? t.model : t.modelId);

type MemoryNote = { text: string; ids: number[] };
type Reveal = { change: Partial<ChatSessionView>; saved: boolean; shown: () => void };

async function memoryNote(target: ChatTarget, words: string): Promise<MemoryNote | null> {
  // Both settings are read at once: each is a call to the core, and the turn waits for them.
  const [enabled, withCloud] = await Promise.all([memories.enabled(), target.kind === 'cloud' ? memories.withCloud() : true]);
  if (!enabled || !withCloud) return null;
  const terms = searchTerms(words);
  if (terms.length === 0) return null;
  const ids = await memories.search(terms, kMemorySearchLimit);
  if (ids.length === 0) return null;
  const all = new Map((await memories.list()).map((m) => [m.id, m.text]));
  const found = ids.filter((id) => all.has(id));
  if (found.length === 0) return null;
  return { text: memorySystemText(found.map((id) => all.get(id) as string)), ids: found };
}

// The model an answer was written by, as its meta names it; older answers name none.
export function answeredBy(messages: StoredMessage[]): ModelRef | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role !== 'assistant') continue;
    const meta = readMeta(m.meta);
    if (typeof meta.model === 'string' && typeof meta.connection === 'string' && meta.model !== '' && meta.connection !== '')
      return { connection: meta.connection, model: meta.model };
  }
  return null;
}

// The datasets the conversation's answers read from.
function dataRead(messages: StoredMessage[]): number[] {
  const ids = new Set<number>();
  for (const m of messages) if (m.role === 'assistant') for (const id of readMeta(m.meta).dataSources ?? []) ids.add(id);
  return [...ids];
}

function readLastModel(): ModelRef | null {
  try {
    const v = JSON.parse(globalThis.localStorage?.getItem(kLastModelKey) ?? 'null');
    if (v && typeof v.connection === 'string' && typeof v.model === 'string') return { connection: v.connection, model: v.model };
  } catch {
    // nothing remembered, or a value of another version
  }
  return null;
}

function writeLastModel(ref: ModelRef): void {
  try {
    globalThis.localStorage?.setItem(kLastModelKey, JSON.stringify(ref));
  } catch {
    // a page without storage starts new chats on the first model
  }
}

interface Session {
  view: ChatSessionView;
  // The view as it was before the answer being written last grew (see outline()).
  outline: ChatSessionView;
  turn: TurnLoop | null;
  // Stop can come while the memories are still being looked up, before there is a call to cancel.
  stopAsked: boolean;
  answer: Answer;
  frame: number;
  // When the answer was last drawn, and the wait before a change that is not urgent is drawn.
  drawnAt: number;
  pace: ReturnType<typeof setTimeout> | 0;
  // The answer being written, until it is stored.
  running: Promise<void> | null;
  // Nothing of this chat is saved (it was started that way).
  temporary: boolean;
  // Told of every change of the answer being written, as the turn makes it (not once a frame).
  watchers: Set<(entry: Entry) => void>;
}

// The answer's next drawing, whether due at the next frame or after a step frame, is called off.
function stopDrawing(s: Session): void {
  cancelAnimationFrame(s.frame);
  clearTimeout(s.pace);
  s.frame = 0;
  s.pace = 0;
}

export class ChatSessions {
  private sessions = new Map<string, Session>();
  private byId = new Map<string, string>();
  private listeners = new Set<() => void>();
  private savedListeners = new Set<(id: string) => void>();
  private next = 0;
  private lastModel: ModelRef | null = readLastModel();
  private watchingChoices: (() => void) | null = null;

  view(key: string): ChatSessionView {
    const s = this.sessions.get(key);
    if (!s) throw new Error(`no chat ${key}`);
    return s.view;
  }

  // The session's view for what surrounds the answer being written: the same object while only that
  // answer grows, so the conversation, its picker and its composer are not drawn again every frame. Its
  // `live` says which answer is being written; what it holds so far is read from view().
  outline(key: string): ChatSessionView {
    const s = this.sessions.get(key);
    if (!s) throw new Error(`no chat ${key}`);
    return s.outline;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // Told when a message of a conversation is saved (the list of conversations changes).
  onSaved(listener: (id: string) => void): () => void {
    this.savedListeners.add(listener);
    return () => this.savedListeners.delete(listener);
  }

  // The session of that conversation (kept while the window lives, with an answer it may be writing),
  // or a new chat that starts on the last model used.
  open(id: string | null): string {
    if (id !== null) {
      const known = this.byId.get(id);
      if (known) return known;
    }
    let key = id ?? `new-${++this.next}`;
    // The id's key may still name the session a deleted conversation left, now a new chat.
    if (this.sessions.has(key)) key = `${key}-${++this.next}`;
    const view: ChatSessionView = {
      key,
      id,
      messages: [],
      loading: id !== null,
      loadError: null,
      phase: 'ready',
      live: null,
      choice: null,
      wanted: id === null ? this.lastModel : null,
      gone: null,
      notes: [],
      streamed: new Set(),
      picking: false,
    };
    this.sessions.set(key, { view, outline: view, stopAsked: false, answer: emptyAnswer(), frame: 0, drawnAt: 0, pace: 0, turn: null, running: null, temporary: false, watchers: new Set() });
    if (id !== null) this.byId.set(id, key);
    this.watchChoices();
    if (id !== null) void this.load(key, id);
    else if (view.wanted && !modelChoices().view().idle) this.resolve(key);
    return key;
  }

  // The user reached for a model: the list is read (once), and a chat without one gets one.
  reachForModel(key: string): void {
    void modelChoices()
      .activate()
      .then(() => this.resolve(key));
  }

  choose(key: string, option: PickerOption | null): void {
    const s = this.sessions.get(key);
    if (!s) return;
    if (option) this.remember(option);
    this.update(key, { choice: option, wanted: null, gone: null, picking: false, notes: s.view.notes.filter((n) => n !== kChooseFirst && n !== s.view.gone) });
  }

  // Saves the user's message and lets the model answer. Gives whether the message was taken (then the
  // composer empties); the answer goes on in the store.
  async send(key: string, input: SendInput, options: SendOptions = {}): Promise<boolean> {
    const s = this.sessions.get(key);
    if (!s) return false;
    if (options.save === false && s.view.messages.length === 0 && !s.view.loading) s.temporary = true;
    const { messages, choice, phase } = s.view;
    const text = input.text.trim();
    if ((!text && input.pictures.length === 0 && input.files.length === 0) || phase === 'answering') return false;
    if (!choice) {
      this.update(key, { picking: true, notes: [s.view.gone ?? kChooseFirst] });
      return false;
    }
    const conversation = s.view.id ?? recordId();
    // A chat started while a project is open belongs to it from its first message on.
    const projects = projectsStore();
    const projectId = s.view.id === null ? projects.view().openId : projects.projectOfChat(conversation);
    const seq = messages.length > 0 ? messages[messages.length - 1].seq + 1 : 0;
    const user = storedUser(seq, text, input.pictures, input.files, Date.now(), input.attachments ?? []);
    // Marked answering before the save, so a second Enter meanwhile sends nothing twice.
    this.update(key, { phase: 'answering' });
    // The memories the answer may use are read while the message is saved: they are reads, and the turn
    // waits for both. The answer takes up a failure to read them; a failed save drops them unused.
    const note = memoryNote(choice.target, user.display ?? '');
    note.catch(() => undefined);
    if (!s.temporary) {
      try {
        await conversations.saveMessage(conversation, titleFor(text), user, projectId);
      } catch (e) {
        this.update(key, { phase: 'ready', notes: [errorText(e)] });
        return false;
      }
    }
    if (s.view.id === null) this.byId.set(conversation, key);
    if (projectId) projects.startedIn(conversation, projectId);
    const history = [...s.view.messages, user];
    // The saved message is shown with the answer's start (see answer()); the send is taken once it is.
    const showing = latch();
    const reveal = { change: { id: conversation, messages: history, notes: [] }, saved: !s.temporary, shown: showing.open };
    s.running = this.answer(key, conversation, history, seq + 1, choice.target, input.think === true, note, reveal);
    void s.running.finally(showing.open);
    await showing.opened;
    return true;
  }

  // Settles once the chat has read its conversation.
  loaded(key: string): Promise<void> {
    return this.until(key, (v) => !v.loading);
  }

  // Settles once the answer being written (if any) is stored.
  async answered(key: string): Promise<void> {
    await this.sessions.get(key)?.running;
  }

  // The answer being written as the turn holds it now, or null when none is.
  liveEntry(key: string): Entry | null {
    const s = this.sessions.get(key);
    if (!s || s.view.phase !== 'answering') return null;
    return s.turn?.entry ?? s.view.live?.entry ?? null;
  }

  // Follows every change of the chat's answers while they are written.
  watchAnswer(key: string, watcher: (entry: Entry) => void): () => void {
    const s = this.sessions.get(key);
    if (!s) return () => {};
    s.watchers.add(watcher);
    return () => s.watchers.delete(watcher);
  }

  // Settles once the chat's model is matched against the list of models, which is read when needed.
  async modelResolved(key: string): Promise<void> {
    await this.loaded(key);
    await modelChoices().activate();
    await modelChoices().settled();
    this.resolve(key);
  }

  // The model the app would start a new chat with: the one chosen last.
  appChoice(): ModelRef | null {
    return this.lastModel;
  }

  // The app's model choice becomes this model (new chats start on it).
  chooseForApp(option: PickerOption): void {
    this.remember(option);
  }

  // The session of a saved conversation that is open in this window, if there is one.
  keyOf(id: string): string | null {
    return this.byId.get(id) ?? null;
  }

  // A conversation was deleted: a screen that shows it shows a new chat instead, a later open of the
  // id starts afresh, and the list is read again.
  forget(id: string): void {
    const key = this.byId.get(id);
    this.byId.delete(id);
    const s = key ? this.sessions.get(key) : undefined;
    if (key && s && s.view.phase !== 'answering') {
      stopDrawing(s);
      s.temporary = false;
      this.update(key, { id: null, messages: [], loading: false, loadError: null, phase: 'ready', live: null, notes: [], streamed: new Set(), gone: null });
    }
    this.saved(id);
  }

  private until(key: string, ready: (v: ChatSessionView) => boolean): Promise<void> {
    const done = () => {
      const s = this.sessions.get(key);
      return !s || ready(s.view);
    };
    if (done()) return Promise.resolve();
    return new Promise((resolve) => {
      const off = this.subscribe(() => {
        if (!done()) return;
        off();
        resolve();
      });
    });
  }

  async stop(key: string): Promise<void> {
    const s = this.sessions.get(key);
    if (!s || s.view.phase !== 'answering' || !s.view.live) return;
    s.answer = { ...s.answer, stopped: true };
    const turn = s.turn;
    if (!turn) {
      s.stopAsked = true;
      return;
    }
    try {
      await turn.stop();
    } catch (e) {
      this.update(key, { notes: [errorText(e)] });
    }
  }

  // The user's answer to the tool permission question the answer is waiting on; false when none waits.
  decide(key: string, decision: Decision, chosen?: Record<string, string>): boolean {
    return this.sessions.get(key)?.turn?.decide(decision, chosen) ?? false;
  }

  // The user's answers to the questions the answer is waiting on (null: none answered).
  answerQuestions(key: string, answers: Chosen[] | null): boolean {
    return this.sessions.get(key)?.turn?.answerQuestions(answers) ?? false;
  }

  // Writes the last answer again, with the conversation's model; a model that is gone is named, and
  // the picker is offered instead of another model being taken quietly.
  regenerate(key: string): void {
    const s = this.sessions.get(key);
    if (!s) return;
    const { messages, id, choice, phase } = s.view;
    const last = messages[messages.length - 1];
    if (!last || last.role !== 'assistant' || !id || phase === 'answering') return;
    if (!choice) {
      this.update(key, { picking: true, notes: [s.view.gone ?? kChooseFirst] });
      this.reachForModel(key);
      return;
    }
    const history = messages.slice(0, -1);
    // Answering from here on, though the answer shows only once it is asked for: a send meanwhile is
    // refused.
    this.update(key, { messages: history, notes: [], phase: 'answering' });
    void this.answer(key, id, history, last.seq, choice.target);
  }

  // Every answer being written ends as stopped (the page is going away): what arrived is saved.
  async stopAll(): Promise<void> {
    await Promise.all([...this.sessions.keys()].map((k) => this.stop(k)));
  }

  dispose(): void {
    this.watchingChoices?.();
    this.watchingChoices = null;
    for (const s of this.sessions.values()) stopDrawing(s);
  }

  private async load(key: string, id: string): Promise<void> {
    try {
      let messages = await conversations.messages(id);
      const wanted = answeredBy(messages) ?? this.lastModel;
      const last = messages[messages.length - 1];
      if (last?.role === 'user') {
        // Its answer was being written when the page went away (its web process died, or the app was
        // ended): the answer ends as stopped, so the turn reads as it went and Regenerate can write it.
        const stopped = storedAnswer(last.seq + 1, { ...emptyAnswer(), stopped: true, finished: true }, wanted?.model ?? '', wanted?.connection ?? '');
        messages = [...messages, stopped];
        void conversations.saveMessage(id, '', stopped).then(
          () => this.saved(id),
          (e) => this.update(key, { notes: [errorText(e)] }),
        );
      }
      this.update(key, { messages, loading: false, wanted });
      // The conversation's own model is looked up at once, so that it answers the next message.
      if (wanted) this.reachForModel(key);
    } catch (e) {
      this.update(key, { loading: false, loadError: errorText(e) });
    }
  }

  private watchChoices(): void {
    if (this.watchingChoices) return;
    this.watchingChoices = modelChoices().subscribe(() => {
      for (const key of this.sessions.keys()) this.resolve(key);
    });
  }

  // Matches the session's model against the list once the list is read: the model it wants by its ids,
  // a choice that is still offered, or else (a chat that never had one) the first model.
  private resolve(key: string): void {
    const s = this.sessions.get(key);
    const choices = modelChoices().view();
    if (!s || choices.idle || choices.loading) return;
    const { wanted, choice } = s.view;
    if (wanted) {
      const found = modelChoices().find(wanted);
      // A new chat whose last model is gone simply starts on another one.
      if (found) this.update(key, { choice: found, wanted: null, gone: null });
      else if (s.view.id !== null && answeredBy(s.view.messages)) this.update(key, { choice: null, wanted: null, gone: goneText(wanted) });
      else this.update(key, { choice: choices.options[0] ?? null, wanted: null });
      return;
    }
    if (choice) {
      const kept = modelChoices().find(refOf(choice.target));
      if (kept !== choice) this.update(key, kept ? { choice: kept } : { choice: null, gone: goneText(refOf(choice.target)) });
      return;
    }
    if (!s.view.gone && choices.options.length > 0) this.update(key, { choice: choices.options[0] });
  }

  private remember(option: PickerOption): void {
    this.lastModel = refOf(option.target);
    writeLastModel(this.lastModel);
  }

  // `note`: the memories for the last user message, when the caller has begun reading them. `reveal`:
  // what the caller changes in the view with the answer's start (the message it saved), and whom it
  // tells once that is shown.
  private async answer(
    key: string,
    conversation: string,
    history: StoredMessage[],
    seq: number,
    chosen: ChatTarget,
    thinking = false,
    note: Promise<MemoryNote | null> | null = null,
    reveal: Reveal = { change: {}, saved: false, shown: () => {} },
  ): Promise<void> {
    const s = this.sessions.get(key);
    if (!s) return reveal.shown();
    const model = modelName(chosen);
    s.answer = emptyAnswer();
    s.stopAsked = false;
    const streamed = new Set(s.view.streamed);
    streamed.add(seq);
    // The answer's start is shown once its first request is out, so that the page draws it while the
    // model works rather than before it is asked; at the latest before the next frame is painted, so
    // the screen shows it as soon as it would otherwise.
    let frame = 0;
    const show = () => {
      if (frame === -1) return;
      cancelAnimationFrame(frame);
      frame = -1;
      this.update(key, { ...reveal.change, phase: 'answering', live: { seq, answer: s.answer, entry: s.turn?.entry ?? emptyEntry(model), model }, streamed });
      if (reveal.saved) this.saved(conversation);
      reveal.shown();
    };
    frame = requestAnimationFrame(show);
    const turns: ChatMessage[] = replay(history);
    let used: number[] = [];
    const lastUser = [...history].reverse().find((m) => m.role === 'user');
    // The memories and the chat's data choice are read side by side; both are known before any tool
    // is made or request sent.
    const [memory] = await Promise.all([
      (note ?? memoryNote(chosen, lastUser?.display ?? '')).catch((e) => {
        show();
        this.update(key, { notes: [errorText(e)] });
        return null;
      }),
      chatBindings().saved(key, conversation),
    ]);
    if (memory) {
      turns.unshift({ role: 'system', content: memory.text });
      used = memory.ids;
    }
    // Stopped before it was asked: the answer is saved empty and marked stopped, and nothing is sent.
    let extras: ReturnType<TurnLoop['extras']> | undefined;
    if (!s.stopAsked) {
      // While a local model answers here, nothing else may stop it or take its memory.
      const localModel = chosen.kind === 'local' ? chosen.modelId : null;
      if (localModel) modelManager().beginAnswer(localModel);
      this.remember({ key: '', label: '', group: '', detail: '', target: chosen });
      const data: DataUse = { chatId: conversation, history: dataRead(history), turn: new Set() };
      const projectId = projectsStore().projectOfChat(conversation) ?? undefined;
      if (projectId) {
        await projectsStore().load();
        await projectsStore().readGuide(projectId);
      }
      const tools = chatTools().forTurn({
        question: lastUser?.display ?? '',
        chatId: conversation,
        target: chosen,
        data,
        projectId,
        pictures: attachedPictures(history),
        lastPicture: lastMadePicture(history),
      });
      const turn: TurnLoop = new TurnLoop({
        target: chosen,
        model,
        messages: turns,
        tools,
        data,
        thinking,
        onChange: () => {
          s.answer = turn.answer;
          this.show(key, seq, model);
          for (const w of [...s.watchers]) w(turn.entry);
        },
      });
      s.turn = turn;
      if (used.length > 0) void memories.markUsed(used).catch((e) => this.update(key, { notes: [errorText(e)] }));
      try {
        const running = turn.run();
        await turn.asked;
        show();
        await running;
      } finally {
        if (localModel) modelManager().endAnswer(localModel);
      }
      s.answer = turn.answer;
      extras = turn.extras();
    }
    show();
    s.turn = null;
    stopDrawing(s);
    const stored = storedAnswer(seq, s.answer, model, refOf(chosen).connection, Date.now(), extras);
    this.update(key, { live: null, messages: [...history, stored], phase: s.answer.stopped ? 'stopped' : 'ready' });
    if (s.temporary) return;
    try {
      await conversations.saveMessage(conversation, titleFor(lastUser?.display ?? ''), stored, projectsStore().projectOfChat(conversation));
      this.saved(conversation);
    } catch (e) {
      this.update(key, { notes: [errorText(e)] });
    }
  }

  // Pieces can come faster than frames; the screen takes the answer once per frame, and a change that
  // brings no words, question or error (a step line, a status) once a step frame.
  private show(key: string, seq: number, model: string): void {
    const s = this.sessions.get(key);
    if (!s) return;
    const drawn = s.view.live?.entry;
    const e = s.turn?.entry;
    const urgent = !drawn || !e || e.text !== drawn.text || e.thinking !== drawn.thinking || e.ask !== drawn.ask || e.questions !== drawn.questions || e.error !== drawn.error;
    if (urgent && s.pace) {
      clearTimeout(s.pace);
      s.pace = 0;
    }
    if (s.frame || s.pace) return;
    const draw = () => {
      s.frame = requestAnimationFrame(() => {
        s.frame = 0;
        if (s.view.live?.seq !== seq || !s.turn) return;
        s.view = { ...s.view, live: { seq, answer: s.answer, entry: s.turn.entry, model } };
        s.drawnAt = performance.now();
        this.tell();
      });
    };
    const wait = urgent ? 0 : s.drawnAt + kStepFrame - performance.now();
    if (wait <= 0) return draw();
    s.pace = setTimeout(() => {
      s.pace = 0;
      draw();
    }, wait);
  }

  private saved(id: string): void {
    for (const l of [...this.savedListeners]) l(id);
  }

  private update(key: string, change: Partial<ChatSessionView>): void {
    const s = this.sessions.get(key);
    if (!s) return;
    s.view = { ...s.view, ...change };
    s.outline = s.view;
    this.tell();
  }

  private tell(): void {
    for (const l of [...this.listeners]) l();
  }
}

let shared: ChatSessions | null = null;

export function chatSessions(): ChatSessions {
  shared ??= new ChatSessions();
  return shared;
}

// Tests start each case with a store of their own.
export function resetChatSessions(): void {
  shared?.dispose();
  shared = null;
}
