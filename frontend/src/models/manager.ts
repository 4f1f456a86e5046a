// The local models manager: the models in the model folders with what this computer makes of them, and
// each one's state as a chat model: off, installing the engine, starting, ready or failed. It starts a
// model's server (installing the engine build first when needed), stops it, makes room in memory for a
// new one, and knows which models are answering a chat in the app. Screens, the chat and the app's other
// users of local models share one manager.
import { local, type RunningServer, type RuntimeProgress, type ServerLoadProgress, type StartServer } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { engineAssets } from './engine';
import { addOnFolderOf, assess, isAddOnFolder, modelFacts, type Assessment, type ModelEntry, type ModelFacts } from './facts';
import { hardwareProfile, type HardwareProfile } from './hardware';

// The two refusals other parts of the app pass on word for word (the local API maps them to its codes).
export const kOneAtATime = 'Another answer is being written on this computer. Wait for it to finish (or stop it), then try again.';
export const kNoRoom =
  "There isn't room in memory for this model while other models are answering. Wait for an answer to finish (or stop it), then try again.";

// What a start says when the engine for this computer can't be installed because this build knows no
// verified archive of it (a build without the engine table's digests): no update would change that.
export const kNoVerifiedEngine =
  "This build of Velmoran has no verified chat engine for this computer, so local models can't start here.";
const kUnknownArchive = "isn't one this version knows";

export class ManagerRefusal extends Error {
  constructor(sentence: string) {
    super(sentence);
    this.name = 'ManagerRefusal';
  }
}

export type ModelState =
  | { kind: 'off' }
  | { kind: 'installing'; phase: RuntimeProgress['phase']; receivedBytes: number; totalBytes: number | null }
  | { kind: 'starting'; loadedBytes: number; totalBytes: number }
  | { kind: 'ready'; server: RunningServer }
  | { kind: 'error'; text: string };

export interface LocalModel extends ModelFacts, Assessment {
  role: string;
  state: ModelState;
  // A chat in the app is answering with it right now.
  answering: boolean;
}

export interface ManagerView {
  models: LocalModel[];
  profile: HardwareProfile | null;
  // Why the hardware could not be read; the processor's engine is used meanwhile.
  probeError: string | null;
  // The hardware check has not answered yet.
  probing: boolean;
  // The engine for this computer was refused as unverified: no start can work in this build.
  noEngine: boolean;
  scanError: string | null;
  scanning: boolean;
  mlxSupported: boolean;
  // Every server the core runs, also those of other roles.
  servers: RunningServer[];
  // The model folders as the core listed them, models of every kind.
  folders: ModelEntry[];
}

const kOff: ModelState = { kind: 'off' };

export const roleOf = (id: string) => `chat-${id}`;

// The models a chat can use: add-on folders belong to their model, and other kinds to other screens.
function chatModels(entries: ModelEntry[], mlxSupported: boolean): ModelFacts[] {
  const byId = new Map(entries.map((e) => [e.id, e]));
  const out: ModelFacts[] = [];
  const seen = new Set<string>();
  for (const e of entries) {
    if (isAddOnFolder(e.id) || seen.has(e.id)) continue;
    seen.add(e.id);
    const f = modelFacts(e, byId.get(addOnFolderOf(e.id)));
    if (f.kind !== 'chat' || !f.file) continue;
    if (f.mlx && !mlxSupported) continue;
    out.push(f);
  }
  return out;
}

export class ModelManager extends LoadedStore {
  private facts: ModelFacts[] = [];
  private states = new Map<string, ModelState>();
  private answers = new Map<string, number>();
  private lastUsed = new Map<string, number>();
  private generations = new Map<string, number>();
  // The start generation of each model that waits for the engine install.
  private waitingForEngine = new Map<string, number>();
  private clock = 0;
  private current: ManagerView = {
    models: [],
    profile: null,
    probeError: null,
    probing: false,
    noEngine: false,
    scanError: null,
    scanning: false,
    mlxSupported: false,
    servers: [],
    folders: [],
  };

  view(): ManagerView {
    return this.current;
  }

  model(id: string): LocalModel | undefined {
    return this.current.models.find((m) => m.id === id);
  }

  async rescan(): Promise<void> {
    await this.load();
    await this.refresh();
  }

  // Reads the folders and the running servers again; a server that ended on its own turns its model off.
  async refresh(): Promise<void> {
    this.update({ scanning: true });
    let scanError: string | null = null;
    let folders = this.current.folders;
    try {
      folders = await local.scan();
      this.facts = chatModels(folders, this.current.mlxSupported);
    } catch (e) {
      scanError = errorText(e);
    }
    await this.readServers();
    this.update({ scanning: false, scanError, folders });
  }

