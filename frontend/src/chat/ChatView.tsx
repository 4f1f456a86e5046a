// One conversation: its messages, the answer being written, and the composer. Every failure is shown as
// the core's sentence; a stopped answer keeps what it had and says that it was stopped.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ClipboardEvent, type KeyboardEvent } from 'react';
import { entryOf, readMeta, type Chosen, type Entry, type Question } from './answer';
import { takesImages } from './providers';
import { chatSessions, type LiveAnswer } from './store';
import type { AttachedFile, StoredMessage } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { Icon } from '../ui/Icon';
import { Markdown } from './Markdown';
import { Picker } from './Picker';
import { Problem } from '../ui/Problem';
import { EmptyChat } from './EmptyChat';
import { writtenAt } from './time';

interface Props {
  // The chat session in the store this view shows.
  session: string;
  // Opens another page of the app (the way to a model from an empty chat).
  onGo?: (page: 'connections' | 'models') => void;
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
// A user message longer than this is shown folded, with "Show all".
export const kFoldedChars = 2000;

// The core attaches at most this many characters of a file's text.
const kAttachedTextLimit = 400_000;

function Written({ meta }: { meta: string }) {
  const at = readMeta(meta).at;
  if (typeof at !== 'number') return null;
  return <time className="written" dateTime={new Date(at).toISOString()}>{writtenAt(at)}</time>;
}

export interface Replies {
  decide(decision: 'allow' | 'refuse' | 'always'): void;
  answer(answers: Chosen[] | null): void;
}

// The tool permission question: allow (always, when the tool offers it) or not.
function AskCard({ entry, replies }: { entry: Entry; replies: Replies }) {
  const [always, setAlways] = useState(false);
  return (
    <div className="tool-ask" role="group" aria-label="Permission question">
      <p>{entry.ask}</p>
      {entry.askAlways && (
        <label>
          <input type="checkbox" checked={always} onChange={(e) => setAlways(e.target.checked)} /> {entry.askAlways}
        </label>
      )}
      <div className="actions">
        <button type="button" className="primary" onClick={() => replies.decide(always ? 'always' : 'allow')}>
          {entry.askAllowLabel ?? 'Allow'}
        </button>
        <button type="button" onClick={() => replies.decide('refuse')}>
          Don't allow
        </button>
      </div>
    </div>
  );
}

function QuestionsCard({ intro, questions, replies }: { intro: string | null; questions: Question[]; replies: Replies }) {
  const [chosen, setChosen] = useState<string[][]>(() => questions.map(() => []));
  const pick = (i: number, option: string, multiple: boolean, on: boolean) =>
    setChosen((c) => c.map((have, j) => (j !== i ? have : multiple ? (on ? [...have, option] : have.filter((o) => o !== option)) : [option])));
  return (
    <form
      className="tool-questions"
      aria-label="Questions"
      onSubmit={(e) => {
        e.preventDefault();
        replies.answer(chosen.map((c) => ({ chosen: c })));
      }}
    >
      {intro && <p>{intro}</p>}
      {questions.map((q, i) => (
        <fieldset key={i}>
          <legend>{q.question}</legend>
          {q.options.map((o) => (
            <label key={o}>
              <input type={q.multiple ? 'checkbox' : 'radio'} name={`question-${i}`} checked={chosen[i]?.includes(o) ?? false} onChange={(e) => pick(i, o, q.multiple, e.target.checked)} /> {o}
            </label>
          ))}
        </fieldset>
      ))}
      <div className="actions">
        <button type="submit" className="primary">
          Send answers
        </button>
        <button type="button" onClick={() => replies.answer(null)}>
          Skip
        </button>
      </div>
    </form>
  );
}

function AnswerView({ entry, meta, streaming, stored = '', replies }: { entry: Entry; meta: string; streaming: boolean; stored?: string; replies?: Replies }) {
  return (
    <>
      {entry.thinking && (
        <details className="thinking">
          <summary>Thinking</summary>
          <p>{entry.thinking}</p>
        </details>
      )}
      <Markdown text={entry.text} streaming={streaming} />
      {entry.steps.length > 0 && (
        <ul className="steps" aria-label="Steps">
          {entry.steps.map((step, i) => (
            <li key={i}>{step}</li>
          ))}
        </ul>
      )}
      {entry.sources.length > 0 && (
        <ul className="sources" aria-label="Sources">
          {entry.sources.map((x, i) => (
            <li key={i}>{/^https?:\/\//i.test(x.url) ? <a href={x.url}>{x.title || x.url}</a> : x.title}</li>
          ))}
        </ul>
      )}
      {entry.note && <p className="note" role="status">{entry.note}</p>}
      {replies && entry.ask && <AskCard entry={entry} replies={replies} />}
      {replies && entry.questions && <QuestionsCard intro={entry.questionsIntro} questions={entry.questions} replies={replies} />}
      {streaming && entry.text === '' && entry.status === 'writing' && <p className="waiting">Writing…</p>}
      <Problem text={entry.error ?? undefined} />
      <p className="meta">{meta}</p>
      <Written meta={stored} />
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

type Live = LiveAnswer;

function UserText({ text }: { text: string }) {
  const [all, setAll] = useState(false);
  const long = Array.from(text).length > kFoldedChars;
  if (!long || all) return <p className="user-text">{text}</p>;
  return (
    <>
      <p className="user-text folded">{Array.from(text).slice(0, kFoldedChars).join('')}…</p>
      <button type="button" className="show-all" onClick={() => setAll(true)}>
        Show all
      </button>
    </>
  );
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
  replies,
}: {
  m: StoredMessage;
  live?: Live;
  streamed?: boolean;
  canRegenerate: boolean;
  onRegenerate: () => void;
  replies?: Replies;
}) {
  return (
    <li className={`message ${m.role}${live ? ' live' : ''}${streamed ? ' streamed' : ''}`} aria-live={live ? 'polite' : undefined}>
      {m.role === 'user' ? (
        <>
          <UserText text={m.display} />
          {(readMeta(m.meta).pictures ?? []).map((src, i) => (
            <img className="thumb" key={i} src={src} alt={`Picture ${i + 1} of the message`} />
          ))}
          <Written meta={m.meta} />
        </>
      ) : live ? (
        <AnswerView entry={live.entry} meta={live.model} streaming replies={replies} />
      ) : (
        <AnswerView entry={entryOf(m)} meta={metaLine(m)} streaming={false} stored={m.meta} />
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

export function ChatView({ session, onGo, shown = true }: Props) {
  const store = chatSessions();
  const chat = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.view(session),
  );
  const { messages, live, choice, loadError, notes: turnNotes } = chat;
  const [draft, setDraft] = useState('');
  const [pending, setPending] = useState<Pending>({ pictures: [], files: [] });
  const [notes, setNotes] = useState<string[]>([]);
  const list = useRef<HTMLOListElement>(null);
  const following = useRef(true);
  const pinnedTop = useRef(0);
  const pinFrame = useRef(0);
  // The reader scrolled up while an answer is written below: offered a way back down.
  const [behind, setBehind] = useState(false);

  // The view follows the conversation while the reader stays at the bottom: when a message is added,
  // and as the answer grows, at most once a frame (the store hands over the answer once a frame, and
  // each hand-over is one render). Scrolling up to read leaves the view where the reader put it.
  const liveSeq = live?.seq;
  useEffect(() => {
    if (following.current) pinToBottom();
  }, [messages, liveSeq, session]);
  useLayoutEffect(() => {
    const el = list.current;
    if (!el || !live || !following.current) return;
    el.scrollTop = el.scrollHeight;
    pinnedTop.current = el.scrollTop;
  }, [live]);
  useEffect(() => () => cancelAnimationFrame(pinFrame.current), []);
  useEffect(() => {
    following.current = true;
    setBehind(false);
  }, [session]);
  useEffect(() => {
    if (!live) setBehind(false);
  }, [live]);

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
    if (el.scrollHeight - el.scrollTop - el.clientHeight <= kBottomSlack) {
      following.current = true;
      setBehind(false);
    }
    // Only the reader moves the view up: the pins set it to the end, and new text only adds below.
    else if (el.scrollTop < pinnedTop.current - 1) {
      following.current = false;
      setBehind(true);
    }
    pinnedTop.current = el.scrollTop;
  }

  function jumpToLatest() {
    following.current = true;
    setBehind(false);
    pinToBottom();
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

  async function send() {
    following.current = true;
    setBehind(false);
    if (await store.send(session, { text: draft, pictures: pending.pictures, files: pending.files })) {
      setDraft('');
      setPending({ pictures: [], files: [] });
      setNotes([]);
    }
  }

  function onKey(e: KeyboardEvent<HTMLTextAreaElement>) {
    if (e.key === 'Escape' && live) {
      e.preventDefault();
      void store.stop(session);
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
  const onRegenerate = useCallback(() => store.regenerate(session), [store, session]);
  const replies = useMemo<Replies>(
    () => ({ decide: (d) => void store.decide(session, d), answer: (a) => void store.answerQuestions(session, a) }),
    [store, session],
  );
  const reach = () => store.reachForModel(session);
  const empty = messages.length === 0 && !live && !chat.loading && !loadError;

  return (
    <section className="chat" aria-label="Conversation">
      <header className="chat-head">
        <Picker session={session} onGo={onGo} />
      </header>
      {empty && <EmptyChat onGo={onGo} />}
      <ol className="messages" ref={list} onScroll={onListScroll} hidden={empty}>
        {loadError && (
          <li className="problem" role="alert">
            {loadError}
          </li>
        )}
        {[
          ...messages.map((m) => (
            <MessageItem key={m.seq} m={m} streamed={chat.streamed.has(m.seq)} canRegenerate={m.role === 'assistant' && m.seq === lastSeq && !live} onRegenerate={onRegenerate} />
          )),
          ...(live ? [<MessageItem key={live.seq} m={liveMessage(live.seq)} live={live} streamed canRegenerate={false} onRegenerate={onRegenerate} replies={replies} />] : []),
        ]}
      </ol>
      {behind && live && (
        <button type="button" className="jump-latest" onClick={jumpToLatest}>
          Jump to the latest
        </button>
      )}
      <form
        className="composer"
        onSubmit={(e) => {
          e.preventDefault();
          void send();
        }}
      >
        {[...turnNotes, ...notes].map((n, i) => <Problem key={i} text={n} />)}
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
          onFocus={reach}
          rows={3}
        />
        {live ? (
          <button type="button" className="primary" onClick={() => void store.stop(session)}>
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
