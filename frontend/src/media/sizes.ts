// Picture sizes and shapes, time estimates and the measured speeds they rest on: plain arithmetic that
// the makers, the chat's tools and the settings pages share.
import type { HardwareProfile } from '../models/hardware';
import { kMemoryBandwidthGBs } from '../models/hardware';
import type { ImageModel, VideoModel } from './catalogue';

export interface Size {
  width: number;
  height: number;
}

// Where a picture is made: the side of its usual size, the most pixels it may have and its largest side.
export interface Place {
  side: number;
  limit: number;
  largest?: number;
}

export const kLargestSide = 2048;
export const kExactLargestSide = 4096;
export const kSmallestSide = 64;
export const kCardPixels = 2_100_000;
export const kProcessorPixels = 1_100_000;
export const kHostedSide = 1024;
export const kHostedPlace: Place = { side: kHostedSide, limit: kCardPixels };
const kMinRatio = 1 / 3;
const kMaxRatio = 3;
const kGrid = 32;

export const kSizes = { large: 1024, medium: 768, small: 512 } as const;
export type SizeChoice = keyof typeof kSizes;

export const kShapes = ['1:1', '16:9', '9:16', '4:3', '3:4', '4:5'] as const;
export type Shape = (typeof kShapes)[number];
export const kShapeLabels: Record<Shape, string> = { '1:1': 'Square', '16:9': 'Wide', '9:16': 'Tall', '4:3': '4:3', '3:4': '3:4', '4:5': '4:5 post' };

const positive = (n: number) => Number.isFinite(n) && n > 0;

// "landscape", "portrait", "square", or one number or two joined by ":", "x", "×" or "/"; null when unusable.
export function ratioOf(shape: unknown): number | null {
  if (typeof shape !== 'string') return null;
  const t = shape.trim().toLowerCase();
  if (t === 'landscape') return 3 / 2;
  if (t === 'portrait') return 2 / 3;
  if (t === 'square') return 1;
  const m = /^(\d+(?:\.\d+)?)\s*(?:[:x×/]\s*(\d+(?:\.\d+)?))?$/.exec(t);
  if (!m) return null;
  const r = m[2] === undefined ? Number(m[1]) : Number(m[1]) / Number(m[2]);
  return positive(r) ? r : null;
}

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

// The size of ratio r with about p pixels, on the 32-pixel grid, within the smallest and largest sides.
export function sizeForRatio(ratio: number, pixels: number, largest = kLargestSide): Size {
  const r = clamp(positive(ratio) ? ratio : 1, kMinRatio, kMaxRatio);
  let w = Math.sqrt(pixels * r);
  let h = w / r;
  const big = Math.max(w, h);
  if (big > largest) {
    w = (w * largest) / big;
    h = (h * largest) / big;
  }
  const grid = (n: number) => clamp(Math.round(n / kGrid) * kGrid, kSmallestSide, largest);
  return { width: grid(w), height: grid(h) };
}

// A size brought within a place: kept as it is when it already fits, else worked out from its ratio.
export function fitSize(size: Size, place: Place): Size {
  const largest = place.largest ?? kLargestSide;
  const { width: w, height: h } = size;
  const r = w / h;
  const fits = r >= kMinRatio && r <= kMaxRatio && w * h <= place.limit && Math.max(w, h) <= largest && Math.min(w, h) >= kSmallestSide;
  if (fits) return { width: w, height: h };
  return sizeForRatio(r, Math.min(w * h, place.limit), largest);
}

// The usual size of a ratio at a place.
export const placeSize = (ratio: number, place: Place): Size => sizeForRatio(ratio, place.side * place.side, place.largest ?? kLargestSide);

// What the makers need of the hardware.
export interface Machine {
  onCard: boolean;
  imageBudgetGB: number;
  videoBudgetGB: number;
  bandwidthGBs: number;
  backend: string | null;
}

export function machineOf(profile: HardwareProfile | null): Machine {
  if (!profile) return { onCard: false, imageBudgetGB: Infinity, videoBudgetGB: 0, bandwidthGBs: kMemoryBandwidthGBs, backend: null };
  return {
    onCard: profile.backend !== 'cpu' && profile.onCard,
    imageBudgetGB: profile.budgetGB,
    videoBudgetGB: profile.budgetGB,
    bandwidthGBs: profile.bandwidthGBs,
    backend: profile.backend,
  };
}

export const localPlace = (m: Machine, side: number): Place => ({ side, limit: m.onCard ? kCardPixels : kProcessorPixels });

const megapixels = (w: number, h: number) => (w * h) / 1_048_576;
const slowness = (m: Machine) => (300 / Math.max(1, m.bandwidthGBs)) * (m.onCard ? 1 : 10);

// A measured speed: seconds per step and megapixel (pictures) or per token and step (videos).
export interface Speed {
  mean: number;
  count: number;
}

export function imageEstimate(model: ImageModel, size: Size, m: Machine, measured: Speed | null): number {
  const preset = m.onCard ? model.card : model.processor;
  const perStep = measured?.mean ?? (model.referenceSeconds / (model.card.steps * megapixels(model.card.width, model.card.height))) * slowness(m);
  return perStep * preset.steps * megapixels(size.width, size.height);
}

