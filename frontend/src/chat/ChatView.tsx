// One conversation: its messages, the answer being written, and the composer. Every failure is shown as
// the core's sentence; a stopped answer keeps what it had and says that it was stopped.
import { memo, useCallback, useEffect, useRef, useState, type ClipboardEvent, type KeyboardEvent } from 'react';
import { flushSync } from 'react-dom';
import {
  applyEvents,
  emptyAnswer,
  kMemorySearchLimit,
  memorySystemText,
  readMeta,
  replay,
  searchTerms,
  storedAnswer,
  storedUser,
  titleFor,
  type Answer,
} from './answer';
import { takesImages, type ChatMessage, type ChatRequest, type ChatTarget } from './providers';
import { runChat, type RunningChat } from './session';
import { conversations, memories, type AttachedFile, type StoredMessage } from '../core/commands';
import { recordId } from '../core/ids';
import { errorText, listen } from '../core/ipc';
import { modelManager } from '../models/manager';
import { Icon } from '../ui/Icon';
import { Markdown } from './Markdown';
import { Picker, type PickerOption } from './Picker';
import { Problem } from '../ui/Problem';

interface Props {
  conversationId: string | null;
  onSaved: (id: string) => void;
  // False while another page covers the chat: files dropped on that page are not the chat's (a key file
  // dropped on the connections page must not become part of a message).
  shown?: boolean;
}

interface Pending {
  pictures: string[];
  files: { name: string; text: string }[];
}

// Within this many pixels of its end the list counts as read to the bottom, so it keeps following.
const kBottomSlack = 32;
// The list counts as laid out once its height has held for this many frames; the pinning gives up
// after the longest of them, so a list that keeps changing on its own is not chased for ever.
const kSteadyFrames = 2;
const kMaxPinFrames = 60;

// The core attaches at most this many characters of a file's text.
const kAttachedTextLimit = 400_000;

const targetName = (t: ChatTarget) => (t.kind === 'cloud' ? t.connectionId : `local:${t.role}`);
const modelName = (t: ChatTarget) => (t.kind === 'cloud' ? t.model : t.modelId);

async function memoryNote(target: ChatTarget, words: string): Promise<{ text: string; ids: number[] } | null> {
  if (!(await memories.enabled())) return null;
  if (target.kind === 'cloud' && !(await memories.withCloud())) return null;
  const terms = searchTerms(words);
  if (terms.length === 0) return null;
  const ids = await memories.search(terms, kMemorySearchLimit);
  if (ids.length === 0) return null;
  const all = new Map((await memories.list()).map((m) => [m.id, m.text]));
  const found = ids.filter((id) => all.has(id));
  if (found.length === 0) return null;
  return { text: memorySystemText(found.map((id) => all.get(id) as string)), ids: found };
}

function AnswerView({ answer, meta, streaming }: { answer: Answer; meta: string; streaming: boolean }) {
  return (
    <>
      {answer.reasoning && (
        <details className="thinking">
          <summary>Thinking</summary>
          <p>{answer.reasoning}</p>
        </details>
      )}
      <Markdown text={answer.text} streaming={streaming} />
      {streaming && answer.text === '' && <p className="waiting">Writing…</p>}
      <Problem text={answer.error} />
      <p className="meta">{meta}</p>
    </>
  );
}

function CopyButton({ text }: { text: string }) {
  const [label, setLabel] = useState('Copy');
  const copy = () =>
    navigator.clipboard.writeText(text).then(
      () => setLabel('Copied'),
      (e) => setLabel(`Copy failed: ${errorText(e)}`),
    );
  return (
    <button type="button" aria-label="Copy message" onClick={() => void copy()} onBlur={() => setLabel('Copy')}>
      {label}
    </button>
  );
}

interface Live {
  seq: number;
  answer: Answer;
  model: string;
}

