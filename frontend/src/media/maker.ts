// The picture and video makers: which model and size a picture or video gets on this computer, what it
// costs here, and the making itself, one at a time for pictures made here and videos: the engine
// installed when needed, room made by pausing chat models, the image server started for the model, the
// job followed with its previews, and the server stopped again (five minutes after a picture, at once
// after a video). Hosted pictures do not wait in the queue. The chat's tools, the local API and the
// settings pages share the one maker.
import { accountState } from '../account/state';
import { readHostedImage } from '../account/service';
import { dataUrlBytes } from '../core/base64';
import { account, media, type GenerationProgress, type ImageModelFile } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { keepText, storedText } from '../core/storage';
import { modelDownloads, type Download, type DownloadService } from '../models/downloads';
import type { ModelEntry } from '../models/facts';
import type { HardwareProfile } from '../models/hardware';
import { modelManager, type ModelManager } from '../models/manager';
import { downloadBytes, imageModel, kImageModels, kRecommendable, kSampleMethod, kVideoModels, videoModel, type ImageModel, type MediaFile, type MediaModel, type VideoModel } from './catalogue';
import { canvasPictures, type PictureTools } from './pictures';
import {
  fitSize,
  imageEstimate,
  kHostedPlace,
  kShapes,
  kSizes,
  localPlace,
  machineOf,
  modelFilesGB,
  nextImageSpeed,
  planVideo,
  ratioOf,
  validSpeeds,
  videoEstimate,
  videoMisfit,
  videoSpeed,
  type Machine,
  type Place,
  type Shape,
  type Size,
  type SizeChoice,
  type Speed,
  type VideoPlan,
} from './sizes';
import { kDownloadFailed, mediaDescription, mediaDownloadRequest, testOverrides, type TestOverrides } from './sources';

export const kKeys = {
  imageModel: 'vm.image.model',
  imageSize: 'vm.image.size',
  imageShape: 'vm.image.shape',
  imageCloud: 'vm.image.cloud',
  imageSpeed: 'vm.image.speed',
  videoModel: 'vm.video.model',
  videoSpeed: 'vm.video.speed',
} as const;

export const kWaiting = 'Waiting for the other picture or video to finish…';
export const kNoImageModel = "I can't make pictures yet: no image model is downloaded. You can download one in **Settings → Image generation**.";
export const kNoVideoModel =
  "I can't make videos yet: no video model that fits this computer is downloaded. You can download one in **Settings → Video generation**.";
export const kImageEngineNote = 'Getting the image engine ready (first time only)…';
export const kImageEngineFailed = 'The image engine could not be installed';
export const kVideoEngineNote = 'Getting the engine ready (first time only)…';
export const kVideoEngineFailed = 'The engine could not be installed';
export const kPausingNote = 'Pausing the chat model to make room in memory…';
export const kNoRoomForPicture =
  "There isn't room in memory for this while other chats' models are answering. Wait for them to finish, then ask again.";
export const kCreatingNote = 'Creating the image…';
export const kMakingVideoNote = 'Making the video…';
export const loadingNote = (name: string) => `Loading ${name}…`;
export const hostedNote = (name: string) => `Creating the image with ${name}…`;
export const kStoppedPicture = 'Stopped.';

// A picture's estimate here may be at most this to be recommended.
const kQuickSeconds = 180;
export const kIdleStopMs = 300_000;

export class MakerRefusal extends Error {
  constructor(sentence: string) {
    super(sentence);
    this.name = 'MakerRefusal';
  }
}

export interface HostedImageModel {
  id: string;
  name: string;
}

export interface ImageRow {
  model: ImageModel;
  installed: boolean;
  fits: boolean;
  download: Download | null;
  // Seconds for a picture of the chosen size here, and whether it rests on a measurement.
  estimate: number;
  measured: boolean;
}

export interface VideoRow {
  model: VideoModel;
  installed: boolean;
  misfit: string | null;
  download: Download | null;
  plan: VideoPlan;
  estimate: number;
  measured: boolean;
}

