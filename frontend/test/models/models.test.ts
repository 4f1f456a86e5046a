// What the manager makes of the hardware probe and of the model folders, and the engine table held
// against the core's own catalogue and backend list.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { kBackends, kEngineAssets, kEngineTag, type Backend } from '../../src/models/engine';
import { assess, modelFacts, sizeText, type ModelEntry } from '../../src/models/facts';
import { hardwareProfile, type HardwareProbe, type HardwareProfile, type LinuxProbe } from '../../src/models/hardware';

const GiB = 1024 ** 3;
const MiB = 1024 ** 2;

function probe(linux: Partial<LinuxProbe> | null, memoryGiB = 32): HardwareProbe {
  const l: LinuxProbe = { cpuinfo: null, nvidiaList: null, nvidiaHeader: null, drm: null, vulkan: null, ...linux };
  return {
    platform: 'linux',
    arch: 'x64',
    threads: 16,
    totalMemoryBytes: memoryGiB * GiB,
    freeDiskBytes: 100 * GiB,
    cpuBrand: 'AMD Ryzen 7 7700X 8-Core Processor',
    ...(linux ? { linux: l } : {}),
  };
}

const header = (cuda: string) =>
  `+-----------------------------------------------------------------------------------------+\n| NVIDIA-SMI 570.86.15              Driver Version: 570.86.15      CUDA Version: ${cuda}     |\n|-----------------------------------------+------------------------+----------------------+`;

const vulkanSummary = (type: string, name: string) =>
  `Devices:\n========\nGPU0:\n\tapiVersion         = 1.3.255\n\tvendorID           = 0x1002\n\tdeviceType         = ${type}\n\tdeviceName         = ${name}\n`;