// A stored message does not change while an answer streams in below it, so it is not drawn again. The
// answer being written is an item of the same kind under the key its stored form gets, so when it ends
// the stored message takes over the blocks already drawn instead of drawing them anew.
const MessageItem = memo(function MessageItem({
  m,
  live,
  streamed = false,
  canRegenerate,
  onRegenerate,
}: {
  m: StoredMessage;
  live?: Live;
  streamed?: boolean;
  canRegenerate: boolean;
  onRegenerate: () => void;
}) {
  return (
    <li className={`message ${m.role}${live ? ' live' : ''}${streamed ? ' streamed' : ''}`} aria-live={live ? 'polite' : undefined}>
      {m.role === 'user' ? (
        <>
          <p className="user-text">{m.display}</p>
          {(readMeta(m.meta).pictures ?? []).map((src, i) => (
            <img className="thumb" key={i} src={src} alt={`Picture ${i + 1} of the message`} />
          ))}
        </>
      ) : live ? (
        <AnswerView answer={live.answer} meta={live.model} streaming />
      ) : (
        <AnswerView answer={answerOf(m)} meta={metaLine(m)} streaming={false} />
      )}
      {!live && (
        <div className="message-actions">
          <CopyButton text={m.display} />
          {canRegenerate && (
            <button type="button" aria-label="Regenerate answer" onClick={onRegenerate}>
              Regenerate
            </button>
          )}
        </div>
      )}
    </li>
  );
});

const liveMessage = (seq: number): StoredMessage => ({ seq, role: 'assistant', display: '', content: '', meta: '' });

function metaLine(m: StoredMessage): string {
  const meta = readMeta(m.meta);
  const parts: string[] = [];
  if (meta.model) parts.push(meta.model);
  if (meta.usage) parts.push(`${meta.usage.promptTokens} in · ${meta.usage.completionTokens} out`);
  if (meta.stopped) parts.push('stopped');
  return parts.join(' · ');
}

function answerOf(m: StoredMessage): Answer {
  const meta = readMeta(m.meta);
  return {
    ...emptyAnswer(),
    text: m.display,
    reasoning: meta.reasoning?.text ?? '',
    error: meta.error,
    stopped: meta.stopped ?? false,
    finished: true,
  };
}

