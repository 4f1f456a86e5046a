// Picture sizes, video plans and estimates: the arithmetic the makers, the tools and the pages share.
import { describe, expect, it } from 'vitest';
import { kVideoModels, videoModel, type VideoModel } from '../../src/media/catalogue';
import {
  durationText,
  fitSize,
  kCardPixels,
  kExactLargestSide,
  kProcessorPixels,
  machineOf,
  nextImageSpeed,
  placeSize,
  planVideo,
  ratioOf,
  sizeForRatio,
  validSpeeds,
  videoEstimate,
  videoMisfit,
} from '../../src/media/sizes';

const wan14 = videoModel('video-wan2.2-a14b-t2v-q4') as VideoModel;
const wan5 = videoModel('video-wan2.2-ti2v-5b-q8') as VideoModel;
const ltx = videoModel('video-ltx2.3-distilled-q4') as VideoModel;

describe('picture sizes', () => {
  it('reads shapes as ratios', () => {
    const cases: [unknown, number | null][] = [
      ['landscape', 3 / 2],
      ['Portrait', 2 / 3],
      ['square', 1],
      ['16:9', 16 / 9],
      ['4x5', 4 / 5],
      ['21×9', 21 / 9],
      ['3/2', 3 / 2],
      ['1.5', 1.5],
      ['0:1', null],
      ['wide', null],
      ['', null],
      [12, null],
    ];
    for (const [shape, ratio] of cases) expect(ratioOf(shape), String(shape)).toBe(ratio);
  });

  it('works sizes out from a ratio and a pixel count', () => {
    const cases: [string, number, number, number | undefined, [number, number]][] = [
      // √(1,048,576 × 16/9) = 1365.3 → 1376; 1365.3 ÷ 16/9 = 768
      ['16:9 large on a card', 16 / 9, 1024 * 1024, undefined, [1376, 768]],
      ['10:1 held to 3', 10, 1024 * 1024, undefined, [1760, 576]],
      ['1:10 held to 1/3', 0.1, 1024 * 1024, undefined, [576, 1760]],
      ['4k brought within a card', 16 / 9, kCardPixels, undefined, [1920, 1088]],
      ['4k brought within the processor', 16 / 9, kProcessorPixels, undefined, [1408, 800]],
      ['a huge square held to the largest side', 1, 100_000_000, undefined, [2048, 2048]],
      ['a tiny one held to 64', 1, 100, undefined, [64, 64]],
    ];
    for (const [name, r, p, largest, [w, h]] of cases) expect(sizeForRatio(r, p, largest), name).toEqual({ width: w, height: h });
    expect(sizeForRatio(10, 1024 * 1024).width / sizeForRatio(10, 1024 * 1024).height).toBeCloseTo(3, 0);
  });

  it('keeps a given size that fits the place, else works it out from its ratio', () => {
    const card = { side: 1024, limit: kCardPixels };
    const cases: [string, [number, number], [number, number]][] = [
      ['fits', [1000, 600], [1000, 600]],
      ['too many pixels', [3840, 2160], [1920, 1088]],
      ['too wide a ratio, from its own pixels', [2000, 100], [768, 256]],
      ['a side below 64', [60, 60], [64, 64]],
      ['a side above 2048 within the limit', [2100, 700], [2048, 672]],
    ];
    for (const [name, [w, h], [ew, eh]] of cases) expect(fitSize({ width: w, height: h }, card), name).toEqual({ width: ew, height: eh });
    // An exact size has no pixel limit and a largest side of 4096.
    expect(fitSize({ width: 3840, height: 2160 }, { side: 1024, limit: Infinity, largest: kExactLargestSide })).toEqual({ width: 3840, height: 2160 });
    expect(fitSize({ width: 7680, height: 4320 }, { side: 1024, limit: Infinity, largest: kExactLargestSide })).toEqual({ width: 4096, height: 2304 });
    // On the processor the default is small and within 1,100,000 pixels.
    const cpu = machineOf(null);
    expect(cpu.onCard).toBe(false);
    const small = placeSize(1, { side: 512, limit: kProcessorPixels });
    expect(small).toEqual({ width: 512, height: 512 });
    // A larger one is worked out from 1,100,000 pixels (the grid may round a little above it).
    expect(fitSize({ width: 3000, height: 3000 }, { side: 512, limit: kProcessorPixels })).toEqual({ width: 1056, height: 1056 });
    expect(fitSize({ width: 1000, height: 1000 }, { side: 512, limit: kProcessorPixels })).toEqual({ width: 1000, height: 1000 });
  });
});

