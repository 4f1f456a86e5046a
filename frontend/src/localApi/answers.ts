// What the local API answers for each kind of request: the model lists, loading and ejecting a model
// on this computer, chats (forwarded to the model's own server, or run on a cloud model here), and the
// kinds this version does not make.
import { modelChoices, type PickerOption } from '../chat/choices';
import { isObject, type ChatTarget } from '../chat/providers';
import { kGB } from '../models/hardware';
import { kNoRoom, kOneAtATime, modelManager, roleOf, type LocalModel } from '../models/manager';
import { base64Of } from '../core/base64';
import { files, media as mediaCommands } from '../core/commands';
import { mediaMaker } from '../media/maker';
import { placeSize, ratioOf } from '../media/sizes';
import { runCloudChat } from './cloud';
import { withThinking, type Format } from './convert';
import type { Reply, SettingsReader } from './handler';
import { ApiError, apiErrorOf, cancelled, readModelName } from './names';

export const kNotUnderstood = 'The request was not understood: see /docs/local-api.';
export const kOnlyLocal = 'Only models on this computer are loaded and ejected.';
export const kGivePrompt = 'Give a prompt: what to show.';
// A prompt from outside is cut to this many characters; a clip asked for is at most this long.
const kMaxMediaPrompt = 4000;
const kMostVideoSeconds = 10;
export const kMlxMessages = 'This model runs on MLX, which answers only /v1/chat/completions.';

const notOnComputer = (name: string) => new ApiError(404, `No model ${name} on this computer: see GET /v1/models.`, 'MODEL_NOT_FOUND');

// The models on this computer that the API offers: none too large for it and none that cannot run.
function shown(models: LocalModel[]): LocalModel[] {
  return models.filter((m) => m.fit !== 'incompatible' && !m.cannot);
}

function stateWord(m: LocalModel): string {
  switch (m.state.kind) {
    case 'ready':
      return 'loaded';
    case 'installing':
    case 'starting':
      return 'loading';
    case 'error':
      return 'error';
    default:
      return 'not-loaded';
  }
}

export function localEntry(m: LocalModel): Record<string, unknown> {
  const entry: Record<string, unknown> = { id: `local/${m.id}`, name: m.name, sizeGB: Math.round((m.sizeBytes / kGB) * 10) / 10, state: stateWord(m) };
  if (m.state.kind === 'ready') {
    entry.contextSize = m.state.server.contextSize;
    entry.vision = m.state.server.vision;
  }
  entry.fit = m.fit;
  return entry;
}

async function localModels(): Promise<LocalModel[]> {
  await modelManager().load();
  return shown(modelManager().view().models);
}

type CloudOption = PickerOption & { target: Extract<ChatTarget, { kind: 'cloud' }> };

// The cloud models of the app's model choice, as the chat's picker lists them.
async function cloudOptions(): Promise<CloudOption[]> {
  await modelChoices().activate();
  return modelChoices()
    .view()
    .options.filter((o): o is CloudOption => o.target.kind === 'cloud');
}

async function models(): Promise<unknown> {
  const local = (await localModels()).map((m) => ({ id: `local/${m.id}`, object: 'model', created: 0, owned_by: 'Velmoran', name: m.name, loaded: m.state.kind === 'ready' }));
  const cloud = (await cloudOptions()).map((o) => ({
    id: `cloud/${o.target.connectionId}/${o.target.model}`,
    object: 'model',
    created: 0,
    owned_by: o.group,
    name: o.label,
  }));
  return { object: 'list', data: [...local, ...cloud] };
}

// Settles with the promise, or fails with the cancel as soon as the request is cancelled.
export function abortable<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) return Promise.reject(cancelled());
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(cancelled());
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(
      (v) => {
        signal.removeEventListener('abort', onAbort);
        resolve(v);
      },
      (e) => {
        signal.removeEventListener('abort', onAbort);
        reject(e);
      },
    );
  });
}

const busy = (m: LocalModel) => m.state.kind === 'installing' || m.state.kind === 'starting';