const up32 = (n: number) => Math.ceil(n / kGrid) * kGrid;

// The stored speed after a picture: one made right after loading counts only when nothing is stored;
// later ones replace that first reading, then keep a running mean of at most five.
export function nextImageSpeed(old: Speed | null, seconds: number, steps: number, size: Size, loaded: boolean): Speed | null {
  const measured = seconds / (steps * megapixels(up32(size.width), up32(size.height)));
  if (!positive(measured)) return old;
  if (!loaded) return old ?? { mean: measured, count: 0 };
  if (!old || old.count === 0) return { mean: measured, count: 1 };
  const count = Math.min(5, old.count + 1);
  return { mean: old.mean + (measured - old.mean) / count, count };
}

// Keeps only readings a later estimate can use.
export function validSpeeds(v: unknown): Record<string, Speed> {
  const out: Record<string, Speed> = {};
  if (v === null || typeof v !== 'object' || Array.isArray(v)) return out;
  for (const [k, s] of Object.entries(v as Record<string, unknown>)) {
    const o = s as Record<string, unknown> | null;
    if (!o || typeof o !== 'object') continue;
    const { mean, count } = o;
    if (typeof mean === 'number' && positive(mean) && typeof count === 'number' && Number.isInteger(count) && count >= 0) out[k] = { mean, count };
  }
  return out;
}

// "under a minute", "about a minute", "about 7 minutes", "about 1 hour", "about 2½ hours".
export function durationText(seconds: number): string {
  if (seconds < 45) return 'under a minute';
  if (seconds < 90) return 'about a minute';
  const n = Math.round(seconds / 60);
  if (n < 60) return `about ${n} minutes`;
  const h = Math.round((seconds / 3600) * 2) / 2;
  if (h === 1) return 'about 1 hour';
  return `about ${String(Math.floor(h))}${h % 1 ? '½' : ''} hours`;
}

// Videos.
const kDecoderRoles = new Set(['vae', 'tae', 'audioVae']);
export const kVideoSeconds = 2;
const kShortestSeconds = 0.5;
const kPerToken = 0.0037932900432900434;

export const modelFilesGB = (v: VideoModel) => v.files.filter((f) => !kDecoderRoles.has(f.role)).reduce((s, f) => s + f.sizeBytes, 0) / 1e9;
const hasTae = (v: VideoModel) => v.files.some((f) => f.role === 'tae');

export function videoNeedGB(v: VideoModel): number {
  return modelFilesGB(v) + v.settings.workGB + (hasTae(v) ? 0 : v.settings.fullDecoderGB);
}

// Null when the model fits the budget, else why not.
export function videoMisfit(v: VideoModel, budgetGB: number): string | null {
  const need = videoNeedGB(v);
  if (need <= budgetGB) return null;
  return `Needs about ${Math.ceil(need)} GB for models; this computer has about ${Math.floor(budgetGB)} GB`;
}

export interface VideoPlan {
  width: number;
  height: number;
  frames: number;
  fps: number;
  files: { role: string; name: string }[];
  vaeOnCpu: boolean;
}

export function planVideo(v: VideoModel, budgetGB: number, shape: 'landscape' | 'portrait', seconds?: number | null): VideoPlan {
  const s = v.settings;
  const spare = budgetGB - modelFilesGB(v) - s.workGB;
  const fullDecoder = !hasTae(v) || spare >= s.fullDecoderGB;
  let size = s.small && spare < s.fullDecoderGB / 2 ? s.small : { width: s.width, height: s.height };
  if (shape === 'portrait') size = { width: size.height, height: size.width };
  const asked = typeof seconds === 'number' && positive(seconds) ? seconds : kVideoSeconds;
  const secs = clamp(asked, kShortestSeconds, (s.mostFrames - 1) / s.fps);
  const frames = clamp(Math.round((secs * s.fps) / s.frameStep) * s.frameStep + 1, s.frameStep + 1, s.mostFrames);
  const files = v.files.filter((f) => f.role !== (fullDecoder ? 'tae' : 'vae')).map(({ role, name }) => ({ role, name }));
  return { ...size, frames, fps: s.fps, files, vaeOnCpu: !fullDecoder };
}

const videoSteps = (v: VideoModel) => v.settings.steps + (v.settings.highNoise?.steps ?? 0);
export function videoTokens(v: VideoModel, p: Pick<VideoPlan, 'width' | 'height' | 'frames'>): number {
  const t = v.settings.tokenPixels;
  return Math.ceil(p.width / t) * Math.ceil(p.height / t) * ((p.frames - 1) / v.settings.frameStep + 1);
}

export function videoEstimate(v: VideoModel, p: VideoPlan, m: Machine, measured: number | null): number {
  const perToken = measured ?? kPerToken * v.settings.costFactor * slowness(m);
  return videoTokens(v, p) * videoSteps(v) * perToken * 1.06 + 20;
}

// The stored per-token time after a video, or null when the reading is unusable.
export function videoSpeed(v: VideoModel, p: VideoPlan, seconds: number): number | null {
  const t = seconds / (videoTokens(v, p) * videoSteps(v));
  return positive(t) ? t : null;
}
