// @vitest-environment happy-dom
// The local API's answers per kind on a fake core: every line each request sent, in order, and its end.
import { describe, expect, it } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import { localApiStore } from '../../src/localApi/settings';
import { kNoRoom, kOneAtATime, modelManager } from '../../src/models/manager';
import { deferred, type Handler } from '../fake-core';
import { useScreen } from '../user';
import { apiCore, mlxModel, pause as settle, qwen, server, tiny, until } from './api-core';
import { imageModel, videoModel, type MediaModel } from '../../src/media/catalogue';
import { rtx3060 } from '../models/folder-core';

useScreen();

async function start(extra: Record<string, Handler> = {}) {
  const api = apiCore(extra);
  useBridge(api.core.bridge());
  await localApiStore().load();
  return api;
}

const error = (status: number, message: string, code: string | null) => [{ first: { error: { status, message, code } } }, 'end'];

describe('the model lists', () => {
  it('lists the local models the API offers, then every cloud model, and the local entries with their state', async () => {
    const api = await start({ servers_list: () => [server('qwen')] });
    expect(await api.request('models', null)).toEqual([
      {
        first: {
          json: {
            object: 'list',
            data: [
              // "tiny" cannot run and "huge" is too large: neither is offered.
              { id: 'local/qwen', object: 'model', created: 0, owned_by: 'Velmoran', name: 'Qwen 2.5 7B', loaded: true },
              { id: 'cloud/router-1a2b3c4d/gpt-4o', object: 'model', created: 0, owned_by: 'My router', name: 'GPT-4o' },
              { id: 'cloud/router-1a2b3c4d/meta/llama-3/70b', object: 'model', created: 0, owned_by: 'My router', name: 'Llama 3 70B' },
            ],
          },
        },
      },
      'end',
    ]);
    expect(await api.request('localModels', null)).toEqual([
      { first: { json: { object: 'list', data: [{ id: 'local/qwen', name: 'Qwen 2.5 7B', sizeGB: 4.7, state: 'loaded', contextSize: 8192, vision: false, fit: 'good' }] } } },
      'end',
    ]);
  });
});

describe('cloud model names', () => {
  it('splits a cloud name at the first "/" after "cloud/", so a model id may hold more of them', async () => {
    const api = await start({ cloud_chat: () => null });
    const items = await api.request('chat', { model: 'cloud/router-1a2b3c4d/meta/llama-3/70b', messages: [{ role: 'user', content: 'Hi' }] });
    expect(api.core.called('cloud_chat').map((a) => [a.connectionId, a.model])).toEqual([['router-1a2b3c4d', 'meta/llama-3/70b']]);
    expect(items[0]).toEqual({ first: { head: { status: 200, type: 'application/json' } } });
  });
});

