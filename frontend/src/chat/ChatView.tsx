// One conversation: its messages, the answer being written, and the composer. Every failure is shown as
// the core's sentence; a stopped answer keeps what it had and says that it was stopped.
import { BrowserButton } from '../browser/BrowserPanel';
import { MadeMedia } from '../media/MadeMedia';
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore, type ClipboardEvent, type KeyboardEvent } from 'react';
import { ReviewPanel } from '../projects/ReviewPanel';
import { entryOf, readMeta, type Chosen, type Entry, type Question } from './answer';
import { takesImages } from './providers';
import { chatSessions, type LiveAnswer } from './store';
import { files as fileCommands, type AttachedFile, type StoredMessage } from '../core/commands';
import { parseDocumentRef, pasted, refusal, sentAttachment, sizeText, type DocumentRef, type SentAttachment } from './files';
import { errorText, listen } from '../core/ipc';
import { CopyButton } from '../ui/CopyButton';
import { Icon } from '../ui/Icon';
import { contextMenuHandlers } from '../menu/menus';
import { Markdown } from './Markdown';
import { Picker } from './Picker';
import { Problem } from '../ui/Problem';
import { EmptyChat } from './EmptyChat';
import { writtenAt } from './time';
import { ToolsMenu } from '../connectors/ToolsMenu';
import { DataPicker } from '../data/DataPicker';
import { knowledgeBase } from '../data/knowledge';
import { openPage } from '../ui/places';
import { MicButton, MicPanel, useDictation } from '../speech/MicButton';
import { writeInto } from '../speech/dictation';
import { useStore } from '../ui/useStore';
import { charCount, firstChars } from '../core/text';

interface Props {
  // The chat session in the store this view shows.
  session: string;
  // Opens another page of the app (the way to a model from an empty chat).
  onGo?: (page: 'connections' | 'models') => void;
  // False while another page covers the chat: files dropped on that page are not the chat's (a key file
  // dropped on the connections page must not become part of a message).
  shown?: boolean;
}

// A file waiting in the composer, as the core read it.
interface Chip {
  key: number;
  file: AttachedFile;
  // For a file cut short: how much of it goes, counted once (its text can be 400,000 characters).
  cut: string | null;
}

const cutNote = (f: AttachedFile) => (f.truncated && f.text !== null ? `Only the first ${charCount(f.text).toLocaleString('en')} characters are attached.` : null);

// Within this many pixels of its end the list counts as read to the bottom, so it keeps following.
const kBottomSlack = 32;
// The list counts as laid out once its height has held for this many frames; the pinning gives up
// after the longest of them, so a list that keeps changing on its own is not chased for ever.
const kSteadyFrames = 2;
const kMaxPinFrames = 60;
// A user message longer than this is shown folded, with "Show all".
export const kFoldedChars = 2000;

const kindText = (kind: 'image' | 'text') => (kind === 'image' ? 'picture' : 'text');

// One attached file: its name, kind and size, and what became of it.
function FileChip({ f, src, problem, note, onRemove }: { f: SentAttachment; src?: string | null; problem?: string | null; note?: string | null; onRemove?: () => void }) {
  const fileId = f.fileId;
  return (
    <li className={`file-chip${problem ? ' refused' : ''}`}>
      {src && <img className="thumb" src={src} alt={`Attached picture ${f.name}`} />}
      <span className="name">{f.name}</span> <span className="facts">{`${kindText(f.kind)} · ${sizeText(f.size)}`}</span>
      {problem && <span role="alert">{problem}</span>}
      {note && <span role="status">{note}</span>}
      {fileId && !problem && (
        <button
          type="button"
          aria-label={`Add ${f.name} to the Knowledge base`}
          onClick={() => {
            void knowledgeBase().addAttachment(fileId, f.name);
            openPage('knowledge');
          }}
        >
          Add to Knowledge base
        </button>
      )}
      {onRemove && (
        <button type="button" aria-label={`Remove ${f.name}`} onClick={onRemove}>
          <Icon name="remove" />
        </button>
      )}
    </li>
  );
}

