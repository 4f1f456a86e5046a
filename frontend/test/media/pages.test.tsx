// @vitest-environment happy-dom
// The Image generation and Video generation sections on a fake core: what each row shows for this
// computer, downloads through the downloads service (paused ones after a restart included), the model in
// use, deleting after a question, and the hosted side folding the local models away.
import { act, createElement } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import { kSizeLabels, ImageSection, VideoSection } from '../../src/media/MediaSections';
import { mediaMaker } from '../../src/media/maker';
import { forgetFlavour } from '../../src/media/sources';
import { rtx3060 } from '../models/folder-core';
import type { Handler } from '../fake-core';
import { button, click, screen, settle, settleUntil, useScreen } from '../user';
import { installedFolder, mediaCore, wan5, zImage } from './media-core';
import { imageModel, videoModel, type MediaModel } from '../../src/media/catalogue';

useScreen();

const GB = 1e9;
const flux = imageModel('image-flux2-klein-4b-q4') as MediaModel;
const wan14 = videoModel('video-wan2.2-a14b-t2v-q4') as MediaModel;

async function show(section: 'image' | 'video', options: Parameters<typeof mediaCore>[0] = {}, hosted = false) {
  forgetFlavour();
  const handlers: Record<string, Handler> = { account_has_token: () => false, ...options.handlers };
  const { core, folders } = mediaCore({ ...options, handlers });
  useBridge(core.bridge());
  const root = createRoot(screen.host);
  screen.root = root;
  await act(async () => root.render(createElement(section === 'image' ? ImageSection : VideoSection)));
  await settleUntil(() => mediaMaker().view().images.length > 0 && screen.host.querySelectorAll('li').length > 0);
  void hosted;
  return { core, folders };
}

const row = (name: string) => screen.host.querySelector(`li[aria-label="${name}"]`) as HTMLElement;

describe('the Video generation section', () => {
  it('shows a model too big for 24 GB with its reason and no Download', async () => {
    // 24 GB card: 23.2 GB for models.
    const rtx4090 = { ...rtx3060, linux: { ...rtx3060.linux, nvidiaList: 'NVIDIA GeForce RTX 4090, 24576, 8.9' } };
    await show('video', { folders: [], handlers: { hardware_probe: () => rtx4090 } });
    const a14b = row('Wan 2.2 A14B');
    expect(a14b.textContent).toContain('Too big for this computer');
    expect(a14b.textContent).toContain('Needs about 28 GB for models; this computer has about 23 GB.');
    expect(a14b.querySelector('button')).toBeNull();
    const five = row('Wan 2.2 5B');
    expect(five.textContent).toContain('Recommended for this computer');
    expect(five.textContent).not.toContain('Not yet tested');
    expect(five.textContent).toContain('from a description · animates pictures · 11 GB download · 1280×704 · ');
    expect(button('Download Wan 2.2 5B')?.textContent).toBe('Download · 11 GB');
    // The recommended model first.
    expect(Array.from(screen.host.querySelectorAll('li')).map((l) => l.getAttribute('aria-label'))[0]).toBe('Wan 2.2 5B');
    expect(screen.host.textContent).toContain('(about 23 GB for models)');
    expect(screen.host.textContent).not.toContain('no graphics card');
  });

  it('says a processor makes no videos in reasonable time', async () => {
    await show('video', { folders: [installedFolder(wan5)], memoryGB: 64 });
    expect(screen.host.textContent).toContain('This computer has no graphics card the engine can use, so a video would take hours.');
    expect(row('Wan 2.2 5B').textContent).toContain('In use');
  });
});