describe('estimates and speeds', () => {
  it('words durations', () => {
    const cases: [number, string][] = [
      [10, 'under a minute'],
      [44.9, 'under a minute'],
      [45, 'about a minute'],
      [89, 'about a minute'],
      [90, 'about 2 minutes'],
      [59 * 60, 'about 59 minutes'],
      [3570, 'about 1 hour'],
      [5400, 'about 1½ hours'],
      [7200, 'about 2 hours'],
      [9000, 'about 2½ hours'],
    ];
    for (const [s, text] of cases) expect(durationText(s), String(s)).toBe(text);
  });

  it('keeps a first reading after loading, then a running mean of at most five', () => {
    const size = { width: 1000, height: 1000 };
    // 1000 rounds up to 1024: one megapixel per step.
    const first = nextImageSpeed(null, 80, 8, size, false);
    expect(first).toEqual({ mean: 10, count: 0 });
    // A later one after loading again does not replace it.
    expect(nextImageSpeed(first, 800, 8, size, false)).toEqual(first);
    const second = nextImageSpeed(first, 40, 8, size, true);
    expect(second).toEqual({ mean: 5, count: 1 });
    const third = nextImageSpeed(second, 56, 8, size, true);
    expect(third).toEqual({ mean: 6, count: 2 });
    let s = third;
    for (let i = 0; i < 6; i++) s = nextImageSpeed(s, 56, 8, size, true);
    expect(s?.count).toBe(5);
    expect(nextImageSpeed(third, Number.NaN, 8, size, true)).toEqual(third);
    expect(validSpeeds({ a: { mean: 2, count: 1 }, b: { mean: -1, count: 1 }, c: { mean: 1, count: -1 }, d: 'x', e: { mean: Infinity, count: 0 } })).toEqual({ a: { mean: 2, count: 1 } });
  });
});

describe('video plans', () => {
  it('plans length, frames and size', () => {
    const cases: [string, VideoModel, number, 'landscape' | 'portrait', number | null, Partial<ReturnType<typeof planVideo>>][] = [
      // 5 × 16 ÷ 4 = 20 → 20 × 4 + 1 = 81
      ['Wan 2.2 A14B 5 s', wan14, 64, 'landscape', 5, { frames: 81, fps: 16, width: 1280, height: 720 }],
      ['Wan 2.2 A14B 10 s held to 5', wan14, 64, 'landscape', 10, { frames: 81 }],
      ['Wan 2.2 A14B 0.1 s held to 0.5 s', wan14, 64, 'landscape', 0.1, { frames: 9 }],
      ['LTX 0.1 s', ltx, 64, 'landscape', 0.1, { frames: 17 }],
      ['Wan 5B default 2 s', wan5, 32, 'landscape', null, { frames: 49, fps: 24, width: 1280, height: 704 }],
      ['portrait swaps', wan5, 32, 'portrait', 2, { width: 704, height: 1280 }],
      ['little to spare takes the small size', wan14, 30, 'landscape', 2, { width: 832, height: 480, vaeOnCpu: true }],
      ['room for the full decoder', wan14, 64, 'landscape', 2, { vaeOnCpu: false }],
    ];
    for (const [name, model, budget, shape, seconds, want] of cases) {
      const plan = planVideo(model, budget, shape, seconds);
      expect(plan, name).toMatchObject(want);
      expect(plan.frames, name).toBeGreaterThanOrEqual(model.settings.frameStep + 1);
    }
    // With the full decoder the tae file stays out, else the vae file.
    expect(planVideo(wan14, 64, 'landscape').files.map((f) => f.role)).toEqual(['highNoise', 'diffusion', 't5xxl', 'vae']);
    expect(planVideo(wan14, 30, 'landscape').files.map((f) => f.role)).toEqual(['highNoise', 'diffusion', 't5xxl', 'tae']);
  });

  it('says why a model does not fit', () => {
    expect(videoMisfit(wan14, 24)).toBe('Needs about 28 GB for models; this computer has about 24 GB');
    expect(videoMisfit(wan14, 28)).toBeNull();
    expect(videoMisfit(wan5, 16)).toBeNull();
    // Without a tae file the full decoder counts.
    expect(videoMisfit(ltx, 30.7)).toBe('Needs about 35 GB for models; this computer has about 30 GB');
    expect(kVideoModels.filter((v) => videoMisfit(v, 0) === null)).toEqual([]);
  });

  it('estimates from the reference time per token, or a measurement', () => {
    const plan = planVideo(wan5, 32, 'landscape', 2);
    const card = { onCard: true, imageBudgetGB: 24, videoBudgetGB: 24, bandwidthGBs: 300, backend: 'cuda-12' };
    // 40 × 22 × 13 tokens × 30 steps × 0.0037932900432900434 × 1.06 + 20
    const tokens = 40 * 22 * 13;
    expect(videoEstimate(wan5, plan, card, null)).toBeCloseTo(tokens * 30 * 0.0037932900432900434 * 1.06 + 20, 6);
    expect(videoEstimate(wan5, plan, { ...card, onCard: false }, null)).toBeCloseTo(tokens * 30 * 0.0037932900432900434 * 10 * 1.06 + 20, 6);
    expect(videoEstimate(wan5, plan, card, 0.001)).toBeCloseTo(tokens * 30 * 0.001 * 1.06 + 20, 6);
  });
});