describe('the hardware profile', () => {
  const cases: { name: string; probe: HardwareProbe; backend: Backend; onCard: boolean; budgetGB: number; bandwidthGBs: number; device: string }[] = [
    { name: 'no Linux member: the processor', probe: probe(null), backend: 'cpu', onCard: false, budgetGB: (32 * GiB * 0.6) / 1e9, bandwidthGBs: 45, device: 'AMD Ryzen 7 7700X 8-Core Processor' },
    {
      name: 'an RTX 4070 with a CUDA 12 driver',
      probe: probe({ nvidiaList: 'NVIDIA GeForce RTX 4070, 12282, 8.9', nvidiaHeader: header('12.4') }),
      backend: 'cuda-12',
      onCard: true,
      budgetGB: (12282 * MiB * 0.9) / 1e9,
      bandwidthGBs: 504,
      device: 'NVIDIA GeForce RTX 4070',
    },
    {
      name: 'a CUDA 13 driver takes the CUDA 13 build for a new card',
      probe: probe({ nvidiaList: 'NVIDIA GeForce RTX 4090, 24564, 8.9', nvidiaHeader: header('13.0') }),
      backend: 'cuda-13',
      onCard: true,
      budgetGB: (24564 * MiB * 0.9) / 1e9,
      bandwidthGBs: 1008,
      device: 'NVIDIA GeForce RTX 4090',
    },
    {
      name: 'a Pascal card stays on CUDA 12 under a CUDA 13 driver',
      probe: probe({ nvidiaList: 'NVIDIA GeForce GTX 1080, 8192, 6.1', nvidiaHeader: header('13.0') }),
      backend: 'cuda-12',
      onCard: true,
      budgetGB: (8192 * MiB * 0.9) / 1e9,
      bandwidthGBs: 320,
      device: 'NVIDIA GeForce GTX 1080',
    },
    {
      name: 'of two cards the one with more memory',
      probe: probe({ nvidiaList: 'NVIDIA T400, 2048, 7.5\nNVIDIA GeForce RTX 3090, 24576, 8.6', nvidiaHeader: header('12.2') }),
      backend: 'cuda-12',
      onCard: true,
      budgetGB: (24576 * MiB * 0.9) / 1e9,
      bandwidthGBs: 936,
      device: 'NVIDIA GeForce RTX 3090',
    },
    {
      name: 'a card without a banner (no CUDA version) and no Vulkan: the processor',
      probe: probe({ nvidiaList: 'NVIDIA GeForce RTX 3060, 12288, 8.6' }),
      backend: 'cpu',
      onCard: false,
      budgetGB: (32 * GiB * 0.6) / 1e9,
      bandwidthGBs: 45,
      device: 'AMD Ryzen 7 7700X 8-Core Processor',
    },
    {
      name: 'an AMD card through Vulkan, its memory from the kernel',
      probe: probe({
        drm: 'card0 vendor=0x1002 device=0x744c driver=amdgpu vram=25753026560\ncard1 vendor=0x8086 device=0x4680 driver=i915',
        vulkan: vulkanSummary('PHYSICAL_DEVICE_TYPE_DISCRETE_GPU', 'AMD Radeon RX 7900 XTX (RADV NAVI31)'),
      }),
      backend: 'vulkan',
      onCard: true,
      budgetGB: (25753026560 * 0.9) / 1e9,
      bandwidthGBs: 300,
      device: 'AMD Radeon RX 7900 XTX (RADV NAVI31)',
    },
    {
      name: 'an integrated graphics chip shares the memory: the processor',
      probe: probe({
        drm: 'card0 vendor=0x1002 device=0x164e driver=amdgpu vram=536870912',
        vulkan: vulkanSummary('PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU', 'AMD Radeon Graphics (RADV RAPHAEL_MENDOCINO)'),
      }),
      backend: 'cpu',
      onCard: false,
      budgetGB: (32 * GiB * 0.6) / 1e9,
      bandwidthGBs: 45,
      device: 'AMD Ryzen 7 7700X 8-Core Processor',
    },
    {
      name: 'Vulkan on the software renderer only: the processor',
      probe: probe({ vulkan: vulkanSummary('PHYSICAL_DEVICE_TYPE_CPU', 'llvmpipe (LLVM 15.0.6, 256 bits)') }),
      backend: 'cpu',
      onCard: false,
      budgetGB: (32 * GiB * 0.6) / 1e9,
      bandwidthGBs: 45,
      device: 'AMD Ryzen 7 7700X 8-Core Processor',
    },
  ];
  it.each(cases)('$name', (c) => {
    const p = hardwareProfile(c.probe);
    expect({ backend: p.backend, onCard: p.onCard, bandwidthGBs: p.bandwidthGBs, device: p.device }).toEqual({
      backend: c.backend,
      onCard: c.onCard,
      bandwidthGBs: c.bandwidthGBs,
      device: c.device,
    });
    expect(p.budgetGB).toBeCloseTo(c.budgetGB, 6);
  });
});

const file = (name: string, sizeBytes: number, partial = false) => ({ name, sizeBytes, partial });
const entry = (id: string, files: ReturnType<typeof file>[], info: unknown = null): ModelEntry => ({ id, source: 'app', files, info });

const onCard: HardwareProfile = { backend: 'cuda-12', onCard: true, budgetGB: 10, bandwidthGBs: 500, memoryGB: 20, memoryBandwidthGBs: 50, device: 'card' };
const processor: HardwareProfile = { backend: 'cpu', onCard: false, budgetGB: 12, bandwidthGBs: 50, memoryGB: 12, memoryBandwidthGBs: 50, device: 'cpu' };