// Makes the model ready to answer: waits for a start under way, and starts it when loading is allowed.
export async function makeReady(id: string, name: string, allowLoad: boolean, signal: AbortSignal): Promise<LocalModel> {
  const manager = modelManager();
  await manager.load();
  let m = manager.model(id);
  if (!m || m.fit === 'incompatible') throw notOnComputer(name);
  if (m.cannot) throw new ApiError(400, `${m.name} can't run on this computer.`, 'CANNOT_RUN');
  if (busy(m)) m = await abortable(manager.settled(id), signal);
  if (m.state.kind === 'ready') return m;
  if (!allowLoad) {
    throw new ApiError(
      409,
      `${m.name} isn't loaded. Load it in Velmoran, or turn on "Load models when asked" in Settings → Local API.`,
      'NOT_LOADED',
    );
  }
  const started = await abortable(manager.start(id), signal);
  if (started.state.kind === 'error') throw apiLoadError(started.state.text);
  if (started.state.kind !== 'ready') throw new ApiError(503, `${started.name} couldn't be loaded.`, 'LOAD_FAILED');
  return started;
}

function apiLoadError(text: string): ApiError {
  return text === kNoRoom ? new ApiError(409, text, 'NO_ROOM') : new ApiError(503, text, 'LOAD_FAILED');
}

function entryOrId(id: string): unknown {
  const m = modelManager().model(id);
  return m && shown([m]).length === 1 ? localEntry(m) : { id: `local/${id}` };
}

// {stage} of a model that is getting ready, or null when it is not.
function stageOf(m: LocalModel | undefined): Record<string, unknown> | null {
  if (!m) return null;
  if (m.state.kind === 'installing') return { stage: 'engine' };
  if (m.state.kind === 'starting') {
    const { loadedBytes, totalBytes } = m.state;
    return totalBytes > 0 ? { stage: 'loading', percent: Math.round((loadedBytes * 100) / totalBytes) } : { stage: 'loading' };
  }
  return null;
}

async function loadWithProgress(id: string, name: string, reply: Reply): Promise<void> {
  const manager = modelManager();
  await manager.load();
  const known = manager.model(id);
  if (!known || known.fit === 'incompatible') throw notOnComputer(name);
  reply.openProgress();
  let last = '';
  const report = () => {
    const stage = stageOf(manager.model(id));
    if (!stage) return;
    const text = JSON.stringify(stage);
    if (text === last) return;
    last = text;
    reply.progress({ progress: stage });
  };
  const off = manager.subscribe(report);
  report();
  try {
    await makeReady(id, name, true, reply.signal);
    reply.progress({ model: entryOrId(id) });
  } catch (e) {
    const error = apiErrorOf(e);
    reply.progressError(error.code ? error : new ApiError(error.status, error.message, 'LOAD_FAILED'));
  } finally {
    off();
  }
}

async function load(body: Record<string, unknown>, reply: Reply): Promise<void> {
  const name = readModelName(body.model);
  if (name.kind === 'cloud') throw new ApiError(400, kOnlyLocal, 'BAD_REQUEST');
  if (body.progress === true) return loadWithProgress(name.id, name.name, reply);
  await makeReady(name.id, name.name, true, reply.signal);
  reply.first({ json: entryOrId(name.id) });
}

async function eject(body: Record<string, unknown>, reply: Reply): Promise<void> {
  const name = readModelName(body.model);
  if (name.kind === 'cloud') throw new ApiError(400, kOnlyLocal, 'BAD_REQUEST');
  const manager = modelManager();
  await manager.load();
  const m = manager.model(name.id);
  if (!m || m.state.kind !== 'ready') throw new ApiError(409, `${name.name} isn't running.`, 'NOT_LOADED');
  if (manager.isAnswering(m.id)) throw new ApiError(409, kOneAtATime, 'ONE_AT_A_TIME');
  await manager.stop(m.id);
  reply.first({ json: entryOrId(m.id) });
}

