// Dictation for one message box: the microphone button's state, from the click that starts a
// recording to the text written into the box, and the offer of the larger speech model. Each message
// box has its own controller; when the box goes away the controller stops listening and cancels a
// recording that runs.
import { speech, type ModelDownloadProgress, type SpeechLevel } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { LoadedStore } from '../core/store';
import { keepText, storedText } from '../core/storage';
import { modelDownloads } from '../models/downloads';
import { kSpeechDidntDownload, kSpeechModelBytes, kSpeechModelId, startSpeechModelDownload } from './model';

export const kNothingHeard = 'Nothing was heard. Speak a little closer to the microphone and try again.';
export const kTip = 'Tip: for better accuracy (names, accents, other languages), get the larger speech model in Settings → Speech.';
export const kSpeechReady = 'Speech is ready: click the microphone and speak.';
export const kCouldntWrite = "Couldn't write down what was said";
export const kTipShownKey = 'vm.speech.tipShown';
// A note or an error closes by itself after this long.
export const kNoteMs = 8000;

export type MicState =
  | { kind: 'idle'; note: string | null }
  | { kind: 'needsModel' }
  | { kind: 'downloading'; received: number; total: number }
  | { kind: 'starting' }
  | { kind: 'recording'; seconds: number; level: number }
  | { kind: 'transcribing' }
  | { kind: 'error'; message: string };

const kIdle: MicState = { kind: 'idle', note: null };

// The box's text with `text` written over the selection [start, end) (at the caret when they meet, at
// the end without either), with a blank before and after only where the neighbours need one; and
// where the caret goes after it.
export function writeInto(value: string, start: number | null, end: number | null, text: string): { value: string; caret: number } {
  const from = start ?? value.length;
  const to = Math.max(from, end ?? from);
  const before = value.slice(0, from);
  const after = value.slice(to);
  const lead = before !== '' && !/\s$/.test(before) ? ' ' : '';
  const trail = after !== '' && !/^\s/.test(after) ? ' ' : '';
  const written = before + lead + text + trail;
  return { value: written + after, caret: written.length };
}

export class Dictation extends LoadedStore {
  private state: MicState = kIdle;
  private usedBuiltIn = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private gone = false;
  private asking = false;

  // `write` puts the transcript into the message box.
  constructor(private readonly write: (text: string) => void) {
    super();
  }

  view(): MicState {
    return this.state;
  }

  busy(): boolean {
    const k = this.state.kind;
    return k === 'starting' || k === 'transcribing' || k === 'downloading';
  }

  async click(): Promise<void> {
    const s = this.state;
    if (s.kind === 'recording') return this.finish();
    // A second click while the first still asks whether a model is there would start a second recording.
    if (this.busy() || this.asking) return;
    if (s.kind === 'needsModel') return this.set(kIdle);
    try {
      this.asking = true;
      let status: Awaited<ReturnType<typeof speech.status>>;
      try {
        status = await speech.status();
      } finally {
        this.asking = false;
      }
      if (this.gone) return;
      if (!status.modelReady) return this.set({ kind: 'needsModel' });
      this.usedBuiltIn = status.using === 'builtIn';
      this.set({ kind: 'starting' });
      await speech.start();
      if (this.gone) {
        await speech.cancel().catch(() => {});
        return;
      }
      this.set({ kind: 'recording', seconds: 0, level: 0 });
    } catch (e) {
      this.set({ kind: 'error', message: errorText(e) });
    }
  }

  // Escape: only a recording is cancelled.
  async cancel(): Promise<void> {
    if (this.state.kind !== 'recording') return;
    this.set(kIdle);
    await speech.cancel().catch(() => {});
  }

  // "Not now", or a click on a note or an error.
  close(): void {
    if (this.state.kind === 'needsModel' || this.state.kind === 'error' || (this.state.kind === 'idle' && this.state.note !== null)) this.set(kIdle);
  }

  async download(): Promise<void> {
    this.set({ kind: 'downloading', received: 0, total: kSpeechModelBytes });
    try {
      await startSpeechModelDownload((d, r) => modelDownloads().start(d, r));
    } catch (e) {
      this.set({ kind: 'error', message: errorText(e) || kSpeechDidntDownload });
    }
  }

  override async dispose(): Promise<void> {
    this.gone = true;
    this.clearTimer();
    const recording = this.state.kind === 'recording';
    await super.dispose();
    if (recording) await speech.cancel().catch(() => {});
  }

  protected async init(): Promise<void> {
    this.unlisten.push(
      await listen<SpeechLevel>('speech-level', (p) => {
        if (this.state.kind === 'recording') this.set({ kind: 'recording', seconds: p.seconds, level: p.level });
      }),
      await listen<ModelDownloadProgress>('download-progress', (p) => this.onDownload(p)),
    );
    if (this.gone) await super.dispose();
  }

  private async finish(): Promise<void> {
    this.set({ kind: 'transcribing' });
    let text: string;
    try {
      text = (await speech.stop()).trim();
    } catch (e) {
      if (!this.gone) this.set({ kind: 'error', message: errorText(e) || kCouldntWrite });
      return;
    }
    if (this.gone) return;
    if (text === '') return this.set({ kind: 'error', message: kNothingHeard });
    this.write(text);
    if (this.usedBuiltIn && storedText(kTipShownKey) !== '1') {
      keepText(kTipShownKey, '1');
      return this.set({ kind: 'idle', note: kTip });
    }
    this.set(kIdle);
  }

  private onDownload(p: ModelDownloadProgress): void {
    if (p.modelId !== kSpeechModelId) return;
    if (p.state === 'done') return this.set({ kind: 'idle', note: kSpeechReady });
    if (p.state === 'failed' || p.state === 'cancelled') return this.set({ kind: 'error', message: p.error || kSpeechDidntDownload });
    this.set({ kind: 'downloading', received: p.receivedBytes, total: p.totalBytes > 0 ? p.totalBytes : kSpeechModelBytes });
  }

  private set(state: MicState): void {
    this.clearTimer();
    this.state = state;
    if (state.kind === 'error' || (state.kind === 'idle' && state.note !== null)) this.timer = setTimeout(() => this.set(kIdle), kNoteMs);
    this.notify();
  }

  private clearTimer(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }
}

// The clock of a recording: m:ss.
export function clockText(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

// The width of the ring around the button while recording, in pixels.
export const ringWidth = (level: number) => 2 + Math.round(Math.min(1, level * 3) * 6);