describe('loading and ejecting', () => {
  it('loads a model whatever "Load models when asked" says, and answers its entry', async () => {
    const api = await start();
    await localApiStore().update({ jit: false });
    expect(await api.request('load', { model: 'qwen' })).toEqual([
      { first: { json: { id: 'local/qwen', name: 'Qwen 2.5 7B', sizeGB: 4.7, state: 'loaded', contextSize: 8192, vision: false, fit: 'good' } } },
      'end',
    ]);
    expect(api.core.called('server_start').map((a) => a.request.role)).toEqual(['chat-qwen']);
  });

  it('streams the engine stage, then each new loading percentage once, then the model', async () => {
    const install = deferred<null>();
    const started = deferred<unknown>();
    const api = await start({ runtime_ensure: () => install.promise, server_start: () => started.promise });
    const id = 'load-1';
    const done = api.request('load', { model: 'local/qwen', progress: true }, id);
    await until(() => api.core.called('runtime_ensure').length === 1);
    api.core.event('runtime-progress', { backend: 'cuda-12', phase: 'downloading', receivedBytes: 10, totalBytes: 100, error: null });
    api.core.event('runtime-progress', { backend: 'cuda-12', phase: 'downloading', receivedBytes: 20, totalBytes: 100, error: null });
    install.resolve(null);
    await until(() => api.core.called('server_start').length === 1);
    for (const loaded of [0, 1_000_000_000, 1_000_000_100, 4_683_074_240])
      api.core.event('server-progress', { role: 'chat-qwen', modelId: 'qwen', loadedBytes: loaded, totalBytes: 4_683_074_240 });
    await settle();
    api.servers.push(server('qwen'));
    started.resolve(server('qwen'));
    const items = await done;
    expect(items[0]).toEqual({ first: { head: { status: 200, type: 'application/x-ndjson' } } });
    expect(items.at(-1)).toBe('end');
    expect(
      api
        .body(items)
        .split('\n')
        .filter(Boolean)
        .map((l) => JSON.parse(l)),
    ).toEqual([
      { progress: { stage: 'loading', percent: 0 } },
      { progress: { stage: 'engine' } },
      { progress: { stage: 'loading', percent: 0 } },
      { progress: { stage: 'loading', percent: 21 } },
      { progress: { stage: 'loading', percent: 100 } },
      { model: { id: 'local/qwen', name: 'Qwen 2.5 7B', sizeGB: 4.7, state: 'loaded', contextSize: 8192, vision: false, fit: 'good' } },
    ]);
  });

  it('refuses an unknown model before a progress stream and fails a load inside it with its code', async () => {
    const api = await start({ server_start: () => Promise.reject('The model server stopped while loading (exit code 1).') });
    expect(await api.request('load', { model: 'nothing', progress: true })).toEqual(error(404, 'No model nothing on this computer: see GET /v1/models.', 'MODEL_NOT_FOUND'));
    const items = await api.request('load', { model: 'qwen', progress: true });
    expect(api.body(items).trim().split('\n').at(-1)).toBe(JSON.stringify({ error: 'The model server stopped while loading (exit code 1).', code: 'LOAD_FAILED' }));
    expect(items.at(-1)).toBe('end');
  });

  const refusals: [string, string, unknown, unknown[]][] = [
    ['a cloud model is not loaded', 'load', { model: 'cloud/router-1a2b3c4d/gpt-4o' }, error(400, 'Only models on this computer are loaded and ejected.', 'BAD_REQUEST')],
    ['nor ejected', 'eject', { model: 'cloud/router-1a2b3c4d/gpt-4o' }, error(400, 'Only models on this computer are loaded and ejected.', 'BAD_REQUEST')],
    ['no model named', 'load', { model: '  ' }, error(400, 'Name a model: see GET /v1/models.', 'BAD_REQUEST')],
    ['a model name that is no text', 'chat', { model: 7 }, error(400, 'Name a model: see GET /v1/models.', 'BAD_REQUEST')],
    ['a model too large for this computer', 'load', { model: 'local/huge' }, error(404, 'No model local/huge on this computer: see GET /v1/models.', 'MODEL_NOT_FOUND')],
    ['a model that cannot run', 'load', { model: 'tiny' }, error(400, "tiny can't run on this computer.", 'CANNOT_RUN')],
    ['ejecting a model that is not running', 'eject', { model: 'local/qwen' }, error(409, 'local/qwen isn\'t running.', 'NOT_LOADED')],
    ['a cloud name without a model', 'chat', { model: 'cloud/router-1a2b3c4d/' }, error(404, 'No model cloud/router-1a2b3c4d/: see GET /v1/models.', 'MODEL_NOT_FOUND')],
    ['a cloud name without a connection', 'messages', { model: 'cloud//gpt-4o' }, error(404, 'No model cloud//gpt-4o: see GET /v1/models.', 'MODEL_NOT_FOUND')],
    ['a cloud model the app does not have', 'chat', { model: 'cloud/router-1a2b3c4d/gpt-5' }, error(404, 'No model cloud/router-1a2b3c4d/gpt-5: see GET /v1/models.', 'MODEL_NOT_FOUND')],
    ['a picture without a prompt', 'image', { prompt: ' ' }, error(400, 'Give a prompt: what to show.', 'BAD_REQUEST')],
    ['an assistant call of no known kind', 'assistant', { call: 'dance' }, error(400, 'The request was not understood: see /docs/local-api.', 'BAD_REQUEST')],
  ];
  it.each(refusals)('%s', async (_name, kind, body, expected) => {
    const api = await start();
    expect(await api.request(kind, body)).toEqual(expected);
    expect(api.core.called('server_start')).toEqual([]);
  });

  it('ejects a running model, but not one that answers in the app', async () => {
    const api = await start();
    api.servers.push(server('qwen'));
    await modelManager().load();
    modelManager().beginAnswer('qwen');
    expect(await api.request('eject', { model: 'qwen' })).toEqual(error(409, kOneAtATime, 'ONE_AT_A_TIME'));
    modelManager().endAnswer('qwen');
    const items = await api.request('eject', { model: 'local/qwen' });
    expect(api.core.called('server_stop')).toEqual([{ role: 'chat-qwen' }]);
    expect(items).toEqual([{ first: { json: expect.objectContaining({ id: 'local/qwen', state: 'not-loaded' }) } }, 'end']);
  });
});