export interface MakerView {
  machine: Machine;
  images: ImageRow[];
  videos: VideoRow[];
  recommendedImage: ImageModel;
  chosenImage: ImageModel;
  recommendedVideo: VideoModel | null;
  chosenVideo: VideoModel | null;
  size: SizeChoice;
  shape: Shape;
  // The hosted picture models the account offers (the chosen one first when no longer listed).
  hosted: HostedImageModel[];
  // The chosen hosted model, when pictures are made hosted; null for this computer.
  cloud: string | null;
  // A picture or video is being made, and how many wait.
  busy: boolean;
  error: string | null;
}

export interface PictureRequest {
  prompt: string;
  size: Size;
  // Made elsewhere than the usual place (the user's choice on the question).
  elsewhere?: boolean;
  signal?: AbortSignal;
  onNote?: (text: string, preview: string | null) => void;
  // The chat model that serves the asking chat: it may be paused too.
  servingModel?: string | null;
}

export interface PictureMade {
  id: string;
  width: number;
  height: number;
  seed: number;
  prompt: string;
  model: string;
  seconds: number;
  hosted: boolean;
}

export interface VideoRequest {
  prompt: string;
  shape: 'landscape' | 'portrait';
  seconds?: number | null;
  // A stored picture's id to start from.
  fromPicture?: string | null;
  signal?: AbortSignal;
  onNote?: (text: string, preview: string | null) => void;
  servingModel?: string | null;
}

export interface VideoMade {
  id: string;
  width: number;
  height: number;
  frames: number;
  fps: number;
  seed: number;
  prompt: string;
  model: string;
  seconds: number;
}

// Where a picture is made, as the chat's tool offers it.
export interface PicturePlace {
  hosted: boolean;
  name: string;
  place: Place;
  estimate(size: Size): number;
}

