// The chat's picture and video tools on a fake core: what the user is asked, the size wanted and made,
// enlarging, an attached picture on top, and what goes back to the model.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { RunContext, TurnInfo } from '../../src/chat/tools';
import { useBridge } from '../../src/core/ipc';
import { MediaMaker } from '../../src/media/maker';
import { overlayOpacityPercent, overlayRect, overlaySizePercent, type PictureTools } from '../../src/media/pictures';
import { forgetFlavour } from '../../src/media/sources';
import { cut, imageTool, kImageDeclined, kImageSystem, kNoImageSystem, kNothingToAnimate, kVideoDeclined, promptOf, videoTool } from '../../src/media/tools';
import { DownloadService } from '../../src/models/downloads';
import { ModelManager } from '../../src/models/manager';
import { rtx3060 } from '../models/folder-core';
import { installedFolder, mediaCore, qwen, runningServer, wan5, zImage } from './media-core';

const store = new Map<string, string>();
beforeEach(() => {
  store.clear();
  (globalThis as { localStorage?: unknown }).localStorage = {
    getItem: (k: string) => store.get(k) ?? null,
    setItem: (k: string, v: string) => void store.set(k, v),
  };
  forgetFlavour();
});

let makers: MediaMaker[] = [];
afterEach(async () => {
  for (const m of makers) await m.dispose();
  makers = [];
  useBridge(null);
});

interface Drawn {
  covered: { width: number; height: number }[];
  overlays: { size: number; position: string; opacity: number }[];
}

function fakePictures(fail: Partial<Record<'cover' | 'overlay', string>> = {}): [PictureTools, Drawn] {
  const drawn: Drawn = { covered: [], overlays: [] };
  const tools: PictureTools = {
    draw: async (_b, size, top) => {
      if (size && fail.cover) throw new Error(fail.cover);
      if (top && fail.overlay) throw new Error(fail.overlay);
      if (size) drawn.covered.push(size);
      if (top) drawn.overlays.push({ size: top.sizePercent, position: top.position, opacity: top.opacityPercent });
      return new Uint8Array([1, 2, 3]);
    },
  };
  return [tools, drawn];
}

async function setup(probe: unknown = rtx3060, folders = [installedFolder(zImage)], hosted: { id: string; name: string }[] = []) {
  const { core } = mediaCore({
    folders,
    handlers: { hardware_probe: () => probe, image_file: () => new ArrayBuffer(4), image_replace: () => null, account_hosted_image: () => ({ image: 'iVBORw0KGgo=' }) },
  });
  useBridge(core.bridge());
  const manager = new ModelManager();
  const m = new MediaMaker({
    manager,
    downloads: new DownloadService(manager, () => 0),
    hostedModels: () => hosted,
    timers: { set: () => 0, clear: () => {} },
    now: () => 0,
    pictures: fakePictures()[0],
  });
  makers.push(m);
  await m.load();
  return { core, m };
}

const turnOf = (question: string, more: Partial<TurnInfo> = {}): TurnInfo => ({ question, chatId: 'c', ...more });
const call = (name = 'create_image') => ({ id: 'call-1', name, arguments: '{}' });

function context(chosen: Record<string, string> = {}): RunContext & { notes: string[]; steps: string[] } {
  const notes: string[] = [];
  const steps: string[] = [];
  return { signal: new AbortController().signal, answers: null, chosen, note: (t) => notes.push(t), step: (t) => steps.push(t), notes, steps };
}

const logo = { name: 'logo.png', dataUrl: 'data:image/png;base64,iVBORw0KGgo=' };