export function ChatView({ conversationId, onSaved, shown = true }: Props) {
  const [id, setId] = useState<string | null>(conversationId);
  const [messages, setMessages] = useState<StoredMessage[]>([]);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [draft, setDraft] = useState('');
  const [pending, setPending] = useState<Pending>({ pictures: [], files: [] });
  const [notes, setNotes] = useState<string[]>([]);
  const [choice, setChoice] = useState<PickerOption | null>(null);
  const [picking, setPicking] = useState(false);
  const [live, setLive] = useState<Live | null>(null);
  const running = useRef<RunningChat | null>(null);
  // Stop can come while the memories are still being looked up, before there is a call to cancel.
  const stopAsked = useRef(false);
  const answerRef = useRef<Answer>(emptyAnswer());
  const frame = useRef(0);
  const list = useRef<HTMLOListElement>(null);
  const following = useRef(true);
  const pinnedTop = useRef(0);
  const pinFrame = useRef(0);
  // The answers written in this view since the conversation was opened (see .streamed in the style).
  const streamed = useRef(new Set<number>());

  // The id this view gave a new conversation comes back from above once it is saved: nothing to load.
  const own = useRef<string | null>(null);
  useEffect(() => {
    if (conversationId !== null && conversationId === own.current) return;
    setId(conversationId);
    following.current = true;
    streamed.current = new Set();
    setMessages([]);
    setLoadError(null);
    if (!conversationId) return;
    conversations.messages(conversationId).then(setMessages, (e) => setLoadError(errorText(e)));
  }, [conversationId]);

  // The view follows the conversation when a message is added or an answer starts or ends, not every
  // piece of an answer: following would move, and so redraw, the whole visible list each frame. It
  // follows only while the reader stays at the bottom; scrolling up to read leaves the view where they
  // put it until they scroll back down or send.
  const liveSeq = live?.seq;
  useEffect(() => {
    if (following.current) pinToBottom();
  }, [messages, liveSeq]);
  useEffect(() => () => cancelAnimationFrame(pinFrame.current), []);

  // Blocks off screen are not laid out until they come into view (content-visibility), so the list's
  // height is an estimate until the blocks near its end have been drawn once. The bottom is set again
  // each frame until the height stops changing.
  function pinToBottom() {
    const el = list.current;
    if (!el) return;
    cancelAnimationFrame(pinFrame.current);
    let height = -1;
    let steady = 0;
    let frames = 0;
    const step = () => {
      pinFrame.current = 0;
      if (!following.current) return;
      el.scrollTop = el.scrollHeight;
      pinnedTop.current = el.scrollTop;
      steady = el.scrollHeight === height ? steady + 1 : 0;
      height = el.scrollHeight;
      if (steady < kSteadyFrames && ++frames < kMaxPinFrames) pinFrame.current = requestAnimationFrame(step);
    };
    step();
  }

  function onListScroll() {
    const el = list.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= kBottomSlack) following.current = true;
    // Only the reader moves the view up: the pins set it to the end, and new text only adds below.
    else if (el.scrollTop < pinnedTop.current - 1) following.current = false;
    pinnedTop.current = el.scrollTop;
  }

  const target = choice?.target ?? null;
  const acceptsPictures = target ? takesImages(target) : false;

  const addFiles = useCallback(
    (files: AttachedFile[]) => {
      const pictures: string[] = [];
      const texts: { name: string; text: string }[] = [];
      const problems: string[] = [];
      for (const f of files) {
        if (f.error) problems.push(`${f.name}: ${f.error}`);
        else if (f.truncated && f.text !== null) {
          texts.push({ name: f.name, text: f.text });
          problems.push(`${f.name}: only the first ${kAttachedTextLimit.toLocaleString('en')} characters are attached.`);
        } else if (f.kind === 'image' && f.image) {
          if (acceptsPictures) pictures.push(f.image);
          else problems.push(`${f.name}: this model can't read pictures.`);
        } else if (f.text !== null) texts.push({ name: f.name, text: f.text });
      }
      setPending((p) => ({ pictures: [...p.pictures, ...pictures], files: [...p.files, ...texts] }));
      setNotes(problems);
    },
    [acceptsPictures],
  );

  useEffect(() => {
    if (!shown) return;
    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    listen<AttachedFile[]>('attachments-dropped', addFiles).then(
      (u) => (gone ? void u() : (unlisten = u)),
      (e) => setNotes([errorText(e)]),
    );
    return () => {
      gone = true;
      void unlisten?.();
    };
  }, [addFiles, shown]);

  // Pieces can come faster than frames; the screen takes the answer once per frame. The update is
  // committed inside the frame's callback, so this frame draws it; left to React's scheduler it would
  // land after the frame and wait for the next one.
  const show = (seq: number, model: string) => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      flushSync(() => setLive({ seq, answer: answerRef.current, model }));
    });
  };

  async function answer(conversation: string, history: StoredMessage[], seq: number, chosen: ChatTarget) {
    const model = modelName(chosen);
    answerRef.current = emptyAnswer();
    stopAsked.current = false;
    streamed.current.add(seq);
    setLive({ seq, answer: answerRef.current, model });
    const turns: ChatMessage[] = replay(history);
    let used: number[] = [];
    const lastUser = [...history].reverse().find((m) => m.role === 'user');
    try {
      const note = await memoryNote(chosen, lastUser?.display ?? '');
      if (note) {
        turns.unshift({ role: 'system', content: note.text });
        used = note.ids;
      }
    } catch (e) {
      setNotes([errorText(e)]);
    }
    const request: ChatRequest = { model, messages: turns, stream: true };
    // Stopped before it was asked: the answer is saved empty and marked stopped, and nothing is sent.
    if (!stopAsked.current) {
      // While a local model answers here, nothing else may stop it or take its memory.
      const localModel = chosen.kind === 'local' ? chosen.modelId : null;
      if (localModel) modelManager().beginAnswer(localModel);
      try {
        const chat = runChat(chosen, request, (events) => {
          answerRef.current = applyEvents(answerRef.current, events);
          show(seq, model);
        });
        running.current = chat;
        if (used.length > 0) void memories.markUsed(used).catch((e) => setNotes([errorText(e)]));
        await chat.done;
      } catch (e) {
        answerRef.current = { ...answerRef.current, error: errorText(e) };
      } finally {
        if (localModel) modelManager().endAnswer(localModel);
      }
    }
    running.current = null;
    cancelAnimationFrame(frame.current);
    frame.current = 0;
    const stored = storedAnswer(seq, answerRef.current, model, targetName(chosen));
    setLive(null);
    setMessages([...history, stored]);
    try {
      await conversations.saveMessage(conversation, titleFor(lastUser?.display ?? ''), stored);
      onSaved(conversation);
    } catch (e) {
      setNotes([errorText(e)]);
    }
  }

  async function send() {
    const text = draft.trim();
    if ((!text && pending.pictures.length === 0) || live || !target) return;
    const conversation = id ?? recordId();
    const seq = messages.length > 0 ? messages[messages.length - 1].seq + 1 : 0;
    const user = storedUser(seq, text, pending.pictures, pending.files);
    try {
      await conversations.saveMessage(conversation, titleFor(text), user);
    } catch (e) {
      setNotes([errorText(e)]);
      return;
    }
    setId(conversation);
    own.current = conversation;
    following.current = true;
    onSaved(conversation);
    setDraft('');
    setPending({ pictures: [], files: [] });
    setNotes([]);
    const history = [...messages, user];
    setMessages(history);
    await answer(conversation, history, seq + 1, target);
  }

  async function stop() {
    if (!live) return;
    answerRef.current = { ...answerRef.current, stopped: true };
    const chat = running.current;
    if (!chat) {
      stopAsked.current = true;
      return;
    }
    try {
      await chat.stop();
    } catch (e) {
      setNotes([errorText(e)]);
    }
  }

  function regenerate() {
    const last = messages[messages.length - 1];
    if (!last || last.role !== 'assistant' || !id || live) return;
    if (!target) {
      setPicking(true);
      setNotes(['Choose a model above first.']);
      return;
    }
    const history = messages.slice(0, -1);
    setMessages(history);
    void answer(id, history, last.seq, target);
  }

  function onKey(e: KeyboardEvent<HTMLTextAreaElement>) {
    if (e.key === 'Escape' && live) {
      e.preventDefault();
      void stop();
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  }

  function onPaste(e: ClipboardEvent<HTMLTextAreaElement>) {
    const images = Array.from(e.clipboardData.items).filter((i) => i.kind === 'file' && i.type.startsWith('image/'));
    if (images.length === 0) return;
    e.preventDefault();
    if (!acceptsPictures) {
      setNotes(["This model can't read pictures."]);
      return;
    }
    for (const item of images) {
      const file = item.getAsFile();
      if (!file) continue;
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        setPending((p) => ({ ...p, pictures: [...p.pictures, url] }));
      };
      reader.readAsDataURL(file);
    }
  }

  const lastSeq = messages.length > 0 ? messages[messages.length - 1].seq : -1;
  const regenerateRef = useRef(regenerate);
  regenerateRef.current = regenerate;
  const onRegenerate = useCallback(() => regenerateRef.current(), []);

  return (
    <section className="chat" aria-label="Conversation">
      <header className="chat-head">
        <Picker active={picking} onActivate={() => setPicking(true)} value={choice} onChange={setChoice} />
      </header>
      <ol className="messages" ref={list} onScroll={onListScroll}>
        {loadError && (
          <li className="problem" role="alert">
            {loadError}
          </li>
        )}
        {[
          ...messages.map((m) => (
            <MessageItem key={m.seq} m={m} streamed={streamed.current.has(m.seq)} canRegenerate={m.role === 'assistant' && m.seq === lastSeq && !live} onRegenerate={onRegenerate} />
          )),
          ...(live ? [<MessageItem key={live.seq} m={liveMessage(live.seq)} live={live} streamed canRegenerate={false} onRegenerate={onRegenerate} />] : []),
        ]}
      </ol>
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        {notes.map((n, i) => <Problem key={i} text={n} />)}
        {(pending.pictures.length > 0 || pending.files.length > 0) && (
          <ul className="attachments" aria-label="Attached">
            {pending.pictures.map((src, i) => (
              <li key={`p${i}`}>
                <img className="thumb" src={src} alt={`Attached picture ${i + 1}`} />
                <button
                  type="button"
                  aria-label={`Remove picture ${i + 1}`}
                  onClick={() => setPending((p) => ({ ...p, pictures: p.pictures.filter((_, j) => j !== i) }))}
                >
                  <Icon name="remove" />
                </button>
              </li>
            ))}
            {pending.files.map((f, i) => (
              <li key={`f${i}`}>
                <span>{f.name}</span>
                <button
                  type="button"
                  aria-label={`Remove ${f.name}`}
                  onClick={() => setPending((p) => ({ ...p, files: p.files.filter((_, j) => j !== i) }))}
                >
                  <Icon name="remove" />
                </button>
              </li>
            ))}
          </ul>
        )}
        <label className="visually-hidden" htmlFor="composer-text">
          Message
        </label>
        <textarea
          id="composer-text"
          value={draft}
          placeholder={target ? 'Message (Enter sends, Shift+Enter for a new line)' : 'Message (choose a model above)'}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKey}
          onPaste={onPaste}
          onFocus={() => setPicking(true)}
          rows={3}
        />
        {live ? (
          <button type="button" className="primary" onClick={() => void stop()}>
            Stop
          </button>
        ) : (
          <button type="submit" className="primary" disabled={!target}>
            Send
          </button>
        )}
      </form>
    </section>
  );
}