  beginAnswer(id: string): void {
    this.answers.set(id, (this.answers.get(id) ?? 0) + 1);
    this.lastUsed.set(id, ++this.clock);
    this.publish();
  }

  endAnswer(id: string): void {
    const n = (this.answers.get(id) ?? 0) - 1;
    if (n > 0) this.answers.set(id, n);
    else this.answers.delete(id);
    this.publish();
  }

  // When the model was last used, as an order (higher is later): who gives way for memory first.
  usedAt(id: string): number {
    return this.lastUsed.get(id) ?? 0;
  }

  isAnswering(id: string): boolean {
    return (this.answers.get(id) ?? 0) > 0;
  }

  // Starts the model for chat and settles with its state: ready, or failed with the reason.
  async start(id: string): Promise<LocalModel> {
    await this.load();
    let m = this.model(id);
    if (!m) throw new ManagerRefusal(`${id} is not in the model folders.`);
    if (m.state.kind === 'ready') return m;
    if (m.state.kind === 'installing' || m.state.kind === 'starting') return this.settled(id);
    const refusal = m.cannot ?? (m.fit === 'incompatible' ? `${m.name} needs more memory than this computer has.` : null) ?? (m.partial ? `${m.name} hasn't finished downloading.` : null);
    if (refusal) return this.fail(id, refusal);
    const generation = this.nextGeneration(id);
    // Starting from here on, so that a second caller waits for this start instead of making its own.
    this.setState(id, { kind: 'starting', loadedBytes: 0, totalBytes: m.sizeBytes });
    const room = await this.makeRoom(m);
    if (!this.isCurrent(id, generation)) return this.settled(id);
    if (room) return this.fail(id, room);

    const backend = this.current.profile?.backend ?? 'cpu';
    const assets = engineAssets(backend);
    if (!assets) return this.fail(id, `The app has no engine for ${backend} on this computer.`);
    if (this.current.noEngine) return this.fail(id, kNoVerifiedEngine);
    this.waitingForEngine.set(id, generation);
    try {
      await local.ensureEngine(backend, assets);
    } catch (e) {
      const text = errorText(e);
      const unverified = text.includes(kUnknownArchive);
      if (unverified) this.update({ noEngine: true });
      return this.isCurrent(id, generation) ? this.fail(id, unverified ? kNoVerifiedEngine : text) : this.settled(id);
    } finally {
      if (this.waitingForEngine.get(id) === generation) this.waitingForEngine.delete(id);
    }
    if (!this.isCurrent(id, generation)) return this.settled(id);
    m = this.model(id) ?? m;
    this.setState(id, { kind: 'starting', loadedBytes: 0, totalBytes: m.sizeBytes });
    const request: StartServer = {
      role: m.role,
      modelId: m.id,
      backend,
      contextSize: m.contextSize,
      mmproj: m.mmproj,
      mlx: m.mlx,
      speculate: false,
    };
    try {
      const server = await local.start(request, m.file as string);
      if (!this.isCurrent(id, generation)) return this.settled(id);
      this.lastUsed.set(id, ++this.clock);
      this.setState(id, { kind: 'ready', server });
    } catch (e) {
      if (!this.isCurrent(id, generation)) return this.settled(id);
      return this.fail(id, errorText(e));
    }
    await this.readServers();
    return this.modelOrOff(id);
  }

  // Stops the model's server, also while it is still starting. A model that is answering in the app is
  // not taken away from under its answer, unless that answer itself gives it way (a picture of its chat).
  async stop(id: string, options: { evenAnswering?: boolean } = {}): Promise<void> {
    if (this.isAnswering(id) && !options.evenAnswering) throw new ManagerRefusal(kOneAtATime);
    this.nextGeneration(id);
    this.setState(id, kOff);
    await local.stop(roleOf(id));
    await this.readServers();
  }

  // A server of another role than a chat model's (the core also runs others).
  async stopRole(role: string): Promise<void> {
    await local.stop(role);
    await this.readServers();
  }