describe('chats with a local model', () => {
  const forward = (path: string, body: unknown) => [{ first: { forward: { role: 'chat-qwen', path, body } } }, 'end'];
  const cases: [string, string, Record<string, unknown>, unknown[]][] = [
    ['an OpenAI chat with reasoning asked', 'chat', { model: 'local/qwen', reasoning_effort: 'low', messages: [] }, forward('/v1/chat/completions', { model: 'qwen', reasoning_effort: 'low', messages: [], chat_template_kwargs: { enable_thinking: true } })],
    ['reasoning "none" is no thinking', 'chat', { model: 'qwen', reasoning_effort: 'none', chat_template_kwargs: { x: 1 } }, forward('/v1/chat/completions', { model: 'qwen', reasoning_effort: 'none', chat_template_kwargs: { x: 1, enable_thinking: false } })],
    ['an Anthropic chat that thinks', 'messages', { model: 'local/qwen', thinking: { type: 'enabled', budget_tokens: 1024 } }, forward('/v1/messages', { model: 'qwen', thinking: { type: 'enabled', budget_tokens: 1024 }, chat_template_kwargs: { enable_thinking: true } })],
    ['the client\'s own switch is left as it is', 'messages', { model: 'qwen', thinking: { type: 'enabled' }, chat_template_kwargs: { enable_thinking: false } }, forward('/v1/messages', { model: 'qwen', thinking: { type: 'enabled' }, chat_template_kwargs: { enable_thinking: false } })],
  ];
  it.each(cases)('%s is forwarded to the model\'s server', async (_name, kind, body, expected) => {
    const api = await start({ servers_list: () => [server('qwen')] });
    expect(await api.request(kind, body)).toEqual(expected);
  });

  it('loads the model first when asked to, and refuses with the setting named when not', async () => {
    const api = await start();
    await localApiStore().update({ jit: false });
    expect(await api.request('chat', { model: 'qwen' })).toEqual(
      error(409, 'Qwen 2.5 7B isn\'t loaded. Load it in Velmoran, or turn on "Load models when asked" in Settings → Local API.', 'NOT_LOADED'),
    );
    await localApiStore().update({ jit: true });
    expect((await api.request('chat', { model: 'qwen' }))[0]).toEqual({ first: { forward: expect.objectContaining({ role: 'chat-qwen' }) } });
  });

  it('refuses a model that answers in the app, a load without room, and Messages for an MLX model', async () => {
    const api = await start({ servers_list: () => [server('qwen')], mlx_supported: () => true, models_scan: () => [qwen, tiny, mlxModel] });
    await modelManager().load();
    modelManager().beginAnswer('qwen');
    expect(await api.request('chat', { model: 'qwen' })).toEqual(error(409, kOneAtATime, 'ONE_AT_A_TIME'));
    expect(await api.request('messages', { model: 'mlx-qwen' })).toEqual(error(400, 'This model runs on MLX, which answers only /v1/chat/completions.', 'NOT_SUPPORTED'));
    api.core.handlers.server_start = () => Promise.reject(kNoRoom);
    expect(await api.request('chat', { model: 'local/mlx-qwen' })).toEqual(error(409, kNoRoom, 'NO_ROOM'));
  });

  it('a cancel while the model loads answers "CANCELLED"', async () => {
    const started = deferred<unknown>();
    const api = await start({ server_start: () => started.promise });
    const done = api.request('chat', { model: 'qwen' }, 'slow-1');
    await until(() => api.core.called('server_start').length === 1);
    api.core.event('local-api-cancel', 'slow-1');
    expect(await done).toEqual(error(499, 'The request was cancelled.', 'CANCELLED'));
    started.resolve(server('qwen'));
  });
});