describe('create_image', () => {
  it('asks for a 4k wallpaper with the asked shape, makes what the card holds and enlarges it', async () => {
    const { core, m } = await setup();
    const [pictures, drawn] = fakePictures();
    const tool = imageTool(turnOf('Make me a 4k wallpaper of mountains'), m, pictures);
    expect(tool.system).toBe(kImageSystem);
    const d = await tool.describe({ prompt: 'Snowy  mountains\nat dawn', aspect_ratio: '16:9' }, call());
    expect(d).toMatchObject({ kind: 'ask', declined: kImageDeclined, always: { key: 'image', label: 'Always allow pictures' } });
    if (d.kind !== 'ask') throw new Error('not asked');
    expect(d.question).toMatch(/^Create an image \(.+ on this computer\): “Snowy mountains at dawn”$/);
    const shape = d.options?.[0];
    expect(shape?.value).toBe('asked');
    expect(shape?.choices[0]).toEqual({ value: 'asked', label: '3840×2160' });
    expect(shape?.choices.slice(1).map((c) => c.label)).toEqual(['Square', 'Wide', 'Tall', '4:3', '3:4', '4:5 post']);
    // No hosted models: no Where.
    expect(d.options).toHaveLength(1);
    const c = context({ shape: 'asked' });
    const r = await tool.run({ prompt: 'Snowy mountains at dawn', aspect_ratio: '16:9' }, c);
    expect(core.called('image_generate')[0].request).toMatchObject({ width: 1920, height: 1088, steps: 8 });
    expect(drawn.covered).toEqual([{ width: 3840, height: 2160 }]);
    const replace = core.calls.find((x) => x.command === 'image_replace');
    expect(replace?.headers).toEqual({ 'x-id': '000000000000000000000001' });
    expect(c.notes).toContain('Enlarging it to 3840×2160…');
    expect(r.text).toBe(
      'The picture (3840×2160) was created and is shown to the user. Its id is 000000000000000000000001; to show it in a document, put this line in the document: ![short caption](picture:000000000000000000000001)',
    );
    expect(r).toMatchObject({ pictures: ['000000000000000000000001'], endsTurn: true });
    expect(c.steps).toEqual(['Created an image: “Snowy mountains at dawn”']);
  });

  it('takes each call’s own shape when the question asks for several, and the stored shape over a bare 1:1', async () => {
    const { core, m } = await setup();
    store.set('vm.image.shape', '9:16');
    const [pictures] = fakePictures();
    const sizes = async (question: string, args: Record<string, unknown>) => {
      core.calls = [];
      await imageTool(turnOf(question), m, pictures).run({ prompt: 'A logo', ...args }, context());
      const { width, height } = core.called('image_generate')[0].request;
      return [width, height];
    };
    expect(await sizes('two logos, one 1:1 and one 16:9', { aspect_ratio: '1:1' })).toEqual([1024, 1024]);
    expect(await sizes('two logos, one 1:1 and one 16:9', { aspect_ratio: '16:9' })).toEqual([1376, 768]);
    expect(await sizes('a logo', { aspect_ratio: '1:1' })).toEqual([768, 1376]);
    expect(await sizes('a logo', { width: 800, height: '600' })).toEqual([800, 600]);
    expect(await sizes('a logo', { width: 8, height: 600 })).toEqual([768, 1376]);
    // A shape the user picked on the question wins.
    core.calls = [];
    await imageTool(turnOf('a 4k wallpaper'), m, pictures).run({ prompt: 'A' }, context({ shape: '4:3' }));
    expect(core.called('image_generate')[0].request).toMatchObject({ width: 1184, height: 896 });
  });

  it('puts an attached picture on top, and says when it could not', async () => {
    const { core, m } = await setup();
    const [pictures, drawn] = fakePictures();
    // One attached picture takes any name.
    const one = imageTool(turnOf('a poster with my logo'), m, pictures);
    expect(Object.keys((one.parameters as { properties: object }).properties)).toEqual(['prompt', 'aspect_ratio', 'width', 'height']);
    const withLogo = imageTool(turnOf('a poster with my logo', { pictures: [logo] }), m, pictures);
    expect(Object.keys((withLogo.parameters as { properties: object }).properties)).toEqual(['prompt', 'aspect_ratio', 'width', 'height', 'overlay_image', 'overlay_position', 'overlay_size', 'overlay_opacity']);
    const d = await withLogo.describe({ prompt: 'A poster', overlay_image: 'brand', overlay_position: 'top-left' }, call());
    expect(d.kind === 'ask' && d.question).toMatch(/^Create an image, with “logo.png” on top \(top left\) \(/);
    const c = context();
    const r = await withLogo.run({ prompt: 'A poster', overlay_image: 'brand', overlay_position: 'top-left', overlay_size: 0.3, overlay_opacity: '40' }, c);
    expect(drawn.overlays).toEqual([{ size: 30, position: 'top-left', opacity: 40 }]);
    expect(c.notes).toContain('Adding “logo.png”…');
    expect(r.text).toContain(' “logo.png” was placed on it (top-left) exactly as attached. Its id is');
    expect(r.endsTurn).toBe(true);
    expect(c.steps).toEqual(['Created an image with “logo.png” on top: “A poster”']);
    expect(core.calls.filter((x) => x.command === 'image_replace')).toHaveLength(1);

    // With two attached, a name that is neither places nothing and the turn goes on.
    const two = imageTool(turnOf('a poster', { pictures: [logo, { name: 'logo (2).png', dataUrl: 'data:image/png;base64,AAAA' }] }), m, pictures);
    const missing = await two.run({ prompt: 'A poster', overlay_image: 'brand' }, context());
    expect(missing.text).toContain(' No attached picture is called “brand” (attached: “logo.png”, “logo (2).png”), so nothing was placed on it; tell the user in one sentence.');
    expect(missing.endsTurn).toBe(false);

    const [failing] = fakePictures({ overlay: 'Could not read the picture' });
    const failed = await imageTool(turnOf('a poster', { pictures: [logo] }), m, failing).run({ prompt: 'A poster', overlay_image: 'logo.png' }, context());
    expect(failed.text).toContain(' “logo.png” could not be placed on it (Could not read the picture); tell the user in one sentence.');
    expect(failed.endsTurn).toBe(false);
  });

  it('enlarges and puts the logo on in one drawing, or apart when the logo fails', async () => {
    const { core, m } = await setup();
    const [pictures, drawn] = fakePictures();
    const args = { prompt: 'A sea', overlay_image: 'logo.png', overlay_size: 40, overlay_opacity: 40, overlay_position: 'center' };
    const r = await imageTool(turnOf('a 4k wallpaper with my logo', { pictures: [logo] }), m, pictures).run(args, context());
    expect(drawn).toEqual({ covered: [{ width: 3840, height: 2160 }], overlays: [{ size: 40, position: 'center', opacity: 40 }] });
    expect(core.calls.filter((x) => x.command === 'image_replace')).toHaveLength(1);
    expect(r.text).toContain('The picture (3840×2160) was created and is shown to the user. “logo.png” was placed on it (center) exactly as attached.');
    core.calls = [];
    const [failing, kept] = fakePictures({ overlay: 'Could not read the picture' });
    const half = await imageTool(turnOf('a 4k wallpaper with my logo', { pictures: [logo] }), m, failing).run(args, context());
    // The enlarged picture is stored; the logo is not on it.
    expect(kept.covered).toEqual([{ width: 3840, height: 2160 }]);
    expect(core.calls.filter((x) => x.command === 'image_replace')).toHaveLength(1);
    expect(half.text).toContain('The picture (3840×2160) was created and is shown to the user. “logo.png” could not be placed on it (Could not read the picture); tell the user in one sentence.');
  });

  it('says when the picture could not be enlarged', async () => {
    const { m } = await setup();
    const [pictures] = fakePictures({ cover: 'Could not save the picture' });
    const r = await imageTool(turnOf('a 4k wallpaper'), m, pictures).run({ prompt: 'A' }, context());
    expect(r.text).toContain('was created and is shown to the user. It could not be enlarged to 3840×2160 (Could not save the picture), so it is 1920×1088; tell the user in one sentence.');
    expect(r.text).toContain('The picture (1920×1088)');
    expect(r.endsTurn).toBe(false);
  });

  it('refuses without a model or a prompt, and asks for more rounds for documents', async () => {
    const { m } = await setup(rtx3060, []);
    const tool = imageTool(turnOf('a report with pictures'), m);
    expect(tool.system).toBe(kNoImageSystem);
    expect(tool.rounds).toBe(1);
    expect(await tool.describe({ prompt: 'x' }, call())).toEqual({ kind: 'refuse', text: expect.stringContaining("I can't make pictures yet") });
    const { m: ready } = await setup();
    expect(imageTool(turnOf('a report with pictures'), ready).rounds).toBe(8);
    expect(imageTool(turnOf('make 3 logos'), ready).rounds).toBe(8);
    expect(imageTool(turnOf('a cat'), ready).rounds).toBe(1);
    expect(await imageTool(turnOf('a cat'), ready).describe({ prompt: '   ' }, call())).toEqual({ kind: 'refuse', text: 'create_image needs a "prompt" describing the picture.' });
    expect(await imageTool(turnOf('a cat'), ready).describe({ prompt: 'x' }, call('draw'))).toEqual({ kind: 'refuse', text: 'There is no tool named "draw".' });
  });
});

describe('the chat’s own model', () => {
  it('is paused for the picture and back before the turn goes on', async () => {
    // 16 GB on the processor: 9.6 GB for models, too little for the chat model and the picture model.
    const { core } = mediaCore({ memoryGB: 16, folders: [installedFolder(zImage), qwen as never], servers: [runningServer('qwen')], handlers: { image_file: () => new ArrayBuffer(4), image_replace: () => null } });
    useBridge(core.bridge());
    const manager = new ModelManager();
    const m = new MediaMaker({ manager, downloads: new DownloadService(manager, () => 0), hostedModels: () => [], timers: { set: () => 0, clear: () => {} }, now: () => 0 });
    makers.push(m);
    await m.load();
    manager.beginAnswer('qwen');
    const target = { kind: 'local', role: 'chat-qwen', modelId: 'qwen', vision: false } as const;
    // A question about a report: the turn goes on after the picture.
    const r = await imageTool(turnOf('a report with a picture of a cat', { target }), m, fakePictures()[0]).run({ prompt: 'A cat' }, context());
    expect(r.endsTurn).toBe(false);
    expect(core.called('server_stop').map((a) => a.role)).toEqual(['chat-qwen']);
    expect(core.called('server_start').map((a) => a.request.modelId)).toEqual(['qwen']);
    expect(m.pausedModels()).toEqual([]);
    manager.endAnswer('qwen');
  });
});

describe('the other place', () => {
  it('offers Where when hosted pictures are offered too, and makes it there when chosen', async () => {
    const { core, m } = await setup(rtx3060, [installedFolder(zImage)], [{ id: 'h1', name: 'Cloud Draw' }]);
    const [pictures] = fakePictures();
    const tool = imageTool(turnOf('a cat'), m, pictures);
    const d = await tool.describe({ prompt: 'A cat' }, call());
    if (d.kind !== 'ask') throw new Error('not asked');
    const where = d.options?.find((o) => o.key === 'where');
    expect(where?.value).toBe('here');
    expect(where?.choices.map((c) => c.value)).toEqual(['here', 'elsewhere']);
    expect(where?.choices[0].label).toMatch(/^[A-Z].* on this computer$/);
    expect(where?.choices[1].label).toBe('A few seconds on Velmoran Cloud');
    const c = context({ where: 'elsewhere', shape: '1:1' });
    const notes: (string | null)[] = [];
    c.note = (t) => notes.push(t);
    const r = await tool.run({ prompt: 'A cat' }, c);
    expect(core.called('account_hosted_image')[0]).toEqual({ request: { model: 'h1', prompt: 'A cat', width: 1024, height: 1024 } });
    expect(core.called('image_generate')).toEqual([]);
    expect(notes).toEqual(['Creating the image with Cloud Draw…']);
    expect(r.endsTurn).toBe(true);
  });

  it('passes the previews of a picture being made to the answer', async () => {
    const { m } = await setup();
    const previews: (string | null | undefined)[] = [];
    const c = context();
    c.note = (_t, p) => previews.push(p);
    await imageTool(turnOf('a cat'), m, fakePictures()[0]).run({ prompt: 'A cat' }, c);
    expect(previews).toContain('data:image/png;base64,AA==');
  });
});

describe('overlay placement', () => {
  it('reads sizes and opacities as percents within their ranges', () => {
    const cases: [unknown, number, number][] = [
      [0.3, 30, 30],
      [80, 60, 80],
      ['40', 40, 40],
      [undefined, 15, 100],
      [-5, 15, 100],
      [Number.NaN, 15, 100],
      [1, 60, 100],
      [2, 5, 10],
    ];
    for (const [v, size, opacity] of cases) {
      expect(overlaySizePercent(v), String(v)).toBe(size);
      expect(overlayOpacityPercent(v), String(v)).toBe(opacity);
    }
  });

  it('places it by position with a margin of 3% of the smaller side, at most 0.6 of the height', () => {
    const picture = { width: 1000, height: 500 };
    const square = { width: 100, height: 100 };
    const cases: [string, Parameters<typeof overlayRect>[3], number, { width: number; height: number }, ReturnType<typeof overlayRect>][] = [
      ['bottom-right', 'bottom-right', 15, square, { x: 835, y: 335, width: 150, height: 150 }],
      ['top-left', 'top-left', 15, square, { x: 15, y: 15, width: 150, height: 150 }],
      ['center', 'center', 20, square, { x: 400, y: 150, width: 200, height: 200 }],
      ['too tall: shrunk to 0.6 of the height', 'top-right', 60, { width: 100, height: 200 }, { x: 835, y: 15, width: 150, height: 300 }],
    ];
    for (const [name, position, size, overlay, want] of cases) expect(overlayRect(picture, overlay, size, position), name).toEqual(want);
  });
});

describe('create_video', () => {
  it('asks with the length from the question over the argument', async () => {
    const { m } = await setup(rtx3060, [installedFolder(wan5)]);
    // 12 GB card: too little for any video model.
    expect((await videoTool(turnOf('a clip'), m).describe({ prompt: 'x' }, call('create_video'))).kind).toBe('refuse');
    const { m: big } = await setup({ ...rtx3060, linux: { ...rtx3060.linux, nvidiaList: 'NVIDIA GeForce RTX 4090, 24576, 8.9' } }, [installedFolder(wan5)]);
    const tool = videoTool(turnOf('Make a 5 second clip of waves for my phone'), big);
    const d = await tool.describe({ prompt: 'Waves rolling in', seconds: 2 }, call('create_video'));
    expect(d).toMatchObject({ kind: 'ask', declined: kVideoDeclined, always: { key: 'video', label: 'Always allow videos' } });
    expect(d.kind === 'ask' && d.question).toMatch(/^Make a video: 5 seconds, 704×1280 \(.+ on this computer\): “Waves rolling in”$/);
    expect(await videoTool(turnOf('animate it'), big).describe({ prompt: 'x', animate_last_picture: true }, call('create_video'))).toEqual({ kind: 'refuse', text: kNothingToAnimate });
    const animate = videoTool(turnOf('animate it', { lastPicture: { id: 'c'.repeat(24), prompt: 'A lighthouse' } }), big);
    const a = await animate.describe({ prompt: 'The sea moves', animate_last_picture: true, seconds: 1 }, call('create_video'));
    expect(a.kind === 'ask' && a.question).toMatch(/^Animate the picture “A lighthouse”: 1 second, 1280×704 /);
  });
});

describe('texts', () => {
  it('cuts texts and prompts', () => {
    expect(cut('abcdef', 6)).toBe('abcdef');
    expect(cut('abc def', 5)).toBe('abc…');
    expect(promptOf({ prompt: '  a \n\t b ' })).toBe('a b');
    expect(promptOf({ prompt: 5 })).toBeNull();
    expect(Array.from(promptOf({ prompt: 'x'.repeat(2000) }) ?? '')).toHaveLength(1500);
  });
});
