// Model file addresses and ids, the download request and the download line, each as a table of cases.
import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { sha256Hex } from '../../src/core/sha256';
import { amountsText, downloadLineText, kNoSpeed, nextSpeed, percentOf, timeLeftText, type DownloadLine } from '../../src/models/downloadLine';
import { downloadRequest, modelIdOf, modelPaths, parseHfAddress, quantisationText } from '../../src/models/hub';

describe('Hugging Face file addresses', () => {
  it.each([
    ['https://huggingface.co/Qwen/Qwen2.5-7B-GGUF/blob/main/qwen2.5-7b-q4_k_m.gguf', '', { repo: 'Qwen/Qwen2.5-7B-GGUF', path: 'qwen2.5-7b-q4_k_m.gguf', revision: 'main' }],
    ['https://huggingface.co/Qwen/Qwen2.5-7B-GGUF/resolve/main/qwen2.5-7b-q4_k_m.gguf?download=true', '', { repo: 'Qwen/Qwen2.5-7B-GGUF', path: 'qwen2.5-7b-q4_k_m.gguf', revision: 'main' }],
    ['huggingface.co/a/b/resolve/v1.2/Q4/part/m.gguf', '', { repo: 'a/b', path: 'Q4/part/m.gguf', revision: 'v1.2' }],
    ['https://huggingface.co/a/b/blob/0123abcd/x.gguf', '', { repo: 'a/b', path: 'x.gguf', revision: '0123abcd' }],
    ['  unsloth/gemma-3-GGUF ', 'gemma-3-Q4_K_M.gguf', { repo: 'unsloth/gemma-3-GGUF', path: 'gemma-3-Q4_K_M.gguf', revision: 'main' }],
  ])('reads %s', (address, path, want) => {
    expect(parseHfAddress(address, path)).toEqual(want);
  });

  it.each([
    ['https://huggingface.co/a/b/blob/main/one/two/three/four.gguf', ''],
    ['https://huggingface.co/a/b/blob/main/model.GGUF', ''],
    ['https://huggingface.co/a/b/blob/main/model.safetensors', ''],
    ['https://huggingface.co/a/b/tree/main/model.gguf', ''],
    ['https://huggingface.co/a/b/blob/main/.hidden.gguf', ''],
    ['https://huggingface.co/a/b/blob/main/../x.gguf', ''],
    ['https://huggingface.co/a/b/blob/../x.gguf', ''],
    ['https://example.com/a/b/blob/main/x.gguf', ''],
    ['https://huggingface.co.example.com/a/b/resolve/main/x.gguf', ''],
    ['a/b/c', 'x.gguf'],
    ['a', 'x.gguf'],
    ['a/b', ''],
    ['a/b', 'a b.gguf'],
    ['a/b', 'grüße.gguf'],
    ['a/b', `${'x'.repeat(124)}.gguf`],
    ['a/b', '.gguf'],
  ])('refuses %s %s', (address, path) => {
    expect(parseHfAddress(address, path)).toBeNull();
  });
});

describe('model ids', () => {
  it.each([
    ['Qwen/Qwen2.5-7B-GGUF', 'qwen2.5-7b-q4_k_m.gguf', 'Qwen--Qwen2.5-7B-GGUF--qwen2.5-7b-q4_k_m'],
    ['a/b', 'Q4/m.gguf', 'a--b--Q4--m'],
  ])('%s %s is %s', (repo, path, id) => {
    expect(modelIdOf(repo, path)).toBe(id);
  });

  it('shortens a long id to 93 bytes that end in the whole text digest, so "{id}.vision" stays safe', () => {
    const repo = `owner/${'n'.repeat(50)}`;
    const path = `${'p'.repeat(56)}.gguf`;
    const whole = `owner--${'n'.repeat(50)}--${'p'.repeat(56)}`;
    expect(whole).toHaveLength(115);
    const id = modelIdOf(repo, path);
    expect(id).toHaveLength(93);
    expect(id).toBe(`${whole.slice(0, 80)}-${createHash('sha256').update(whole).digest('hex').slice(0, 12)}`);
    expect(`${id}.vision`.length).toBeLessThanOrEqual(100);
    // 93 bytes are kept as they are.
    const exact = modelIdOf('a/b', `${'q'.repeat(93 - 6)}.gguf`);
    expect(exact).toBe(`a--b--${'q'.repeat(87)}`);
  });

  it('hashes like SHA-256 at every padding length', () => {
    for (const text of ['', 'abc', 'x'.repeat(55), 'x'.repeat(56), 'x'.repeat(64), 'grüße 世界'.repeat(20)])
      expect(sha256Hex(text)).toBe(createHash('sha256').update(text, 'utf8').digest('hex'));
  });
});

