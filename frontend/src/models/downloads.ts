// The app's one model download service: every page that downloads models (chat models, speech, pictures,
// videos) starts, pauses, resumes, cancels and deletes them here, and every page shows the same state.
// The core only moves the bytes; this service keeps each request in the model's description so that a
// download can resume after a restart, and follows "download-progress" for every model, also for
// downloads another page started. A folder with unfinished files and no running download is paused.
import { local, type DownloadRequest, type ModelDownloadProgress } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { kNoSpeed, nextSpeed, type DownloadLine, type SpeedTrack } from './downloadLine';
import { addOnFolderOf, type ModelEntry } from './facts';
import { kOneAtATime, ManagerRefusal, modelManager, type ModelManager } from './manager';

export const kNoRequest = "This download can't be resumed: the app no longer knows where it came from. Cancel it and download the model again.";

export interface Download extends DownloadLine {
  modelId: string;
  name: string;
  // The core's task for it runs (as far as its events tell).
  running: boolean;
}

interface Entry {
  download: Download;
  track: SpeedTrack;
}

function object(v: unknown): Record<string, unknown> | null {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

// The request a description keeps under `download`, or null when it holds none that could be sent.
export function storedRequest(modelId: string, info: unknown): DownloadRequest | null {
  const d = object(object(info)?.download);
  if (!d || !Array.isArray(d.files) || d.files.length === 0) return null;
  const files = [];
  for (const f of d.files) {
    const o = object(f);
    if (!o || typeof o.url !== 'string' || typeof o.name !== 'string' || typeof o.sizeBytes !== 'number') return null;
    files.push({ url: o.url, name: o.name, sizeBytes: o.sizeBytes, sha256: typeof o.sha256 === 'string' ? o.sha256 : null });
  }
  return { modelId, files, sha256: typeof d.sha256 === 'string' ? d.sha256 : null };
}

// The download's size as its description knows it: the declared sizes, else the header's estimate.
export function knownTotal(info: unknown): number {
  const i = object(info);
  const files = object(i?.download)?.files;
  const declared = Array.isArray(files) ? files.reduce((s: number, f) => s + (typeof object(f)?.sizeBytes === 'number' ? (object(f)?.sizeBytes as number) : 0), 0) : 0;
  if (declared > 0) return declared;
  return typeof i?.downloadBytes === 'number' && i.downloadBytes > 0 ? i.downloadBytes : 0;
}

const nameOf = (e: ModelEntry | undefined, id: string) => {
  const n = object(e?.info)?.name;
  return typeof n === 'string' && n.trim() !== '' ? n : id;
};

export class DownloadService extends LoadedStore {
  private entries = new Map<string, Entry>();
  // Requests this run started or resumed; after a restart they come from the descriptions.
  private requests = new Map<string, DownloadRequest>();
  private totals = new Map<string, number>();
  private resumeQueued = new Set<string>();
  private folders: ModelEntry[] | null = null;
  private current: Download[] = [];

  constructor(
    private readonly manager: ModelManager = modelManager(),
    private readonly now: () => number = () => performance.now(),
  ) {
    super();
  }

  view(): Download[] {
    return this.current;
  }

  get(id: string): Download | undefined {
    return this.entries.get(id)?.download;
  }

  // Saves the description (with the request in it) first, so that the download can always be resumed.
  async start(description: Record<string, unknown>, request: DownloadRequest): Promise<void> {
    await this.load();
    const id = request.modelId;
    const info = { ...description, download: { files: request.files, sha256: request.sha256 } };
    await local.saveInfo(id, info);
    this.requests.set(id, request);
    this.totals.set(id, knownTotal(info));
    this.set(id, { state: 'downloading', receivedBytes: 0, totalBytes: this.totals.get(id) ?? 0, error: null, running: true, name: nameOf({ id, source: 'app', files: [], info }, id) }, true);
    try {
      await local.download(request);
    } catch (e) {
      this.entries.delete(id);
      this.publish();
      throw e;
    }
  }

  async pause(id: string): Promise<void> {
    await local.pause(id);
  }

  // While the task still runs (paused, but its "paused" has not come yet) the core would answer null and
  // start nothing: the resume waits for the task's last event. A model's image add-on is a download of
  // its own that may stand paused too (the window closed before it finished): it is taken up with the
  // model, as the model would otherwise be ready without it.
  async resume(id: string): Promise<void> {
    await this.load();
    const request = this.requestFor(id);
    if (!request) throw new ManagerRefusal(kNoRequest);
    const entry = this.entries.get(id);
    if (entry?.download.running) this.resumeQueued.add(id);
    else await this.send(id, request);
    const addOn = addOnFolderOf(id);
    const addOnRequest = this.entries.get(addOn)?.download.state === 'paused' ? this.requestFor(addOn) : null;
    if (addOnRequest && !this.entries.get(addOn)?.download.running) await this.send(addOn, addOnRequest);
  }

  // Without a running task the core deletes the folder at once and sends no event.
  async cancel(id: string): Promise<void> {
    await this.load();
    this.resumeQueued.delete(id);
    const running = this.entries.get(id)?.download.running ?? false;
    await local.cancel(id);
    if (running) return;
    this.forget(id);
    await this.manager.refresh();
  }

  // Deletes the model and its image add-on; the core stops the model's servers first. A model that is
  // answering a chat in the app is not taken away from under its answer.
  async remove(id: string): Promise<void> {
    if (this.manager.isAnswering(id)) throw new ManagerRefusal(kOneAtATime);
    this.resumeQueued.delete(id);
    await local.remove(id);
    this.forget(id);
    const addOn = addOnFolderOf(id);
    if (this.manager.view().folders.some((f) => f.id === addOn)) {
      await local.remove(addOn);
      this.forget(addOn);
    }
    await this.manager.refresh();
  }

  // The first use follows the core's events, then reads the folders (through the manager's scan).
  protected async init(): Promise<void> {
    this.unlisten.push(await listen<ModelDownloadProgress>('download-progress', (p) => this.onProgress(p)));
    this.unlisten.push(this.manager.subscribe(() => this.onFolders()));
    await this.manager.load();
    this.onFolders();
  }

  private requestFor(id: string): DownloadRequest | null {
    const known = this.requests.get(id);
    if (known) return known;
    return storedRequest(id, this.folders?.find((f) => f.id === id && f.source === 'app')?.info);
  }

  private async send(id: string, request: DownloadRequest): Promise<void> {
    const before = this.entries.get(id)?.download;
    this.requests.set(id, request);
    this.set(id, { ...(before ?? this.blank(id)), state: 'downloading', error: null, running: true }, true);
    try {
      await local.download(request);
    } catch (e) {
      if (before) this.set(id, before, true);
      else this.entries.delete(id);
      this.publish();
      throw e;
    }
  }

  private onProgress(p: ModelDownloadProgress): void {
    const id = p.modelId;
    const entry = this.entries.get(id);
    const base = entry?.download ?? this.blank(id);
    const totalBytes = p.totalBytes > 0 ? p.totalBytes : (this.totals.get(id) ?? base.totalBytes);
    switch (p.state) {
      case 'downloading': {
        const track = nextSpeed(entry?.download.state === 'downloading' ? entry.track : kNoSpeed, p.receivedBytes, this.now());
        this.entries.set(id, { download: { ...base, state: 'downloading', receivedBytes: p.receivedBytes, totalBytes, error: null, running: true, speed: track.speed }, track });
        this.publish();
        return;
      }
      case 'verifying':
        this.set(id, { ...base, state: 'verifying', receivedBytes: p.receivedBytes, totalBytes, error: null, running: true }, true);
        return;
      case 'paused':
      case 'failed':
        this.set(id, { ...base, state: p.state, receivedBytes: p.receivedBytes, totalBytes, error: p.state === 'failed' ? (p.error ?? null) : null, running: false }, true);
        this.ended(id);
        return;
      case 'done':
      case 'cancelled':
        this.resumeQueued.delete(id);
        this.forget(id);
        void this.manager.refresh();
        return;
    }
  }

  private ended(id: string): void {
    if (!this.resumeQueued.delete(id)) return;
    const request = this.requestFor(id);
    if (request) this.send(id, request).catch((e) => this.set(id, { ...(this.get(id) ?? this.blank(id)), state: 'failed', error: errorText(e), running: false }, true));
  }

  // After each scan: a folder of ours with unfinished files (or none yet) and no running download is
  // paused at the bytes present; an entry whose folder is whole again, or gone with nothing to resume, goes.
  private onFolders(): void {
    const folders = this.manager.view().folders;
    if (folders === this.folders) return;
    this.folders = folders;
    const ours = new Map(folders.filter((f) => f.source === 'app').map((f) => [f.id, f]));
    for (const f of ours.values()) {
      // A download stopped before its first bytes leaves a folder with only its description.
      const unfinished = f.files.some((x) => x.partial) || (f.files.length === 0 && storedRequest(f.id, f.info) !== null);
      if (!unfinished) continue;
      const entry = this.entries.get(f.id);
      if (entry?.download.running) continue;
      const present = f.files.reduce((s, x) => s + x.sizeBytes, 0);
      const total = this.totals.get(f.id) ?? knownTotal(f.info);
      this.totals.set(f.id, total);
      const name = nameOf(f, f.id);
      if (entry?.download.state === 'failed') this.set(f.id, { ...entry.download, name, receivedBytes: present, totalBytes: total }, false);
      else this.set(f.id, { ...(entry?.download ?? this.blank(f.id)), name, state: 'paused', receivedBytes: present, totalBytes: total, error: null, running: false }, true);
    }
    for (const [id, entry] of [...this.entries]) {
      if (entry.download.running) continue;
      const f = ours.get(id);
      const whole = f !== undefined && f.files.length > 0 && !f.files.some((x) => x.partial);
      if (whole || (f === undefined && !this.requests.has(id))) this.entries.delete(id);
    }
    this.publish();
  }

  private blank(id: string): Download {
    const f = this.folders?.find((x) => x.id === id && x.source === 'app');
    return { modelId: id, name: nameOf(f, id), state: 'downloading', receivedBytes: 0, totalBytes: this.totals.get(id) ?? 0, error: null, speed: 0, running: false };
  }

  private set(id: string, d: Omit<Download, 'modelId' | 'speed'> & Partial<Pick<Download, 'speed'>>, resetSpeed: boolean): void {
    const old = this.entries.get(id);
    const track = resetSpeed || !old ? kNoSpeed : old.track;
    this.entries.set(id, { download: { ...d, modelId: id, speed: track.speed }, track });
    this.publish();
  }

  private forget(id: string): void {
    this.entries.delete(id);
    this.requests.delete(id);
    this.totals.delete(id);
    this.publish();
  }

  private publish(): void {
    this.current = [...this.entries.values()].map((e) => e.download);
    this.notify();
  }
}

const shared = appShared(() => new DownloadService());

export const modelDownloads = (): DownloadService => shared.get();

// Tests start each case with a service of its own.
export const resetModelDownloads = (): Promise<void> => shared.reset();