export interface Timers {
  set(f: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface MakerDeps {
  manager: ModelManager;
  downloads: DownloadService;
  pictures: PictureTools;
  timers: Timers;
  // Milliseconds, for the seconds a job takes.
  now: () => number;
  hostedModels: () => HostedImageModel[];
}

const kStopped = () => new DOMException('The request was stopped.', 'AbortError');

function readJson(key: string): unknown {
  const t = storedText(key);
  if (t === null) return null;
  try {
    return JSON.parse(t);
  } catch {
    return null;
  }
}

const sizeChoice = (v: string | null): SizeChoice | null => (v === 'large' || v === 'medium' || v === 'small' ? v : null);
const shapeChoice = (v: string | null): Shape | null => ((kShapes as readonly (string | null)[]).includes(v) ? (v as Shape) : null);

function hostedFromAccount(): HostedImageModel[] {
  const usage = accountState().view().usage;
  return usage.kind === 'read' ? usage.status.imageModels.map((m) => ({ id: m.id, name: m.name })) : [];
}


export class MediaMaker extends LoadedStore {
  private readonly deps: MakerDeps;
  // The window tests' sources and profile (none in a user's copy).
  private overrides: () => TestOverrides = () => ({ sources: null, profile: null });
  private busy = false;
  private waiters: (() => void)[] = [];
  private idleStop: unknown = null;
  // Chat models stopped to make room, to be started again.
  private paused = new Set<string>();
  private error: string | null = null;
  private current: MakerView | null = null;

  constructor(deps: Partial<MakerDeps> = {}) {
    super();
    this.deps = {
      manager: deps.manager ?? modelManager(),
      downloads: deps.downloads ?? modelDownloads(),
      pictures: deps.pictures ?? canvasPictures,
      timers: deps.timers ?? { set: (f, ms) => setTimeout(f, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) },
      now: deps.now ?? (() => performance.now()),
      hostedModels: deps.hostedModels ?? hostedFromAccount,
    };
  }

  view(): MakerView {
    this.current ??= this.compute();
    return this.current;
  }

  profile(): HardwareProfile | null {
    return this.overrides().profile ?? this.deps.manager.view().profile;
  }

  machine(): Machine {
    return machineOf(this.profile());
  }

  // All of the model's files present, complete and of their sizes.
  installed(m: MediaModel): boolean {
    const folder = this.folder(m.id);
    if (!folder) return false;
    return m.files.every((f) => folder.files.some((x) => x.name === f.name && !x.partial && x.sizeBytes === this.sizeOf(f)));
  }

  downloadSize(m: MediaModel): number {
    return m.files.reduce((s, f) => s + this.sizeOf(f), 0) || downloadBytes(m);
  }

  // A file's size: the catalogue's, unless the window tests' fixture stands in for it.
  private sizeOf(f: MediaFile): number {
    return this.overrides().sources?.[f.name]?.sizeBytes ?? f.sizeBytes;
  }

  // Choices. Using a picture model here also switches pictures to this computer.
  setImageModel(id: string): void {
    keepText(kKeys.imageModel, id);
    this.setCloud(null);
  }
  setSize(size: SizeChoice): void {
    keepText(kKeys.imageSize, size);
    this.changed();
  }
  setShape(shape: Shape): void {
    keepText(kKeys.imageShape, shape);
    this.changed();
  }
  // A hosted model's id, or null for this computer.
  setCloud(id: string | null): void {
    keepText(kKeys.imageCloud, id ?? '');
    this.changed();
  }
  setVideoModel(id: string): void {
    keepText(kKeys.videoModel, id);
    this.changed();
  }

  // Downloads, through the app's downloads service: the description first, then every file.
  async download(m: MediaModel): Promise<void> {
    await this.load();
    const request = await mediaDownloadRequest(m);
    if (!request) throw new MakerRefusal(kDownloadFailed);
    // A download also chooses the model (for videos, one that makes them from a description).
    if (m.kind === 'image') keepText(kKeys.imageModel, m.id);
    else if (m.fromText) keepText(kKeys.videoModel, m.id);
    this.changed();
    await this.deps.downloads.start(mediaDescription(m), request);
  }

  // Where pictures are made: hosted when chosen (and offered), or when nothing is installed here and
  // the account offers hosted models.
  picturePlace(elsewhere = false): PicturePlace | null {
    const here = this.localPlace();
    const there = this.hostedPlace();
    const hostedFirst = this.cloudChoice() !== null || (!here && there !== null);
    const first = hostedFirst ? there : here;
    const other = hostedFirst ? here : there;
    return elsewhere ? (other ?? first) : (first ?? other);
  }

  // The other place than the usual one, when there is one.
  otherPlace(): PicturePlace | null {
    const usual = this.picturePlace();
    const other = this.picturePlace(true);
    return usual && other && usual.hosted !== other.hosted ? other : null;
  }

  // The ratio of the stored shape (a square when none is stored).
  storedRatio(): number {
    return ratioOf(this.view().shape) ?? 1;
  }

  // Makes a picture; refused with the maker's sentence when none can be made.
  async makePicture(r: PictureRequest): Promise<PictureMade> {
    await this.load();
    const place = this.picturePlace(r.elsewhere);
    if (!place) throw new MakerRefusal(kNoImageModel);
    return this.noted(r.signal, place.hosted ? this.makeHosted(r, place) : this.makeLocal(r, place));
  }

  // The last failure is shown on the settings pages until something is made again.
  private async noted<T>(signal: AbortSignal | undefined, work: Promise<T>): Promise<T> {
    try {
      const made = await work;
      this.error = null;
      return made;
    } catch (e) {
      if (!signal?.aborted && !(e instanceof MakerRefusal)) this.error = errorText(e);
      throw e;
    } finally {
      this.changed();
    }
  }

  // The caller is done (a turn settled, a local API picture ended): with nothing waiting or being made,
  // the paused chat models come back, the image server stopped first.
  // With `wait`, until the models have started again (a turn that goes on needs its model back).
  async settle(options: { wait?: boolean } = {}): Promise<void> {
    if (this.busy || this.paused.size === 0) return;
    const paused = [...this.paused];
    this.paused.clear();
    this.cancelIdleStop();
    await media.stopServer().catch(() => {});
    const manager = this.deps.manager;
    const starts: Promise<unknown>[] = [];
    for (const id of paused) {
      // One changed or started meanwhile is left as it is.
      if (manager.model(id)?.state.kind !== 'off') continue;
      starts.push(manager.start(id).catch(() => {}));
    }
    if (options.wait) await Promise.all(starts);
  }

  // The chat model a video or picture of this chat would pause, for the tool that must know.
  pausedModels(): string[] {
    return [...this.paused];
  }

  async makeVideo(r: VideoRequest): Promise<VideoMade> {
    await this.load();
    return this.noted(r.signal, this.video(r));
  }

  private async video(r: VideoRequest): Promise<VideoMade> {
    const model = this.videoFor(r.fromPicture ? 'picture' : 'text');
    const backend = this.backend();
    if (!model || !backend) throw new MakerRefusal(kNoVideoModel);
    const m = this.machine();
    // 1. The plan.
    const plan = planVideo(model, m.videoBudgetGB, r.shape, r.seconds);
    await this.turn(r);
    // Only once it is this video's turn does an abort stop the server: before, the server is another's.
    const stopOnAbort = () => void media.stopServer().catch(() => {});
    r.signal?.addEventListener('abort', stopOnAbort, { once: true });
    try {
      this.cancelIdleStop();
      // 2. A starting chat model first; then the engine.
      await this.startingModels();
      this.check(r.signal);
      await this.ensureEngine(backend, kVideoEngineNote, kVideoEngineFailed, r);
      this.check(r.signal);
      // 3. Room for the files and the work memory.
      await this.makeRoom(modelFilesGB(model) + model.settings.workGB, backend !== 'cpu', r);
      this.check(r.signal);
      // 4. The server for the model, with the planned files.
      r.onNote?.(loadingNote(model.name), null);
      await media.startServer({ modelId: model.id, backend, files: plan.files, vaeOnCpu: plan.vaeOnCpu });
      this.check(r.signal);
      // 5. The video.
      r.onNote?.(kMakingVideoNote, null);
      const s = model.settings;
      const started = this.deps.now();
      const made = await media.generateVideo(
        {
          prompt: r.prompt,
          negativePrompt: model.negativePrompt,
          width: plan.width,
          height: plan.height,
          frames: plan.frames,
          fps: plan.fps,
          steps: s.steps,
          cfgScale: s.guidance,
          ...(s.flowShift !== null ? { flowShift: s.flowShift } : {}),
          sampleMethod: kSampleMethod,
          ...(s.highNoise ? { highNoise: { steps: s.highNoise.steps, cfgScale: s.highNoise.guidance } } : {}),
          ...(r.fromPicture ? { fromPicture: r.fromPicture } : {}),
        },
        (p: GenerationProgress) => r.onNote?.(`${kMakingVideoNote.slice(0, -1)}… step ${p.step} of ${p.totalSteps}`, p.preview ?? null),
      );
      const seconds = (this.deps.now() - started) / 1000;
      // 6. The speed, and the answer.
      const speed = videoSpeed(model, plan, seconds);
      if (speed !== null) this.keepVideoSpeed(model.id, speed);
      return { ...made, prompt: r.prompt, model: model.name, seconds };
    } finally {
      r.signal?.removeEventListener('abort', stopOnAbort);
      // 7. The server never stays up after a video.
      await media.stopServer().catch(() => {});
      this.release();
    }
  }

  // The video model for a video from a description or from a picture: the chosen one when it can, else
  // the first installed, fitting one in the order of preference that can.
  videoFor(kind: 'text' | 'picture'): VideoModel | null {
    const can = (v: VideoModel) => (kind === 'text' ? v.fromText : v.fromPicture);
    const chosen = this.view().chosenVideo;
    if (chosen && can(chosen) && this.usableVideo(chosen)) return chosen;
    return kVideoModels.find((v) => can(v) && this.usableVideo(v)) ?? null;
  }

  usableVideo(v: VideoModel): boolean {
    return this.installed(v) && videoMisfit(v, this.machine().videoBudgetGB) === null;
  }

  imageSpeed(id: string): Speed | null {
    return validSpeeds(readJson(kKeys.imageSpeed))[`${id}/${this.machine().onCard ? 'card' : 'cpu'}`] ?? null;
  }

  videoSpeedOf(id: string): number | null {
    return validSpeeds(readJson(kKeys.videoSpeed))[id]?.mean ?? null;
  }

  async dispose(): Promise<void> {
    this.cancelIdleStop();
    await super.dispose();
  }

  protected async init(): Promise<void> {
    this.unlisten.push(this.deps.manager.subscribe(() => this.changed()));
    this.unlisten.push(this.deps.downloads.subscribe(() => this.changed()));
    this.unlisten.push(accountState().subscribe(() => this.changed()));
    // The account's hosted usage says which hosted picture models there are.
    const account = accountState();
    void account.load().then(() => account.refreshUsage());
    this.overrides = await testOverrides();
    await Promise.all([this.deps.manager.load(), this.deps.downloads.load()]);
    this.changed();
  }

  // Pictures made here.
  private async makeLocal(r: PictureRequest, place: PicturePlace): Promise<PictureMade> {
    const model = this.view().chosenImage;
    const backend = this.backend();
    if (!this.installed(model) || !backend) throw new MakerRefusal(kNoImageModel);
    const m = this.machine();
    const preset = m.onCard ? model.card : model.processor;
    const size = fitSize(r.size, place.place);
    await this.turn(r);
    // 1. No idle stop now; an abort stops the server.
    this.cancelIdleStop();
    const stopOnAbort = () => void media.stopServer().catch(() => {});
    r.signal?.addEventListener('abort', stopOnAbort, { once: true });
    try {
      // 2. A chat model that is starting has started.
      await this.startingModels();
      this.check(r.signal);
      // 3. The engine.
      await this.ensureEngine(backend, kImageEngineNote, kImageEngineFailed, r);
      this.check(r.signal);
      // 4. Room in memory.
      await this.makeRoom(model.memoryGB, m.onCard, r);
      this.check(r.signal);
      // 5. The server for this model.
      const loaded = (await media.running()) === model.id;
      if (!loaded) {
        r.onNote?.(loadingNote(model.name), null);
        await media.startServer({ modelId: model.id, backend, files: model.files.map((f): ImageModelFile => ({ role: f.role, name: f.name })) });
      }
      this.check(r.signal);
      // 6. The picture.
      r.onNote?.(kCreatingNote, null);
      const started = this.deps.now();
      const made = await media.generate(
        { prompt: r.prompt, width: size.width, height: size.height, steps: preset.steps, cfgScale: preset.guidance, ...(preset.sampleMethod ? { sampleMethod: preset.sampleMethod } : {}) },
        (p) => r.onNote?.(`${kCreatingNote.slice(0, -1)}… step ${p.step} of ${p.totalSteps}`, p.preview ?? null),
      );
      const seconds = (this.deps.now() - started) / 1000;
      // 7. The speed, the stored choice, the answer.
      this.keepImageSpeed(model.id, seconds, preset.steps, size, loaded);
      if (storedText(kKeys.imageModel) === null) keepText(kKeys.imageModel, model.id);
      // 8. The idle stop, unless chat models wait for the memory.
      if (this.paused.size === 0) this.scheduleIdleStop(model.id);
      return { id: made.id, width: made.width, height: made.height, seed: made.seed, prompt: r.prompt, model: model.name, seconds, hosted: false };
    } finally {
      r.signal?.removeEventListener('abort', stopOnAbort);
      this.release();
      this.changed();
    }
  }

  private async makeHosted(r: PictureRequest, place: PicturePlace): Promise<PictureMade> {
    const id = this.cloudChoice() ?? this.deps.hostedModels()[0]?.id;
    const name = place.name;
    const size = fitSize(r.size, place.place);
    r.onNote?.(hostedNote(name), null);
    const started = this.deps.now();
    const answer = await account.hostedImage({ model: id as string, prompt: r.prompt, width: size.width, height: size.height });
    this.check(r.signal);
    const bytes = dataUrlBytes(`,${readHostedImage(answer)}`);
    const png = await this.deps.pictures.draw(bytes, size, null);
    const stored = await media.addPicture(png);
    return { id: stored, width: size.width, height: size.height, seed: 0, prompt: r.prompt, model: name, seconds: (this.deps.now() - started) / 1000, hosted: true };
  }

  private localPlace(): PicturePlace | null {
    const v = this.view();
    const model = v.chosenImage;
    if (!this.installed(model)) return null;
    const m = v.machine;
    const speed = this.imageSpeed(model.id);
    return { hosted: false, name: model.name, place: localPlace(m, kSizes[v.size]), estimate: (size) => imageEstimate(model, size, m, speed) };
  }

  private hostedPlace(): PicturePlace | null {
    const hosted = this.deps.hostedModels();
    if (hosted.length === 0) return null;
    const chosen = hosted.find((h) => h.id === this.cloudChoice()) ?? hosted[0];
    return { hosted: true, name: chosen.name, place: kHostedPlace, estimate: () => 5 };
  }

  private cloudChoice(): string | null {
    const c = storedText(kKeys.imageCloud);
    return c && this.deps.hostedModels().some((h) => h.id === c) ? c : null;
  }

  private backend(): string | null {
    return this.profile()?.backend ?? 'cpu';
  }

  // One at a time: waits for the picture or video before it, with its note; an abort ends the wait.
  private turn(r: { signal?: AbortSignal; onNote?: (text: string, preview: string | null) => void }): Promise<void> {
    this.check(r.signal);
    if (!this.busy) {
      this.busy = true;
      this.changed();
      return Promise.resolve();
    }
    r.onNote?.(kWaiting, null);
    return new Promise((resolve, reject) => {
      const go = () => {
        r.signal?.removeEventListener('abort', abort);
        resolve();
      };
      const abort = () => {
        this.waiters = this.waiters.filter((w) => w !== go);
        reject(kStopped());
      };
      r.signal?.addEventListener('abort', abort, { once: true });
      this.waiters.push(go);
    });
  }

  private release(): void {
    const next = this.waiters.shift();
    if (next) next();
    else this.busy = false;
    this.changed();
  }

  private check(signal?: AbortSignal): void {
    if (signal?.aborted) throw kStopped();
  }

  private async startingModels(): Promise<void> {
    const manager = this.deps.manager;
    for (const m of manager.view().models)
      if (m.state.kind === 'starting' || m.state.kind === 'installing') await manager.settled(m.id).catch(() => {});
  }

  private async ensureEngine(backend: string, note: string, failed: string, r: PictureRequest | VideoRequest): Promise<void> {
    let told = false;
    const off = await listen<{ backend: string; phase: string }>('image-engine-progress', (p) => {
      if (told || p.backend !== backend || p.phase === 'ready' || p.phase === 'failed') return;
      told = true;
      r.onNote?.(note, null);
    });
    try {
      await media.ensureEngine(backend);
    } catch (e) {
      throw new MakerRefusal(errorText(e).trim() || failed);
    } finally {
      await off();
    }
  }

  // Stops ready chat models that are not answering (or serve this chat), least recently used first,
  // until the model fits where it runs; those stopped are paused and come back at the end.
  private async makeRoom(needGB: number, onCard: boolean, r: PictureRequest | VideoRequest): Promise<void> {
    const manager = this.deps.manager;
    const profile = this.profile();
    if (!profile) return;
    const capacity = onCard ? profile.budgetGB : profile.memoryGB;
    const loaded = () => manager.view().models.filter((x) => x.state.kind !== 'off' && x.state.kind !== 'error');
    const taken = () => loaded().reduce((s, x) => s + (x.needGB ?? x.sizeBytes / 1e9), 0);
    if (loaded().length === 0 || taken() + needGB <= capacity) return;
    r.onNote?.(kPausingNote, null);
    const stoppable = loaded()
      .filter((x) => x.state.kind === 'ready' && (!x.answering || x.id === r.servingModel))
      .sort((a, b) => manager.usedAt(a.id) - manager.usedAt(b.id));
    for (const x of stoppable) {
      if (taken() + needGB <= capacity) break;
      await manager.stop(x.id, { evenAnswering: x.id === r.servingModel });
      this.paused.add(x.id);
    }
    if (taken() + needGB > capacity) throw new MakerRefusal(kNoRoomForPicture);
  }

  private scheduleIdleStop(id: string): void {
    this.cancelIdleStop();
    this.idleStop = this.deps.timers.set(() => {
      this.idleStop = null;
      void (async () => {
        if (this.busy) return;
        if ((await media.running().catch(() => null)) === id) await media.stopServer().catch(() => {});
      })();
    }, kIdleStopMs);
  }

  private cancelIdleStop(): void {
    if (this.idleStop === null) return;
    this.deps.timers.clear(this.idleStop);
    this.idleStop = null;
  }

  private keepImageSpeed(id: string, seconds: number, steps: number, size: Size, loaded: boolean): void {
    const speeds = validSpeeds(readJson(kKeys.imageSpeed));
    const key = `${id}/${this.machine().onCard ? 'card' : 'cpu'}`;
    const next = nextImageSpeed(speeds[key] ?? null, seconds, steps, size, loaded);
    if (!next) return;
    speeds[key] = next;
    keepText(kKeys.imageSpeed, JSON.stringify(speeds));
  }

  private keepVideoSpeed(id: string, perToken: number): void {
    const speeds = validSpeeds(readJson(kKeys.videoSpeed));
    speeds[id] = { mean: perToken, count: 1 };
    keepText(kKeys.videoSpeed, JSON.stringify(speeds));
  }

  private folder(id: string): ModelEntry | undefined {
    return this.deps.manager.view().folders.find((f) => f.id === id && f.source === 'app');
  }

  private changed(): void {
    this.current = null;
    this.notify();
  }

  private compute(): MakerView {
    const machine = this.machine();
    const size = sizeChoice(storedText(kKeys.imageSize)) ?? (machine.onCard ? 'large' : 'small');
    const shape = shapeChoice(storedText(kKeys.imageShape)) ?? '1:1';
    const side = kSizes[size];
    const downloads = new Map(this.deps.downloads.view().map((d) => [d.modelId, d]));
    const images: ImageRow[] = kImageModels.map((model) => {
      const measured = this.imageSpeed(model.id);
      return {
        model,
        installed: this.installed(model),
        fits: model.memoryGB <= machine.imageBudgetGB,
        download: downloads.get(model.id) ?? null,
        estimate: imageEstimate(model, { width: side, height: side }, machine, measured),
        measured: measured !== null,
      };
    });
    // Recommended: estimates here count only measurements made with the model loaded.
    const presetEstimate = (model: ImageModel) => {
      const s = this.imageSpeed(model.id);
      const p = machine.onCard ? model.card : model.processor;
      return imageEstimate(model, p, machine, s && s.count > 0 ? s : null);
    };
    const candidates = kRecommendable.map((id) => imageModel(id) as ImageModel);
    const fitting = candidates.filter((m) => m.memoryGB <= machine.imageBudgetGB);
    const recommendedImage =
      fitting.find((m) => presetEstimate(m) <= kQuickSeconds) ??
      [...fitting].sort((a, b) => presetEstimate(a) - presetEstimate(b))[0] ??
      [...candidates].sort((a, b) => a.memoryGB - b.memoryGB)[0];
    let chosenImage = imageModel(storedText(kKeys.imageModel)) ?? recommendedImage;
    if (!this.installed(chosenImage)) chosenImage = kImageModels.find((m) => this.installed(m)) ?? chosenImage;

    const videos: VideoRow[] = kVideoModels.map((model) => {
      const plan = planVideo(model, machine.videoBudgetGB, 'landscape', null);
      const measured = this.videoSpeedOf(model.id);
      return {
        model,
        installed: this.installed(model),
        misfit: videoMisfit(model, machine.videoBudgetGB),
        download: downloads.get(model.id) ?? null,
        plan,
        estimate: videoEstimate(model, plan, machine, measured),
        measured: measured !== null,
      };
    });
    const fitsVideo = (v: VideoModel) => videoMisfit(v, machine.videoBudgetGB) === null;
    const recommendedVideo = kVideoModels.find((v) => v.fromText && fitsVideo(v)) ?? null;
    const stored = videoModel(storedText(kKeys.videoModel)) ?? recommendedVideo;
    const usable = (v: VideoModel | null | undefined): v is VideoModel => !!v && this.installed(v) && fitsVideo(v);
    const chosenVideo = usable(stored) ? stored : (kVideoModels.find((v) => v.fromText && usable(v)) ?? null);

    const listed = this.deps.hostedModels();
    const cloudStored = storedText(kKeys.imageCloud) || null;
    const hosted = cloudStored && listed.length > 0 && !listed.some((h) => h.id === cloudStored) ? [{ id: cloudStored, name: cloudStored }, ...listed] : listed;
    return {
      machine,
      images,
      videos,
      recommendedImage,
      chosenImage,
      recommendedVideo,
      chosenVideo,
      size,
      shape,
      hosted,
      cloud: this.cloudChoice(),
      busy: this.busy,
      error: this.error,
    };
  }
}

const shared = appShared(() => new MediaMaker());

export const mediaMaker = (): MediaMaker => shared.get();

// Tests start each case with a maker of their own.
export const resetMediaMaker = (): Promise<void> => shared.reset();