describe('download requests', () => {
  it('fetches one file from the address revision with no size declared', () => {
    expect(downloadRequest('a--b--m', { repo: 'a/b', path: 'Q4/m.gguf', revision: 'v2' })).toEqual({
      modelId: 'a--b--m',
      files: [{ url: 'https://huggingface.co/a/b/resolve/v2/Q4/m.gguf', name: 'm.gguf', sizeBytes: 0, sha256: null }],
      sha256: null,
    });
  });

  it('fetches every shard of a split model in one request, the first first', () => {
    expect(modelPaths('big/Big-Q4-00002-of-00003.gguf')).toEqual(['big/Big-Q4-00001-of-00003.gguf', 'big/Big-Q4-00002-of-00003.gguf', 'big/Big-Q4-00003-of-00003.gguf']);
    const r = downloadRequest('x', { repo: 'a/b', path: 'M-00001-of-00002.gguf', revision: 'main' });
    expect(r.files.map((f) => f.name)).toEqual(['M-00001-of-00002.gguf', 'M-00002-of-00002.gguf']);
    expect(modelPaths('M-0001-of-0002.gguf')).toEqual(['M-0001-of-0002.gguf']);
  });

  it('names quantisations by the published table', () => {
    expect(quantisationText(15)).toBe('Q4_K_M');
    expect(quantisationText(7)).toBe('Q8_0');
    expect(quantisationText(32)).toBe('BF16');
    expect(quantisationText(5)).toBe('type 5');
  });
});

const GB = 1e9;
const line = (d: Partial<DownloadLine>): DownloadLine => ({ state: 'downloading', receivedBytes: 0, totalBytes: 0, error: null, speed: 0, ...d });

describe('the download line', () => {
  it.each([
    [line({ receivedBytes: 1.2 * GB, totalBytes: 4.9 * GB }), 'Downloading 24% · 1.2 of 4.9 GB · measuring speed…'],
    [line({ receivedBytes: 1.2 * GB, totalBytes: 4.9 * GB, speed: 12_340_000 }), 'Downloading 24% · 1.2 of 4.9 GB · 12.3 MB/s · about 5 min left'],
    [line({ receivedBytes: 500e6, totalBytes: 4.9 * GB, speed: 999_999 }), 'Downloading 10% · 500 MB of 4.9 GB · 1000 KB/s · about 1 h 13 min left'],
    [line({ receivedBytes: 500e6, speed: 400 }), 'Downloading 0% · 500 MB · 1 KB/s'],
    [line({ receivedBytes: 999e6, totalBytes: 1e9, speed: 2e6 }), 'Downloading 99% · 999 MB of 1 GB · 2.0 MB/s · about 1 s left'],
    [line({ receivedBytes: 1001, totalBytes: 1000, speed: 2e6 }), 'Downloading 100% · 1 KB of 1 KB · 2.0 MB/s'],
    [line({ state: 'verifying', receivedBytes: 5, totalBytes: 5 }), 'Checking the downloaded file…'],
    [line({ state: 'paused', receivedBytes: 12 * GB, totalBytes: 40 * GB }), 'Paused at 30% · 12 of 40 GB'],
    [line({ state: 'paused', receivedBytes: 600 }), 'Paused at 0% · 600 bytes'],
    [line({ state: 'failed', error: 'Download failed (HTTP 404)' }), 'Download failed (HTTP 404)'],
    [line({ state: 'failed' }), 'Download failed'],
  ])('%j reads %s', (d, text) => {
    expect(downloadLineText(d)).toBe(text);
  });

  it.each([
    [0.2, 'about 1 s left'],
    [59.4, 'about 59 s left'],
    [60, 'about 1 min left'],
    [3569, 'about 59 min left'],
    [3600, 'about 1 h left'],
    [3600 + 29, 'about 1 h left'],
    [3600 * 2 + 60 * 5, 'about 2 h 5 min left'],
    [3600 * 2 + 60 * 59 + 45, 'about 3 h left'],
  ])('%d seconds left read %s', (s, text) => {
    expect(timeLeftText(s)).toBe(text);
  });

  it('rounds the percentage down and caps it, 0 without a total', () => {
    expect([percentOf(999, 1000), percentOf(1000, 1000), percentOf(2000, 1000), percentOf(5, 0)]).toEqual([99, 100, 100, 0]);
    expect(amountsText(1.5 * GB, 900e6)).toBe('1.5 GB of 900 MB');
  });

  it('smooths the speed and starts over on fewer bytes or no time passed', () => {
    let t = nextSpeed(kNoSpeed, 0, 0);
    expect(t.speed).toBe(0);
    t = nextSpeed(t, 1_000_000, 1000); // first sample: taken as it is
    expect(t.speed).toBe(1_000_000);
    t = nextSpeed(t, 3_000_000, 2000); // sample 2 MB/s
    expect(t.speed).toBeCloseTo(0.8 * 1e6 + 0.2 * 2e6);
    t = nextSpeed(t, 3_000_000, 2000); // no time passed
    expect(t.speed).toBe(0);
    t = nextSpeed(t, 4_000_000, 2500); // the first sample after starting over
    expect(t.speed).toBe(2_000_000);
    t = nextSpeed(t, 100, 3000); // the file restarted
    expect(t.speed).toBe(0);
    t = nextSpeed(t, 100, 4000); // a stall is a real sample of 0
    expect(t.speed).toBe(0);
    t = nextSpeed(t, 1_000_100, 5000);
    expect(t.speed).toBeCloseTo(0.2 * 1e6);
  });
});
