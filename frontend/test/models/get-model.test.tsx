// @vitest-environment happy-dom
// "Get a model" and the download rows driven as a user would, against a fake core whose header replies
// are the raw bytes of files the fixture writer made: the facts, the notes, the address refusal, the
// request a download sends, the disk-space question, and the row controls with their questions.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import type { ModelDownloadProgress, RunningServer } from '../../src/core/commands';
import type { ModelEntry } from '../../src/models/facts';
import { kNotAnAddress } from '../../src/models/hub';
import { kAddOnFile, kPartialHeader } from '../../src/models/GetModel';
import { folderHandlers } from './folder-core';
import { FakeCore, type Handler } from '../fake-core';
import { alerts, button, click as clickOn, mount, screen, settle, settleUntil, typeIn, useScreen } from '../user';
import { act } from 'react';

useScreen();

const dir = mkdtempSync(join(tmpdir(), 'velmoran-gguf-page-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));
execFileSync('/usr/bin/python3', [join(__dirname, '../../../tests/peers/make_gguf_fixtures.py'), dir]);
const fixture = (name: string) => {
  const b = readFileSync(join(dir, `${name}.gguf`));
  return b.buffer.slice(b.byteOffset, b.byteOffset + b.byteLength);
};

async function click(label: string) {
  const el = button(label);
  if (!el) throw new Error(`no button ${label}`);
  if (el.disabled) throw new Error(`button ${label} is disabled`);
  await clickOn(el);
}

const GiB = 1024 ** 3;

function pageCore(folders: ModelEntry[], extra: Record<string, Handler> = {}) {
  const servers: RunningServer[] = [];
  const core = new FakeCore({
    conversations_list: () => [],
    conversation_messages: () => [],
    keychain_notice: () => null,
    cloud_connections: () => [],
    memory_enabled: () => false,
    memory_with_cloud: () => false,
    hardware_probe: () => ({ platform: 'linux', arch: 'x64', threads: 8, totalMemoryBytes: 32 * GiB, freeDiskBytes: 500 * GiB, cpuBrand: null }),
    mlx_supported: () => false,
    servers_list: () => [...servers],
    hf_gguf_header: ({ path }) => fixture(path.replace(/\.gguf$/, '')),
    ...folderHandlers(folders),
    ...extra,
  });
  return { core, servers };
}

const input = (label: string) => screen.host.querySelector(`input[aria-label="${label}"]`);
const facts = () =>
  Object.fromEntries(Array.from(screen.host.querySelectorAll('.header-facts dl > div')).map((d) => [d.querySelector('dt')?.textContent, d.querySelector('dd')?.textContent]));

async function readHeader(address: string, path = '') {
  await typeIn(input('File address'), address);
  if (path) await typeIn(input('File path'), path);
  await click('Read the header');
  await settleUntil(() => screen.host.querySelector('.header-facts') !== null || alerts().length > 0);
}

const event = async (core: FakeCore, p: ModelDownloadProgress) => {
  await act(async () => core.event('download-progress', p));
  await settle();
};

describe('getting a model', () => {
  it('shows what the header says before anything downloads', async () => {
    const { core } = pageCore([]);
    await mount(core);
    await click('Local models');
    await readHeader('https://huggingface.co/org/tiny/blob/main/model-tensors.gguf');
    expect(core.called('hf_gguf_header')).toEqual([{ repo: 'org/tiny', path: 'model-tensors.gguf' }]);
    expect(screen.host.querySelector('.header-facts h3')?.textContent).toBe('Tiny Llama 1B Instruct');
    const f = facts();
    expect(f).toMatchObject({
      Architecture: 'llama',
      Size: '1.1B',
      Quantisation: 'Q4_K_M',
      'Context length': '131,072 tokens',
      Layers: '16',
      'Key-value heads': '8',
      Vocabulary: '3 tokens',
      'Chat template': 'included',
    });
    expect(f.Download).toMatch(/^about \d+ MB$/);
    // 16 layers × 8,192 tokens × 8 heads × (64 + 64) × 2 bytes of cache beside the weights.
    expect(f['Memory at 8,192 tokens of context']).toMatch(/^about \d+ MB · Runs well here$/);
    expect(screen.host.textContent).not.toContain(kPartialHeader);
  });

  it('notes a header cut at 2 MB, an image add-on, and passes the reader and core sentences on', async () => {
    const { core } = pageCore([], { hf_gguf_header: ({ path }) => (path === 'gone.gguf' ? Promise.reject('Hugging Face answered HTTP 404') : fixture(path.replace(/\.gguf$/, ''))) });
    await mount(core);
    await click('Local models');
    await readHeader('org/big', 'big-vocab.gguf');
    expect(facts().Vocabulary).toBe('200,000 tokens');
    expect(screen.host.textContent).toContain(kPartialHeader);
    await readHeader('https://huggingface.co/org/x/resolve/main/clip.gguf');
    expect(screen.host.textContent).toContain(kAddOnFile);
    expect(button('Download mmproj')?.disabled).toBe(true);
    for (const [path, sentence] of [
      ['v1.gguf', "This GGUF version (1) isn't supported."],
      ['html.gguf', "This file isn't a GGUF model."],
      ['gone.gguf', 'Hugging Face answered HTTP 404'],
    ]) {
      await readHeader(`https://huggingface.co/org/x/blob/main/${path}`);
      expect(alerts()).toEqual([sentence]);
    }
    const calls = core.called('hf_gguf_header').length;
    await readHeader('https://huggingface.co/org/x/blob/main/a/b/c/d.gguf');
    expect(alerts()).toEqual([kNotAnAddress]);
    expect(core.called('hf_gguf_header').length).toBe(calls);
  });

  it('downloads with the description first, the add-on as "{id}.vision", and asks when the disk is short', async () => {
    const folders: ModelEntry[] = [];
    const { core } = pageCore(folders, {
      hardware_probe: () => ({ platform: 'linux', arch: 'x64', threads: 8, totalMemoryBytes: 32 * GiB, freeDiskBytes: 1000, cpuBrand: null }),
    });
    await mount(core);
    await click('Local models');
    await readHeader('https://huggingface.co/org/tiny/blob/v2/model-tensors.gguf');
    await typeIn(input('Image add-on'), 'mmproj/clip.gguf');
    await click('Download Tiny Llama 1B Instruct');
    const question = screen.host.querySelector('[role="alertdialog"]')?.textContent ?? '';
    expect(question).toMatch(/^This needs about [\d.]+ GB and 0 GB are free\. Download anyway\?/);
    expect(core.called('model_download')).toEqual([]);
    await click('Download anyway');
    expect(core.called('model_save_info').map((a) => a.modelId)).toEqual(['org--tiny--model-tensors', 'org--tiny--model-tensors.vision']);
    const info = core.called('model_save_info')[0].info;
    expect(info).toMatchObject({ kind: 'chat', name: 'Tiny Llama 1B Instruct', repo: 'org/tiny', path: 'model-tensors.gguf', revision: 'v2', file: 'model-tensors.gguf', mmproj: 'clip.gguf' });
    expect(core.called('model_download')).toEqual([
      {
        request: {
          modelId: 'org--tiny--model-tensors',
          files: [{ url: 'https://huggingface.co/org/tiny/resolve/v2/model-tensors.gguf', name: 'model-tensors.gguf', sizeBytes: 0, sha256: null }],
          sha256: null,
        },
      },
      {
        request: {
          modelId: 'org--tiny--model-tensors.vision',
          files: [{ url: 'https://huggingface.co/org/tiny/resolve/v2/mmproj/clip.gguf', name: 'clip.gguf', sizeBytes: 0, sha256: null }],
          sha256: null,
        },
      },
    ]);
    expect(info.download).toEqual({ files: core.called('model_download')[0].request.files, sha256: null });
  });
});

describe('download rows', () => {
  const partial: ModelEntry = {
    id: 'org--m',
    source: 'app',
    files: [{ name: 'm-1B-Q4.gguf', sizeBytes: 400_000_000, partial: true }],
    info: { name: 'Model M', downloadBytes: 1_000_000_000, download: { files: [{ url: 'https://huggingface.co/org/m/resolve/main/m-1B-Q4.gguf', name: 'm-1B-Q4.gguf', sizeBytes: 0, sha256: null }], sha256: null } },
  };
  const line = () => screen.host.querySelector('.download-line')?.textContent;

  it('shows a paused download found at start, resumes, pauses and cancels after asking', async () => {
    const folders = [structuredClone(partial)];
    const { core } = pageCore(folders);
    await mount(core);
    await click('Local models');
    expect(line()).toBe('Paused at 40% · 400 MB of 1 GB');
    await click('Resume the download of Model M');
    expect(core.called('model_download')).toEqual([{ request: { modelId: 'org--m', ...partial.info.download } }]);
    await event(core, { modelId: 'org--m', state: 'downloading', receivedBytes: 500_000_000, totalBytes: 0 });
    expect(line()).toBe('Downloading 50% · 500 MB of 1 GB · measuring speed…');
    await click('Pause the download of Model M');
    expect(core.called('model_pause')).toEqual([{ modelId: 'org--m' }]);
    await event(core, { modelId: 'org--m', state: 'paused', receivedBytes: 510_000_000, totalBytes: 0 });
    expect(line()).toBe('Paused at 51% · 510 MB of 1 GB');
    await click('Cancel the download of Model M');
    expect(screen.host.querySelector('[role="alertdialog"] p')?.textContent).toBe('Cancel the download of Model M? What has downloaded so far is deleted.');
    await click('Keep downloading');
    expect(core.called('model_cancel')).toEqual([]);
    await click('Cancel the download of Model M');
    await click('Cancel download');
    expect(core.called('model_cancel')).toEqual([{ modelId: 'org--m' }]);
    expect(line()).toBeUndefined();
    expect(screen.host.querySelector('li.model[aria-label="Model M"]')).toBeNull();
  });

  it('offers Retry after a failure, with the sentence under the row', async () => {
    const { core } = pageCore([structuredClone(partial)]);
    await mount(core);
    await click('Local models');
    await click('Resume the download of Model M');
    await event(core, { modelId: 'org--m', state: 'failed', receivedBytes: 600, totalBytes: 0, error: 'Download failed (HTTP 503)' });
    expect(line()).toBe('Download failed (HTTP 503)');
    expect(button('Retry the download of Model M')).toBeDefined();
  });

  it('deletes an installed model of the app after asking, saying so when it runs, and never one of another root', async () => {
    const installed: ModelEntry = { id: 'org--m', source: 'app', files: [{ name: 'm-1B-Q4.gguf', sizeBytes: 400_000_000, partial: false }], info: { name: 'Model M' } };
    const other: ModelEntry = { id: 'ext', source: 'extension', files: [{ name: 'e-1B-Q4.gguf', sizeBytes: 400_000_000, partial: false }], info: { name: 'Theirs' } };
    const { core, servers } = pageCore([installed, { id: 'org--m.vision', source: 'app', files: [{ name: 'mmproj.gguf', sizeBytes: 5, partial: false }], info: null }, other]);
    servers.push({ role: 'chat-org--m', modelId: 'org--m', port: 4000, contextSize: 8192, vision: false, onCpu: false });
    await mount(core);
    await click('Local models');
    expect(button('Delete Theirs')).toBeUndefined();
    await click('Delete Model M');
    expect(screen.host.querySelector('[role="alertdialog"] p')?.textContent).toBe(
      'Delete the model Model M from this computer? You can download it again later. It is running now and will be stopped.',
    );
    await click('Keep');
    expect(core.called('model_delete')).toEqual([]);
    await click('Delete Model M');
    await click('Delete');
    expect(core.called('model_delete')).toEqual([{ modelId: 'org--m' }, { modelId: 'org--m.vision' }]);
    expect(screen.host.querySelector('li.model[aria-label="Model M"]')).toBeNull();
  });
});