describe('a model and this computer', () => {
  it('reads its facts from the description, else from its names, and takes its add-on folder', () => {
    const plain = modelFacts(entry('qwen', [file('Qwen2.5-7B-Instruct-Q4_K_M.gguf', 4_683_074_240)]), undefined);
    expect(plain).toMatchObject({ name: 'qwen', file: 'Qwen2.5-7B-Instruct-Q4_K_M.gguf', parameters: 7e9, contextLength: null, mmproj: null, sizeBytes: 4_683_074_240 });

    const described = modelFacts(
      entry('gemma', [file('gemma-3-4b-it-Q4_K_M.gguf', 2_489_757_856), file('gemma-3-4b-it-Q8_0.gguf', 4_130_226_336)], {
        name: 'Gemma 3 4B',
        parameters: 3_880_000_000,
        contextLength: 131072,
        file: 'gemma-3-4b-it-Q8_0.gguf',
        mmproj: 'mmproj-F16.gguf',
      }),
      entry('gemma.vision', [file('mmproj-F16.gguf', 851_251_104)]),
    );
    // The size is what gets loaded: the chosen file and its add-on, not every file in the folder.
    expect(described).toMatchObject({ name: 'Gemma 3 4B', file: 'gemma-3-4b-it-Q8_0.gguf', mmproj: 'mmproj-F16.gguf', parameters: 3.88e9, contextLength: 131072, sizeBytes: 4_130_226_336 + 851_251_104 });

    const arriving = modelFacts(entry('x', [file('x-1B.gguf', 500, true)]), undefined);
    expect(arriving.partial).toBe(true);
    const mlx = modelFacts(entry('m', [file('config.json', 10), file('model.safetensors', 1000)], { vision: true }), undefined);
    expect(mlx.mlx).toBe('vision');
  });

  it('says why a test model or a short context cannot run, and only then', () => {
    const cases: { name: string; e: ModelEntry; cannot: string | null }[] = [
      { name: '135 million by name', e: entry('smol', [file('SmolLM2-135M-Q8_0.gguf', 145_000_000)]), cannot: null },
      {
        name: '50 million by name',
        e: entry('tiny', [file('tiny-50M.gguf', 60_000_000)]),
        cannot: 'It is a test model (under 0.1 billion parameters), too small to hold a conversation.',
      },
      {
        name: 'a described count under 0.1 billion',
        e: entry('t', [file('t.gguf', 9_000_000)], { parameters: 99_999_999 }),
        cannot: 'It is a test model (under 0.1 billion parameters), too small to hold a conversation.',
      },
      {
        name: 'a context of 2,048 tokens',
        e: entry('old', [file('old-7B.gguf', 4e9)], { contextLength: 2048 }),
        cannot: 'Its context holds only 2,048 tokens; a chat needs at least 4,096.',
      },
      { name: 'a context of exactly 4,096 tokens', e: entry('ok', [file('ok-7B.gguf', 4e9)], { contextLength: 4096 }), cannot: null },
    ];
    for (const c of cases) {
      const a = assess(modelFacts(c.e, undefined), onCard);
      expect(a.cannot, c.name).toBe(c.cannot);
      // Only a model that can run is weighed against the computer.
      expect(a.fit === null, c.name).toBe(c.cannot !== null);
    }
  });

  it('weighs the memory it needs and the speed it answers at', () => {
    const model = (gb: number, billions: number, extra: Record<string, unknown> = {}) =>
      modelFacts(entry('m', [file('m.gguf', gb * 1e9)], { parameters: billions * 1e9, ...extra }), undefined);
    const cases: { name: string; f: ReturnType<typeof model>; p: HardwareProfile | null; fit: string | null; tokPerSec: number | null }[] = [
      // 4.7 GB + 8B × 16 KiB × 8,192 tokens of cache + 0.5 GB = 6.27 GB on a 10 GB card.
      { name: 'on the card', f: model(4.7, 8), p: onCard, fit: 'good', tokPerSec: (500 * 0.7) / 4.7 },
      { name: 'spilling into memory', f: model(12, 14), p: onCard, fit: 'partial', tokPerSec: null },
      { name: 'too large for card and memory together', f: model(40, 70), p: onCard, fit: 'incompatible', tokPerSec: null },
      { name: 'slow on the processor', f: model(9, 14), p: processor, fit: 'slow', tokPerSec: (50 * 0.7) / 9 },
      { name: 'too large for the processor alone', f: model(12, 14), p: processor, fit: 'incompatible', tokPerSec: null },
      { name: 'a mixture of experts reads its active share', f: model(6, 20, { activeParameters: 2e9 }), p: processor, fit: 'good', tokPerSec: (50 * 0.7) / 0.6 },
      { name: 'no profile, no verdict', f: model(4.7, 8), p: null, fit: null, tokPerSec: null },
      // A file of a few bytes would read as billions of tokens a second from the bandwidth alone.
      { name: 'a tiny file is capped', f: model(13e-9, 1), p: onCard, fit: 'good', tokPerSec: 300 },
      { name: 'just below the cap', f: model(1.2, 1), p: onCard, fit: 'good', tokPerSec: (500 * 0.7) / 1.2 },
    ];
    for (const c of cases) {
      const a = assess(c.f, c.p);
      expect(a.fit, c.name).toBe(c.fit);
      if (c.tokPerSec !== null) expect(a.tokPerSec, c.name).toBeCloseTo(c.tokPerSec, 6);
      else if (c.fit !== 'partial') expect(a.tokPerSec, c.name).toBeNull();
    }
    // Part on the card, part in memory: slower than all on the card, faster than all in memory.
    const split = assess(model(12, 14), onCard).tokPerSec as number;
    expect(split).toBeLessThan((500 * 0.7) / 12);
    expect(split).toBeGreaterThan((50 * 0.7) / 12);
    // A chat starts with 8,192 tokens of context, or the model's own when it is shorter.
    expect(assess(model(4.7, 8, { contextLength: 4096 }), onCard).contextSize).toBe(4096);
    expect(assess(model(4.7, 8, { contextLength: 131072 }), onCard).contextSize).toBe(8192);
  });
});

