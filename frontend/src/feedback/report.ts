// The crash banner and the one "Report a problem" form of the app: the crash the last run left, the
// form's text, pictures, log switch and log view, and the sending. The form's text lives here, so
// nothing typed is lost when the form's screen goes away and comes back.
import { feedback } from '../core/commands';
import { errorText, underSubject } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { captureWindow, kMaxPictures, prepareCapture, reportPicture, toJpeg, twoFrames } from './pictures';

export const kCrashBanner = 'Velmoran ran into an error last time. Sending a report helps us fix it.';
export const kCrashGoesAlong = 'The details of the last crash go with this report.';
export const kLogSwitch = 'Include diagnostic logs (no chats or keys)';
export const kPicturesWarning = "Screenshots can show your chats. Remove any you'd rather not send; you can also paste one into the box.";
export const kNothingLogged = 'Nothing logged yet.';
export const kSent = 'Report sent. Thank you';
export const kCouldntSend = "Couldn't send the report";
export const kMaxReportChars = 5000;
// The notice after sending goes by itself after this long.
export const kNoticeMs = 8000;
// A capture that takes longer than this (a window with a very long conversation) is given up: the form
// opens without it rather than keep the user waiting.
export const kCaptureLimitMs = 5000;
const kCaptureMark = 'velmoran-capture-start';
export const kCaptureMeasure = 'velmoran-capture';

export interface ReportDraft {
  text: string;
  images: string[];
  includeLogs: boolean;
  crash: string | null;
  // The log tail while it is shown; null while hidden.
  logs: string | null;
  logsError: string | null;
  sending: boolean;
  error: string | null;
}

export interface ReportView {
  // The crash text the last run left, while its banner shows.
  crash: string | null;
  // The window is being captured: the form opens next.
  opening: boolean;
  form: ReportDraft | null;
  notice: string | null;
}

export interface ReportDeps {
  capture: () => Promise<string>;
  // Does ahead what the capture needs first.
  prepare: () => Promise<void>;
  frames: () => Promise<void>;
  convert: (url: string) => Promise<string>;
}

const kDefaults: ReportDeps = { capture: captureWindow, prepare: prepareCapture, frames: twoFrames, convert: toJpeg };

function withinLimit<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const limit = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error('The capture took too long.')), ms);
  });
  return Promise.race([work, limit]).finally(() => clearTimeout(timer));
}

export class ReportStore extends LoadedStore {
  private current: ReportView = { crash: null, opening: false, form: null, notice: null };
  private noticeTimer: ReturnType<typeof setTimeout> | null = null;
  private modelInUse: () => string | null = () => null;

  private deps: ReportDeps = kDefaults;

  // Tests put in what the window would do (capture, frames, picture conversion).
  configure(deps: Partial<ReportDeps>): void {
    this.deps = { ...this.deps, ...deps };
  }

  view(): ReportView {
    return this.current;
  }

  // The model a report names: the one the chat on screen uses.
  setModelSource(source: () => string | null): void {
    this.modelInUse = source;
  }

  dismissCrash(): void {
    this.update({ crash: null });
    feedback.forgetCrash().catch(() => {});
  }

  // Opens the form (one at a time): after two frames the window is captured as its first picture; the
  // form opens without one when the capture fails. A crash text goes along when given.
  async open(options: { text?: string; crash?: string | null } = {}): Promise<void> {
    if (this.current.form || this.current.opening) return;
    this.update({ opening: true });
    let images: string[] = [];
    try {
      await this.deps.frames();
      // The capture's time, for the benchmark that weighs it against WebKit's own snapshot.
      globalThis.performance?.mark?.(kCaptureMark);
      images = [await withinLimit(this.deps.capture(), kCaptureLimitMs)];
      globalThis.performance?.measure?.(kCaptureMeasure, kCaptureMark);
    } catch {
      images = [];
    }
    const crash = options.crash ?? null;
    this.update({
      opening: false,
      // The banner goes once its form is open.
      crash: crash !== null && crash === this.current.crash ? null : this.current.crash,
      form: { text: options.text ?? '', images, includeLogs: true, crash, logs: null, logsError: null, sending: false, error: null },
    });
  }

  // Readies the window's capture (the app menu calls it as it opens), so the form's capture doesn't pay
  // for what can be done once. A failure here leaves the work to the capture. Not done on its own at
  // idle: it is one long task on the page's main thread, and an answer streaming meanwhile would stall
  // for a frame of it.
  prepareCapture(): void {
    this.deps.prepare().catch(() => {});
  }

  reportCrash(): Promise<void> {
    return this.open({ crash: this.current.crash });
  }

  setText(text: string): void {
    this.edit({ text: text.slice(0, kMaxReportChars) });
  }

  setIncludeLogs(on: boolean): void {
    this.edit({ includeLogs: on });
  }

  // Adds files or pasted pictures, in order: unreadable ones are skipped, and beyond three the rest
  // are dropped.
  async addPictures(files: Blob[]): Promise<void> {
    for (const file of files) {
      const form = this.current.form;
      if (!form || form.images.length >= kMaxPictures) return;
      let url: string;
      try {
        url = await reportPicture(file, this.deps.convert);
      } catch {
        continue;
      }
      const now = this.current.form;
      if (!now || now.images.length >= kMaxPictures) return;
      this.edit({ images: [...now.images, url] });
    }
  }

  removePicture(index: number): void {
    const form = this.current.form;
    if (form) this.edit({ images: form.images.filter((_, i) => i !== index) });
  }

  async showLogs(): Promise<void> {
    try {
      const text = await feedback.logs();
      this.edit({ logs: text.trim() === '' ? kNothingLogged : text, logsError: null });
    } catch (e) {
      this.edit({ logs: null, logsError: errorText(e) });
    }
  }

  hideLogs(): void {
    this.edit({ logs: null, logsError: null });
  }

  canSend(): boolean {
    const form = this.current.form;
    return !!form && !form.sending && form.text.trim() !== '';
  }

  async send(): Promise<void> {
    const form = this.current.form;
    if (!form || !this.canSend()) return;
    this.edit({ sending: true, error: null });
    try {
      await feedback.send({ text: form.text.trim(), images: form.images, model: this.modelInUse(), includeLogs: form.includeLogs, crash: form.crash });
    } catch (e) {
      this.edit({ sending: false, error: underSubject(kCouldntSend, errorText(e)) });
      return;
    }
    if (form.crash !== null) await feedback.forgetCrash().catch(() => {});
    this.update({ form: null });
    this.showNotice(kSent);
  }

  cancel(): void {
    if (this.current.form?.sending) return;
    this.update({ form: null });
  }

  closeNotice(): void {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = null;
    this.update({ notice: null });
  }

  override async dispose(): Promise<void> {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    await super.dispose();
  }

  // The crash the last run left, asked once at start.
  protected async init(): Promise<void> {
    try {
      const crash = await feedback.pendingCrash();
      if (crash) this.update({ crash });
    } catch {
      // no banner without an answer
    }
  }

  private showNotice(text: string): void {
    if (this.noticeTimer !== null) clearTimeout(this.noticeTimer);
    this.noticeTimer = setTimeout(() => this.closeNotice(), kNoticeMs);
    this.update({ notice: text });
  }

  private edit(change: Partial<ReportDraft>): void {
    const form = this.current.form;
    if (form) this.update({ form: { ...form, ...change } });
  }

  private update(change: Partial<ReportView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new ReportStore());

export const reports = (): ReportStore => shared.get();

// Tests start each case with a store of their own.
export const resetReports = (): Promise<void> => shared.reset();