async function chat(body: Record<string, unknown>, format: Format, reply: Reply, settings: SettingsReader): Promise<void> {
  const name = readModelName(body.model);
  if (name.kind === 'cloud') {
    const option = (await cloudOptions()).find((o) => o.target.connectionId === name.connection && o.target.model === name.model);
    if (!option) throw new ApiError(404, `No model ${name.name}: see GET /v1/models.`, 'MODEL_NOT_FOUND');
    return runCloudChat(option.target, body, format, reply);
  }
  const manager = modelManager();
  await manager.load();
  const known = manager.model(name.id);
  if (format === 'anthropic' && known?.mlx) throw new ApiError(400, kMlxMessages, 'NOT_SUPPORTED');
  const m = await makeReady(name.id, name.name, settings().jit, reply.signal);
  if (manager.isAnswering(m.id)) throw new ApiError(409, kOneAtATime, 'ONE_AT_A_TIME');
  reply.first({
    forward: {
      role: roleOf(m.id),
      path: format === 'anthropic' ? '/v1/messages' : '/v1/chat/completions',
      body: withThinking({ ...body, model: m.id }, format),
    },
  });
}

// Pictures and videos through the app's makers: the result as a data address, and the stored file
// deleted afterwards, whatever happened.
async function media(kind: 'image' | 'video', body: Record<string, unknown>, reply: Reply): Promise<void> {
  const prompt = body.prompt;
  if (typeof prompt !== 'string' || prompt.trim() === '') throw new ApiError(400, kGivePrompt, 'BAD_REQUEST');
  const text = Array.from(prompt).slice(0, kMaxMediaPrompt).join('');
  const maker = mediaMaker();
  const streamed = body.progress === true;
  if (streamed) reply.openProgress();
  const made: string[] = [];
  try {
    let result: Record<string, unknown>;
    if (kind === 'image') {
      await maker.load();
      const place = maker.picturePlace();
      const ratio = ratioOf(body.shape) ?? maker.storedRatio();
      const size = place ? placeSize(ratio, place.place) : { width: 1024, height: 1024 };
      const p = await maker.makePicture({ prompt: text, size, signal: reply.signal }).finally(() => maker.settle());
      made.push(p.id);
      const bytes = new Uint8Array(await mediaCommands.picture(p.id));
      result = { width: p.width, height: p.height, seed: p.seed, model: p.model, url: `data:image/png;base64,${base64Of(bytes)}` };
    } else {
      const s = body.seconds;
      const seconds = typeof s === 'number' && Number.isFinite(s) && s > 0 ? Math.min(s, kMostVideoSeconds) : null;
      const shape = body.shape === 'portrait' ? 'portrait' : 'landscape';
      const v = await maker.makeVideo({ prompt: text, shape, seconds, signal: reply.signal }).finally(() => maker.settle());
      made.push(v.id);
      const bytes = new Uint8Array(await mediaCommands.video(v.id));
      result = { width: v.width, height: v.height, frames: v.frames, fps: v.fps, seed: v.seed, model: v.model, url: `data:video/webm;base64,${base64Of(bytes)}` };
    }
    if (streamed) reply.progress(result);
    else reply.first({ json: result });
  } catch (e) {
    const error = apiErrorOf(e);
    if (!streamed) throw error;
    reply.progressError(error.code ? error : new ApiError(error.status, error.message, 'MEDIA_FAILED'));
  } finally {
    if (made.length > 0) await files.deleteChatFiles({ images: kind === 'image' ? made : [], videos: kind === 'video' ? made : [], documents: [], attachments: [] }).catch(() => {});
  }
}

export async function answer(kind: string, rawBody: unknown, reply: Reply, settings: SettingsReader): Promise<void> {
  const body = isObject(rawBody) ? rawBody : {};
  switch (kind) {
    case 'models':
      return reply.first({ json: await models() });
    case 'localModels':
      return reply.first({ json: { object: 'list', data: (await localModels()).map(localEntry) } });
    case 'load':
      return load(body, reply);
    case 'eject':
      return eject(body, reply);
    case 'chat':
      return chat(body, 'openai', reply, settings);
    case 'messages':
      return chat(body, 'anthropic', reply, settings);
    case 'image':
    case 'video':
      return media(kind, body, reply);
    default:
      throw new ApiError(400, kNotUnderstood, 'BAD_REQUEST');
  }
}