describe('pictures and videos', () => {
  const picture = imageModel('image-flux2-klein-4b-q4') as MediaModel;
  const wan5 = videoModel('video-wan2.2-ti2v-5b-q8') as MediaModel;
  const folder = (m: MediaModel) => ({ id: m.id, source: 'app', files: m.files.map((f) => ({ name: f.name, sizeBytes: f.sizeBytes, partial: false })), info: { kind: m.kind, name: m.name } });
  const rtx4090 = { ...rtx3060, linux: { ...rtx3060.linux, nvidiaList: 'NVIDIA GeForce RTX 4090, 24576, 8.9' } };
  const png = new Uint8Array([137, 80, 78, 71]);
  const makers = (extra: Record<string, Handler> = {}) => ({
    hardware_probe: () => rtx4090,
    models_scan: () => [qwen, folder(picture), folder(wan5)],
    'plugin:app|identifier': () => 'com.velmoran.app',
    image_engine_ensure: () => null,
    image_server_running: () => null,
    image_server_start: () => null,
    image_server_stop: () => null,
    image_generate: ({ request }: { request: { width: number; height: number } }) => ({ id: 'a'.repeat(24), width: request.width, height: request.height, seed: 9 }),
    video_generate: ({ request }: { request: { width: number; height: number; frames: number; fps: number } }) => ({ id: 'b'.repeat(24), ...request, seed: 3 }),
    image_file: () => png.buffer,
    video_file: () => png.buffer,
    chat_files_delete: () => null,
    ...extra,
  });

  it('answers a picture as a data address in the shape asked, and deletes the stored picture', async () => {
    const api = await start(makers());
    const items = await api.request('image', { prompt: `A lighthouse ${'x'.repeat(5000)}`, shape: '16:9' });
    expect(items).toEqual([{ first: { json: { width: 1376, height: 768, seed: 9, model: 'FLUX.2 klein 4B', url: 'data:image/png;base64,iVBORw==' } } }, 'end']);
    expect(Array.from(api.core.called('image_generate')[0].request.prompt as string)).toHaveLength(4000);
    expect(api.core.called('chat_files_delete')).toEqual([{ files: { images: ['a'.repeat(24)], videos: [], documents: [], attachments: [] } }]);
  });

  it('fails a picture inside its stream with MEDIA_FAILED and still deletes it', async () => {
    const api = await start(makers({ image_file: () => Promise.reject('The picture is gone.') }));
    const items = await api.request('image', { prompt: 'A lighthouse', progress: true });
    expect(items[0]).toEqual({ first: { head: { status: 200, type: 'application/x-ndjson' } } });
    expect(api.body(items)).toBe(`${JSON.stringify({ error: 'The picture is gone.', code: 'MEDIA_FAILED' })}\n`);
    expect(api.core.called('chat_files_delete')).toEqual([{ files: { images: ['a'.repeat(24)], videos: [], documents: [], attachments: [] } }]);
  });

  it('asks for at most 10 seconds of video, which the plan holds to the model’s longest clip', async () => {
    const api = await start(makers());
    const items = await api.request('video', { prompt: 'Waves', seconds: 30, shape: 'portrait', progress: true });
    // Wan 2.2 5B: at most 121 frames at 24 fps, 5 seconds.
    expect(api.core.called('video_generate')[0].request).toMatchObject({ frames: 121, fps: 24, width: 704, height: 1280 });
    expect(JSON.parse(api.body(items))).toEqual({ width: 704, height: 1280, frames: 121, fps: 24, seed: 3, model: 'Wan 2.2 5B', url: 'data:video/webm;base64,iVBORw==' });
    expect(api.core.called('chat_files_delete')).toEqual([{ files: { images: [], videos: ['b'.repeat(24)], documents: [], attachments: [] } }]);
    // The server never stays up after a video.
    expect(api.core.called('image_server_stop').length).toBeGreaterThan(0);
  });
});