describe('the engine table', () => {
  const core = join(__dirname, '..', '..', '..', 'src');
  const rows = readFileSync(join(core, 'runtime', 'catalogue.tsv'), 'utf8')
    .split('\n')
    .filter((l) => l.trim() && !l.startsWith('#'))
    .map((l) => l.trim().split(/\s+/));

  it('names exactly the backends the core knows', () => {
    const source = readFileSync(join(core, 'runtime', 'catalogue.cpp'), 'utf8');
    const list = source.match(/kBackends = \{([^}]*)\}/);
    expect(list).not.toBeNull();
    const backends = [...(list as RegExpMatchArray)[1].matchAll(/"([^"]+)"/g)].map((m) => m[1]);
    expect([...kBackends]).toEqual(backends);
    expect(Object.keys(kEngineAssets).sort()).toEqual([...backends].sort());
  });

  it('installs only archives the core lists both as a release and on its mirror', () => {
    for (const [backend, assets] of Object.entries(kEngineAssets)) {
      if (assets === null) continue;
      expect(assets.length, backend).toBeGreaterThan(0);
      for (const name of assets) {
        expect(rows.some(([t, tag, n]) => t === 'release' && tag === kEngineTag && n === name), `${name} released`).toBe(true);
        expect(rows.some(([t, tag, n]) => t === 'mirror' && tag === kEngineTag && n === name), `${name} mirrored`).toBe(true);
      }
    }
  });
});

describe('sizes', () => {
  it('read as sizes, whatever their scale', () => {
    const cases: [number, string][] = [
      [0, '0 bytes'],
      [1, '1 byte'],
      [13, '13 bytes'],
      [999, '999 bytes'],
      [1_000, '1 KB'],
      [4_500_000, '5 MB'],
      [4_683_074_240, '4.7 GB'],
      [13_000_000_000, '13 GB'],
    ];
    for (const [bytes, text] of cases) expect(sizeText(bytes), String(bytes)).toBe(text);
  });
});