// A document an answer stored: its size, and Open, Show in folder and Save as… on it. A document that is
// gone says so.
function DocumentCard({ doc }: { doc: DocumentRef }) {
  const [size, setSize] = useState<number | null | undefined>(undefined);
  const [problem, setProblem] = useState<string | null>(null);
  const [status, setStatus] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    fileCommands.documentSize(doc.id, doc.name).then(
      (n) => live && setSize(n),
      (e) => live && setProblem(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [doc.id, doc.name]);
  const run = (act: () => Promise<unknown>, done?: (v: unknown) => string | null) => {
    setProblem(null);
    setStatus(null);
    act().then(
      (v) => setStatus(done ? done(v) : null),
      (e) => setProblem(errorText(e)),
    );
  };
  const gone = size === null;
  return (
    <div className="file-card" role="group" aria-label={`Document ${doc.name}`}>
      <span className="name">{doc.name}</span>
      {typeof size === 'number' && <span className="facts">{sizeText(size)}</span>}
      {gone && <span role="alert">This document is no longer on this computer.</span>}
      {!gone && (
        <span className="actions">
          <button type="button" onClick={() => run(() => fileCommands.openDocument(doc.id, doc.name))}>
            Open
          </button>
          <button type="button" onClick={() => run(() => fileCommands.revealDocument(doc.id, doc.name))}>
            Show in folder
          </button>
          <button type="button" onClick={() => run(() => fileCommands.saveDocument(doc.id, doc.name), (saved) => (saved ? 'Saved.' : null))}>
            Save as…
          </button>
        </span>
      )}
      {status && <span role="status">{status}</span>}
      <Problem text={problem} />
    </div>
  );
}

function Written({ meta }: { meta: string }) {
  const at = readMeta(meta).at;
  if (typeof at !== 'number') return null;
  return <time className="written" dateTime={new Date(at).toISOString()}>{writtenAt(at)}</time>;
}

export interface Replies {
  decide(decision: 'allow' | 'refuse' | 'always', chosen?: Record<string, string>): void;
  answer(answers: Chosen[] | null): void;
}

// The tool permission question: allow (always, when the tool offers it) or not.
function AskCard({ entry, replies }: { entry: Entry; replies: Replies }) {
  const [always, setAlways] = useState(false);
  const [chosen, setChosen] = useState<Record<string, string>>(() => Object.fromEntries((entry.askOptions ?? []).map((o) => [o.key, o.value])));
  const allow = useRef<HTMLButtonElement>(null);
  // The question waits for the user: focus goes to it.
  useEffect(() => allow.current?.focus(), [entry.ask]);
  // A question's first line asks; the lines after it (a call's arguments, say) are shown as written.
  const [head, ...details] = (entry.ask ?? '').split('\n');
  return (
    <div className="tool-ask" role="group" aria-label="Permission question">
      <p>{head}</p>
      {details.length > 0 && <pre className="tool-ask-details">{details.join('\n')}</pre>}
      {(entry.askOptions ?? []).map((o) => (
        <label key={o.key}>
          {o.label}{' '}
          <select value={chosen[o.key] ?? o.value} onChange={(e) => setChosen((c) => ({ ...c, [o.key]: e.target.value }))}>
            {o.choices.map((c) => (
              <option key={c.value} value={c.value}>
                {c.label}
              </option>
            ))}
          </select>
        </label>
      ))}
      {entry.askAlways && (
        <label>
          <input type="checkbox" checked={always} onChange={(e) => setAlways(e.target.checked)} /> {entry.askAlways}
        </label>
      )}
      <div className="actions">
        <button type="button" className="primary" ref={allow} onClick={() => replies.decide(always ? 'always' : 'allow', chosen)}>
          {entry.askAllowLabel ?? 'Allow'}
        </button>
        <button type="button" onClick={() => replies.decide('refuse')}>
          {entry.askRefuseLabel ?? "Don't allow"}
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

// "Writing…" stands while the answer is under way and nothing else says what happens: through a tool
// call that runs without a question or a note of its own, too. Hidden for the call and shown again for
// the next request a few milliseconds later, it cost a tool round two or three frames instead of one.
const answerUnderWay = (entry: Entry) => entry.status === 'writing' || (entry.status === 'running' && entry.note === null);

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
      <MadeMedia pictures={entry.pictures} videos={entry.videos} />
      {entry.files.map((f) => {
        const doc = parseDocumentRef(f);
        return doc ? <DocumentCard key={f} doc={doc} /> : null;
      })}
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
      {entry.note && entry.notePreview && /^data:image\/(png|jpeg);base64,/.test(entry.notePreview) && <img className="note-preview" src={entry.notePreview} alt="Preview of the work under way" />}
      {replies && entry.ask && <AskCard entry={entry} replies={replies} />}
      {replies && entry.questions && <QuestionsCard intro={entry.questionsIntro} questions={entry.questions} replies={replies} />}
      {streaming && entry.text === '' && answerUnderWay(entry) && <p className="waiting">Writing…</p>}
      <Problem text={entry.error ?? undefined} />
      <p className="meta">{meta}</p>
      <Written meta={stored} />
    </>
  );
}


const noChange = () => () => {};

// The answer the session is writing, for the one item that shows it: only that item is drawn again as
// the answer grows.
function useLiveAnswer(session: string | undefined): LiveAnswer | null {
  const store = chatSessions();
  const subscribe = useCallback((l: () => void) => store.subscribe(l), [store]);
  return useSyncExternalStore(session === undefined ? noChange : subscribe, () => (session === undefined ? null : store.view(session).live));
}

function UserText({ text }: { text: string }) {
  const [all, setAll] = useState(false);
  // Only the characters shown are read: a pasted text can run to hundreds of thousands of them.
  const head = firstChars(text, kFoldedChars);
  if (head.length === text.length || all) return <p className="user-text">{text}</p>;
  return (
    <>
      <p className="user-text folded">{head}…</p>
      <button type="button" className="show-all" onClick={() => setAll(true)}>
        Show all
      </button>
    </>
  );
}

// A stored message does not change while an answer streams in below it, so it is not drawn again. The
// answer being written is an item of the same kind under the key its stored form gets, so when it ends
// the stored message takes over the blocks already drawn instead of drawing them anew. That item reads
// the answer from the store itself (`liveIn`, its session), so that the rest of the chat is not drawn
// again with every frame of it.
const MessageItem = memo(function MessageItem({
  m,
  liveIn,
  streamed = false,
  canRegenerate,
  onRegenerate,
  replies,
}: {
  m: StoredMessage;
  liveIn?: string;
  streamed?: boolean;
  canRegenerate: boolean;
  onRegenerate: () => void;
  replies?: Replies;
}) {
  const item = useRef<HTMLLIElement>(null);
  const live = useLiveAnswer(liveIn);
  // The list is laid out here, in the frame callback that wrote the answer's new text, not left to
  // the frame's own update: measured on a long streamed answer, the new text then reaches the screen
  // sooner (some 6 ms at the median), for the same work on the page's main thread.
  useLayoutEffect(() => {
    if (live) void item.current?.parentElement?.scrollHeight;
  }, [live]);
  // Copy takes the text as shown; Copy as Markdown the message as written.
  const copy = (text: string) => void navigator.clipboard.writeText(text).catch((e) => console.warn(`not copied: ${errorText(e)}`));
  const context = contextMenuHandlers(() => [
    { id: 'copy', text: '_Copy', run: () => copy(shownText(item.current, m.display)) },
    { id: 'copy-markdown', text: 'Copy as _Markdown', run: () => copy(m.display) },
  ]);
  return (
    <li
      ref={item}
      className={`message ${m.role}${live ? ' live' : ''}${streamed ? ' streamed' : ''}`}
      aria-live={live ? 'polite' : undefined}
      {...(live ? {} : context)}
    >
      {m.role === 'user' ? (
        <>
          <UserText text={m.display} />
          {(readMeta(m.meta).pictures ?? []).map((src, i) => (
            <img className="thumb" key={i} src={src} alt={`Picture ${i + 1} of the message`} />
          ))}
          <SentFiles meta={m.meta} />
          <Written meta={m.meta} />
        </>
      ) : live ? (
        <AnswerView entry={live.entry} meta={live.model} streaming replies={replies} />
      ) : (
        <AnswerView entry={entryOf(m)} meta={metaLine(m)} streaming={false} stored={m.meta} />
      )}
      {!live && (
        <div className="message-actions">
          <CopyButton label="Copy message" text={m.display} />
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

// A message's text as the page shows it, without its buttons; the written text when it isn't shown.
function shownText(item: HTMLElement | null, written: string): string {
  if (!item) return written;
  const copy = item.cloneNode(true) as HTMLElement;
  copy.querySelectorAll('.message-actions, button').forEach((b) => b.remove());
  const text = (copy.innerText ?? copy.textContent ?? '').trim();
  return text || written;
}

function SentFiles({ meta }: { meta: string }) {
  const sent = readMeta(meta).attachments ?? [];
  if (sent.length === 0) return null;
  return (
    <ul className="attachments sent" aria-label="Files of the message">
      {sent.map((f, i) => (
        <FileChip key={i} f={f} />
      ))}
    </ul>
  );
}

const liveMessage = (seq: number): StoredMessage => ({ seq, role: 'assistant', display: '', content: '', meta: '' });

function metaLine(m: StoredMessage): string {
  const meta = readMeta(m.meta);
  const parts: string[] = [];
  if (meta.model) parts.push(meta.model);
  if (meta.usage) parts.push(`${meta.usage.promptTokens} in · ${meta.usage.completionTokens} out`);
  if (meta.stopped) parts.push('stopped');
  return parts.join(' · ');
}

// Drawn again only when its own props or the chat change, not each time the window's layout is drawn.
export const ChatView = memo(function ChatView({ session, onGo, shown = true }: Props) {
  const store = chatSessions();
  const chat = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.outline(session),
  );
  const { messages, live, choice, loadError, notes: turnNotes } = chat;
  const [draft, setDraft] = useState('');
  const box = useRef<HTMLTextAreaElement>(null);
  // Where the caret goes once a dictated text has been written in.
  const caretAfter = useRef<number | null>(null);
  const dictation = useDictation((text) => {
    const el = box.current;
    setDraft((value) => {
      const out = writeInto(value, el ? el.selectionStart : null, el ? el.selectionEnd : null, text);
      caretAfter.current = out.caret;
      return out.value;
    });
  });
  const mic = useStore(dictation, () => dictation.view());
  useLayoutEffect(() => {
    const el = box.current;
    const caret = caretAfter.current;
    if (!el || caret === null) return;
    caretAfter.current = null;
    el.focus();
    el.setSelectionRange(caret, caret);
  }, [draft]);
  const [chips, setChips] = useState<Chip[]>([]);
  const nextChip = useRef(0);
  const [notes, setNotes] = useState<string[]>([]);
  const list = useRef<HTMLOListElement>(null);
  const following = useRef(true);
  const pinnedTop = useRef(0);
  // The follower has scrolled and its scroll has not been reported yet.
  const ownScroll = useRef(false);
  const pinFrame = useRef(0);
  // The reader scrolled up while an answer is written below: offered a way back down.
  const [behind, setBehind] = useState(false);

  // The view follows the conversation while the reader stays at the bottom: when a message is added,
  // and as the answer grows. Scrolling up to read leaves the view where the reader put it.
  const liveSeq = live?.seq;
  useEffect(() => {
    if (following.current) pinToBottom();
  }, [messages, liveSeq, session]);
  // The growing answer is followed once the page has laid it out, before that layout is painted: a
  // resize observer is told then, at most once a layout. Read in the render that added the text, the
  // list's height would lay the page out once more each frame. Blocks the scroll brings into view are
  // laid out in full and grow, which the observer is told of in turn.
  useEffect(() => {
    const el = list.current;
    const item = el?.lastElementChild;
    if (!el || liveSeq === undefined || !item || typeof ResizeObserver === 'undefined') return;
    let height = -1;
    const observer = new ResizeObserver(() => {
      if (!following.current || el.scrollHeight === height) return;
      // A reader's scroll reported with the follower's own is seen here, where the page is laid out.
      if (el.scrollTop < pinnedTop.current - 1) return readPlace();
      height = el.scrollHeight;
      pinnedTop.current = Math.max(0, height - el.clientHeight);
      ownScroll.current = true;
      el.scrollTop = height;
    });
    observer.observe(item);
    return () => {
      observer.disconnect();
      if (following.current && el.scrollTop < pinnedTop.current - 1) readPlace();
    };
  }, [liveSeq, session]);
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

  // While the answer is followed the list scrolls every frame, and the blocks each scroll brings into
  // view are laid out only in the next frame: reading the list's place on that scroll would lay the
  // page out once more each frame. The follower's own scroll is let pass unread; any other is read (a
  // reader's scroll reported with the follower's is seen by the follower before it scrolls again, or
  // when the answer ends).
  function onListScroll() {
    if (liveSeq !== undefined && following.current && ownScroll.current) {
      ownScroll.current = false;
      return;
    }
    readPlace();
  }

  function readPlace() {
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

  // Every source ends here: each file the core read becomes a chip, refusals included, which say why.
  const addFiles = useCallback((files: AttachedFile[]) => {
    setChips((c) => [...c, ...files.map((file) => ({ key: nextChip.current++, file, cut: cutNote(file) }))]);
  }, []);

  function attach() {
    fileCommands.pick().then(addFiles, (e) => setNotes([errorText(e)]));
  }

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

  const problems = chips.map((c) => refusal(c.file, acceptsPictures));

  async function send() {
    following.current = true;
    setBehind(false);
    const going = chips.filter((_, i) => problems[i] === null).map((c) => c.file);
    const input = {
      text: draft,
      pictures: going.filter((f) => f.kind === 'image').map((f) => f.image as string),
      files: going.filter((f) => f.kind === 'text').map((f) => ({ name: f.name, text: f.text as string })),
      attachments: going.map(sentAttachment),
    };
    // The chips stay until the message is saved: a refused send keeps them for the next try.
    if (await store.send(session, input)) {
      setDraft('');
      setChips((c) => c.filter((x) => !going.includes(x.file)));
      setNotes([]);
    }
  }

  function onKey(e: KeyboardEvent<HTMLTextAreaElement>) {
    // An Escape that cancelled a recording (the microphone's own handler took it first) is not also a stop.
    if (e.key === 'Escape' && live && !e.nativeEvent.defaultPrevented) {
      e.preventDefault();
      void store.stop(session);
      return;
    }
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      void send();
    }
  }

  // A pasted file or picture goes through the core's per-file step like a chosen one; text pastes as text.
  function onPaste(e: ClipboardEvent<HTMLTextAreaElement>) {
    const list = Array.from(e.clipboardData.items)
      .filter((i) => i.kind === 'file')
      .map((i) => i.getAsFile())
      .filter((f): f is File => f !== null);
    if (list.length === 0) return;
    e.preventDefault();
    pasted(list).then(addFiles, (x) => setNotes([errorText(x)]));
  }

  const lastSeq = messages.length > 0 ? messages[messages.length - 1].seq : -1;
  const onRegenerate = useCallback(() => store.regenerate(session), [store, session]);
  const replies = useMemo<Replies>(
    () => ({ decide: (d, chosen) => void store.decide(session, d, chosen), answer: (a) => void store.answerQuestions(session, a) }),
    [store, session],
  );
  const reach = () => store.reachForModel(session);
  const empty = messages.length === 0 && !live && !chat.loading && !loadError;

  return (
    <section className="chat" aria-label="Conversation">
      <header className="chat-head">
        <Picker session={session} onGo={onGo} />
        <BrowserButton />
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
          ...(live ? [<MessageItem key={live.seq} m={liveMessage(live.seq)} liveIn={session} streamed canRegenerate={false} onRegenerate={onRegenerate} replies={replies} />] : []),
        ]}
      </ol>
      <ReviewPanel chatId={chat.id} messages={messages} />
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
        <MicPanel dictation={dictation} state={mic} />
        {chips.length > 0 && (
          <ul className="attachments" aria-label="Attached">
            {chips.map((c, i) => (
              <FileChip
                key={c.key}
                f={sentAttachment(c.file)}
                src={c.file.kind === 'image' ? c.file.image : null}
                problem={problems[i]}
                note={problems[i] === null ? c.cut : null}
                onRemove={() => setChips((all) => all.filter((x) => x.key !== c.key))}
              />
            ))}
          </ul>
        )}
        <label className="visually-hidden" htmlFor="composer-text">
          Message
        </label>
        <textarea
          id="composer-text"
          ref={box}
          value={draft}
          placeholder={target ? 'Message (Enter sends, Shift+Enter for a new line)' : 'Message (choose a model above)'}
          onChange={(e) => setDraft(e.target.value)}
          onKeyDown={onKey}
          onPaste={onPaste}
          onFocus={reach}
          rows={3}
        />
        <DataPicker session={session} chatId={chat.id} target={target} />
        <ToolsMenu chatId={chat.id} />
        <button type="button" className="attach" aria-label="Attach files" onClick={attach}>
          Attach
        </button>
        <MicButton dictation={dictation} />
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
});