describe('the Image generation section', () => {
  it('downloads a model from the sources this copy knows, and refuses without them', async () => {
    const { core } = await show('image', { folders: [] });
    await click(button('Download FLUX.2 klein 4B'));
    expect(row('FLUX.2 klein 4B').textContent).toContain('Download failed');
    expect(core.called('model_download')).toEqual([]);
    // The window tests' flavour may put its own sources in place.
    const sha = 'ab'.repeat(32);
    (window as Window).__velmoranMediaSources = Object.fromEntries(flux.files.map((f) => [f.name, { url: `http://127.0.0.1:9/${f.name}`, sha256: sha, sizeBytes: 10 }]));
    forgetFlavour();
    await click(button('Download FLUX.2 klein 4B'));
    expect(core.called('model_save_info')[0]).toMatchObject({ modelId: 'image-flux2-klein-4b-q4', info: { kind: 'image', id: 'image-flux2-klein-4b-q4', name: 'FLUX.2 klein 4B' } });
    expect(core.called('model_download')[0].request.files).toEqual(flux.files.map((f) => ({ url: `http://127.0.0.1:9/${f.name}`, name: f.name, sizeBytes: 10, sha256: sha })));
    await settle();
    expect(row('FLUX.2 klein 4B').textContent).toContain('Downloading 0%');
    expect(button('Pause the download of FLUX.2 klein 4B')).toBeDefined();
    delete (window as Window).__velmoranMediaSources;
  });

  it('shows an interrupted download as paused, and an installed model in use with Delete after a question', async () => {
    const partial = { ...installedFolder(flux), files: [{ name: flux.files[0].name, sizeBytes: 1_230_189_280, partial: true }], info: { kind: 'image', name: 'FLUX.2 klein 4B', download: { files: flux.files.map((f) => ({ url: 'https://example.test/x', name: f.name, sizeBytes: f.sizeBytes })) } } };
    const { core } = await show('image', { folders: [installedFolder(zImage), partial], handlers: { hardware_probe: () => rtx3060 } });
    await settleUntil(() => (row('FLUX.2 klein 4B')?.textContent ?? '').includes('Paused'));
    expect(row('FLUX.2 klein 4B').textContent).toContain('Paused at 23% · 1.2 of 5.3 GB');
    expect(button('Resume the download of FLUX.2 klein 4B')).toBeDefined();
    expect(button('Cancel the download of FLUX.2 klein 4B')).toBeDefined();
    const z = row('Z-Image Turbo');
    expect(z.textContent).toContain('In use');
    expect(z.textContent).toContain('Recommended for this computer');
    expect(z.textContent).toContain('6.7 GB download · about 7 GB of memory while drawing · ');
    expect(z.textContent).toContain(' per picture here (estimate) · Apache 2.0');
    expect(row('Qwen Image 2.1').textContent).toContain('Personal, non-commercial use only');
    expect(row('Qwen Image 2.1').textContent).toContain('Too big for this computer');
    expect(row('Qwen Image 2.1').textContent).toContain('Needs about 13 GB while drawing; this computer has about 12 GB for models, so it may fail or slow everything down.');
    expect(button('Use Z-Image Turbo')).toBeUndefined();
    // On a card the large size is the recommended one.
    expect(Array.from(screen.host.querySelectorAll('option')).map((o) => o.textContent)).toEqual([`${kSizeLabels.large} (recommended)`, kSizeLabels.medium, kSizeLabels.small]);
    await click(button('Delete Z-Image Turbo'));
    expect(screen.host.querySelector('[role="alertdialog"]')?.textContent).toContain('Delete the image model Z-Image Turbo from this computer? You can download it again later.');
    await click(button('Delete'));
    expect(core.called('model_delete')).toEqual([{ modelId: 'image-z-image-turbo-q4' }]);
  });

  it('folds the local models away when pictures are made hosted', async () => {
    const signedIn = {
      account_has_token: () => true,
      account_get_status: () => ({ state: 'signedIn', profile: { user: { id: 'u1', name: 'Ada', email: 'ada@example.test' }, plan: { id: 'p', name: 'Free', status: 'active' } } }),
      account_config: () => null,
      'plugin:app|version': () => '0.3.0',
      account_hosted_status: () => ({ models: [], limits: [], imageModels: [{ id: 'h1', name: 'Cloud Draw' }] }),
    };
    await show('image', { folders: [installedFolder(zImage)], handlers: { hardware_probe: () => rtx3060, ...signedIn } });
    await settleUntil(() => (screen.host.textContent ?? '').includes('Where pictures are made'));
    expect(screen.host.textContent).toContain('A few seconds a picture · counts toward your plan\'s limits · the description is sent to our servers · Cloud Draw');
    expect(screen.host.textContent).toContain('Free and private · ');
    expect(screen.host.querySelector('details')).toBeNull();
    const hosted = Array.from(screen.host.querySelectorAll('input[type="radio"]'))[1] as HTMLInputElement;
    await click(hosted);
    expect(localStorage.getItem('vm.image.cloud')).toBe('h1');
    expect(screen.host.querySelector('details summary')?.textContent).toBe('Models on this computer (1 downloaded), used when This computer is chosen');
    expect(screen.host.textContent).toContain('Detail on this computer');
    expect(screen.host.textContent).toContain(' Velmoran Cloud pictures are always large (about 1 megapixel).');
    // Using a model here switches back to this computer.
    await click(Array.from(screen.host.querySelectorAll('input[type="radio"]'))[0]);
    expect(localStorage.getItem('vm.image.cloud')).toBe('');
    expect(screen.host.querySelector('details')).toBeNull();
  });

  it('keeps the shape chosen, and notes a processor', async () => {
    await show('image', { folders: [installedFolder(zImage)], memoryGB: 16 });
    expect(screen.host.textContent).toContain('This computer makes pictures on its processor, without a graphics card, so each one takes a while (');
    expect(screen.host.textContent).toContain(' You can also change it on the card that asks before each picture.');
    const wide = button('Wide');
    await click(wide);
    expect(localStorage.getItem('vm.image.shape')).toBe('16:9');
    expect(button('Wide')?.getAttribute('aria-pressed')).toBe('true');
    expect(Array.from(screen.host.querySelectorAll('option')).map((o) => o.textContent)[2]).toBe(`${kSizeLabels.small} (recommended)`);
    void GB;
  });
});