  // Waits until the model is neither installing its engine nor starting.
  settled(id: string): Promise<LocalModel> {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.model(id);
        if (!m) reject(new ManagerRefusal(`${id} is not in the model folders.`));
        else if (m.state.kind === 'installing' || m.state.kind === 'starting') return false;
        else resolve(m);
        return true;
      };
      if (check()) return;
      const off = this.subscribe(() => {
        if (check()) off();
      });
    });
  }

  // The first use reads the hardware and the folders and starts following the core's progress events.
  protected async init(): Promise<void> {
    this.unlisten.push(
      await listen<RuntimeProgress>('runtime-progress', (p) => this.onRuntimeProgress(p)),
      await listen<ServerLoadProgress>('server-progress', (p) => this.onServerProgress(p)),
    );
    let mlxSupported = false;
    try {
      mlxSupported = (await local.mlxSupported()) === true;
    } catch {
      // A core that cannot tell runs no MLX models.
    }
    this.update({ mlxSupported, probing: true });
    // The probe runs the graphics tools, which may take seconds; the list does not wait for it.
    const probe = local.hardware().then(
      (p) => this.update({ profile: hardwareProfile(p), probeError: null, probing: false }),
      (e) => this.update({ profile: null, probeError: errorText(e), probing: false }),
    );
    await Promise.all([probe, this.refresh()]);
  }

  private onRuntimeProgress(p: RuntimeProgress): void {
    const backend = this.current.profile?.backend ?? 'cpu';
    if (p.backend !== backend || p.phase === 'ready' || p.phase === 'failed') return;
    for (const id of this.waitingForEngine.keys()) {
      // A model stopped while its engine installs stays off; the install itself goes on.
      const state = this.states.get(id)?.kind;
      if (state !== 'starting' && state !== 'installing') continue;
      this.setState(id, { kind: 'installing', phase: p.phase, receivedBytes: p.receivedBytes, totalBytes: p.totalBytes });
    }
  }

  private onServerProgress(p: ServerLoadProgress): void {
    const m = this.current.models.find((x) => x.role === p.role && x.id === p.modelId);
    if (!m || m.state.kind !== 'starting' || this.waitingForEngine.has(m.id)) return;
    // Loading only moves forward, even when one reading of the process comes out lower.
    this.setState(m.id, { kind: 'starting', loadedBytes: Math.max(m.state.loadedBytes, p.loadedBytes), totalBytes: p.totalBytes });
  }

  // Stops ready models that are not answering, least recently used first, until the new one fits.
  // Answers the no-room sentence when the models that are answering leave no room.
  private async makeRoom(m: LocalModel): Promise<string | null> {
    const profile = this.current.profile;
    if (!profile || m.needGB === null) return null;
    const capacity = profile.budgetGB + (profile.onCard ? profile.memoryGB : 0);
    const held = () =>
      this.current.models.filter((x) => x.id !== m.id && x.state.kind !== 'off' && x.state.kind !== 'error');
    const taken = () => held().reduce((s, x) => s + (x.needGB ?? 0), 0);
    const stoppable = held()
      .filter((x) => x.state.kind === 'ready' && !x.answering)
      .sort((a, b) => (this.lastUsed.get(a.id) ?? 0) - (this.lastUsed.get(b.id) ?? 0));
    for (const x of stoppable) {
      if (taken() + m.needGB <= capacity) break;
      await this.stop(x.id);
    }
    if (taken() + m.needGB <= capacity) return null;
    return held().some((x) => x.answering) ? kNoRoom : null;
  }

  private async readServers(): Promise<void> {
    let servers: RunningServer[];
    try {
      servers = await local.servers();
    } catch {
      return;
    }
    const byRole = new Map(servers.map((s) => [s.role, s]));
    for (const f of this.facts) {
      const state = this.states.get(f.id) ?? kOff;
      const server = byRole.get(roleOf(f.id));
      if (server && server.modelId === f.id && state.kind !== 'installing' && state.kind !== 'starting')
        this.states.set(f.id, { kind: 'ready', server });
      else if (!server && state.kind === 'ready') this.states.set(f.id, kOff);
    }
    this.update({ servers });
  }

  private nextGeneration(id: string): number {
    const n = (this.generations.get(id) ?? 0) + 1;
    this.generations.set(id, n);
    return n;
  }

  private isCurrent(id: string, generation: number): boolean {
    return this.generations.get(id) === generation;
  }

  private fail(id: string, text: string): LocalModel {
    this.setState(id, { kind: 'error', text });
    return this.modelOrOff(id);
  }

  private modelOrOff(id: string): LocalModel {
    return this.model(id) as LocalModel;
  }

  private setState(id: string, state: ModelState): void {
    this.states.set(id, state);
    this.publish();
  }

  private update(change: Partial<ManagerView>): void {
    this.current = { ...this.current, ...change };
    this.publish();
  }

  private publish(): void {
    const profile = this.current.profile;
    const models = this.facts.map((f) => ({
      ...f,
      ...assess(f, profile),
      role: roleOf(f.id),
      state: this.states.get(f.id) ?? kOff,
      answering: this.isAnswering(f.id),
    }));
    this.current = { ...this.current, models };
    this.notify();
  }
}

const shared = appShared(() => new ModelManager());

export const modelManager = (): ModelManager => shared.get();

// Tests start each case with a manager of its own.
export const resetModelManager = (): Promise<void> => shared.reset();
