// What the app knows about one local model: read from its folder and its description ("model.json",
// written when it was downloaded), then weighed against this computer's hardware profile.
import type { HardwareProfile } from './hardware';
import { kGB } from './hardware';

export interface ModelFileInfo {
  name: string;
  sizeBytes: number;
  partial: boolean;
}

export interface ModelEntry {
  id: string;
  source: 'app' | 'extension' | 'mainApp';
  files: ModelFileInfo[];
  info: unknown;
}

// The members of a description that the manager reads; any other member is left alone.
//   kind: "chat" (the default), or "speech", "image", "video" for models other screens use
//   name: shown instead of the id
//   parameters: the parameter count; activeParameters: those at work per token (mixtures of experts)
//   contextLength: the longest context the model was trained for, in tokens
//   file: the model file to load; mmproj: its image add-on in the folder "<id>.vision"
//   vision: an MLX model that reads pictures
export interface ModelFacts {
  id: string;
  name: string;
  source: ModelEntry['source'];
  kind: string;
  file: string | null;
  mmproj: string | null;
  // A folder of safetensors files runs on MLX (Apple computers only).
  mlx: 'text' | 'vision' | null;
  sizeBytes: number;
  parameters: number | null;
  activeParameters: number | null;
  contextLength: number | null;
  // Some file is still arriving.
  partial: boolean;
}

export type FitStatus = 'good' | 'partial' | 'slow' | 'incompatible';

export interface Assessment {
  // Why the model cannot run at all, or null.
  cannot: string | null;
  fit: FitStatus | null;
  tokPerSec: number | null;
  needGB: number | null;
  contextSize: number;
}

// Below these a model is a test model, or cannot hold a chat with its instructions.
export const kMinParameters = 100_000_000;
export const kMinContext = 4096;
// The context a chat starts with: long enough for a conversation with an attachment or two.
export const kChatContext = 8192;
// Reading the weights once per token reaches about this share of the memory's bandwidth.
const kBandwidthUse = 0.7;
// Below this many tokens per second an answer is slower than reading speed.
const kSlowTokPerSec = 5;
// No estimate goes above this: for a very small file the weights are no longer what limits the speed
// (the engine's own work per token is), and a reading of the memory's speed alone would promise millions.
export const kMaxTokPerSec = 300;
// The engine's working buffers beside weights and context.
const kOverheadGB = 0.5;
// The context cache per token, per billion parameters, at 16 bits with grouped queries (8B: 128 KiB).
const kCacheBytesPerTokenPerBillion = 16_384;
// Quantised weights take about this many bytes per parameter (4 to 5 bits), when the count is unknown.
const kBytesPerParameter = 0.6;

const kVisionSuffix = '.vision';

function object(v: unknown): Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
}

const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : null);
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : null);

// "Qwen2.5-7B-Instruct-Q4_K_M.gguf" holds 7 billion, "SmolLM2-135M" 135 million.
export function parametersFromName(name: string): number | null {
  const m = name.match(/(?:^|[-_.])(\d+(?:\.\d+)?)([BbMm])(?=$|[-_.])/);
  if (!m) return null;
  return Number(m[1]) * (m[2].toLowerCase() === 'b' ? 1e9 : 1e6);
}

const isGguf = (n: string) => n.endsWith('.gguf');
const isAddOn = (n: string) => n.toLowerCase().includes('mmproj');

// Image add-ons live in a folder of their own beside the model's: "<id>.vision".
export const isAddOnFolder = (id: string) => id.endsWith(kVisionSuffix);
export const addOnFolderOf = (id: string) => `${id}${kVisionSuffix}`;

export function modelFacts(entry: ModelEntry, addOn: ModelEntry | undefined): ModelFacts {
  const info = object(entry.info);
  const names = entry.files.map((f) => f.name);
  const safetensors = names.some((n) => n.endsWith('.safetensors'));
  const wanted = text(info.file);
  const file =
    wanted && names.includes(wanted)
      ? wanted
      : (names.find((n) => isGguf(n) && !isAddOn(n)) ?? (safetensors ? (names.find((n) => n.endsWith('.safetensors')) ?? null) : null));
  const addOnFiles = addOn?.files ?? [];
  const wantedAddOn = text(info.mmproj);
  const mmprojFile = wantedAddOn ? addOnFiles.find((f) => f.name === wantedAddOn) : addOnFiles.find((f) => isGguf(f.name));
  const used = safetensors ? [...entry.files] : entry.files.filter((f) => f.name === file);
  if (mmprojFile && !safetensors) used.push(mmprojFile);
  const name = text(info.name) ?? entry.id;
  return {
    id: entry.id,
    name,
    source: entry.source,
    kind: text(info.kind) ?? 'chat',
    file: file ?? null,
    mmproj: mmprojFile && !safetensors ? mmprojFile.name : null,
    mlx: safetensors ? (info.vision === true ? 'vision' : 'text') : null,
    sizeBytes: used.reduce((s, f) => s + f.sizeBytes, 0),
    parameters: count(info.parameters) ?? parametersFromName(name) ?? parametersFromName(file ?? entry.id),
    activeParameters: count(info.activeParameters),
    contextLength: count(info.contextLength),
    partial: used.some((f) => f.partial),
  };
}

export function cannotRun(f: ModelFacts): string | null {
  if (f.parameters !== null && f.parameters < kMinParameters)
    return 'It is a test model (under 0.1 billion parameters), too small to hold a conversation.';
  if (f.contextLength !== null && f.contextLength < kMinContext)
    return `Its context holds only ${f.contextLength.toLocaleString('en')} tokens; a chat needs at least ${kMinContext.toLocaleString('en')}.`;
  return null;
}

export function assess(f: ModelFacts, profile: HardwareProfile | null): Assessment {
  const contextSize = Math.min(f.contextLength ?? kChatContext, kChatContext);
  const cannot = cannotRun(f);
  // A model that cannot hold a chat gets no verdict on how well it would run.
  if (cannot || !profile || f.sizeBytes === 0) return { cannot, fit: null, tokPerSec: null, needGB: null, contextSize };
  const weightsGB = f.sizeBytes / kGB;
  const billions = (f.parameters ?? f.sizeBytes / kBytesPerParameter) / 1e9;
  const needGB = weightsGB + (billions * kCacheBytesPerTokenPerBillion * contextSize) / kGB + kOverheadGB;
  // Each token reads the weights at work once; a mixture of experts reads only its active share.
  const perToken = f.activeParameters && f.parameters ? weightsGB * Math.min(1, f.activeParameters / f.parameters) : weightsGB;
  let fit: FitStatus;
  let seconds: number;
  if (needGB <= profile.budgetGB) {
    fit = 'good';
    seconds = perToken / (profile.bandwidthGBs * kBandwidthUse);
  } else if (profile.onCard && needGB <= profile.budgetGB + profile.memoryGB) {
    // The engine puts what does not fit on the card in the computer's memory, and reads it from there.
    fit = 'partial';
    const onCard = profile.budgetGB / needGB;
    seconds = (perToken * onCard) / (profile.bandwidthGBs * kBandwidthUse) + (perToken * (1 - onCard)) / (profile.memoryBandwidthGBs * kBandwidthUse);
  } else {
    return { cannot, fit: 'incompatible', tokPerSec: null, needGB, contextSize };
  }
  const tokPerSec = Math.min(1 / seconds, kMaxTokPerSec);
  if (tokPerSec < kSlowTokPerSec) fit = 'slow';
  return { cannot, fit, tokPerSec, needGB, contextSize };
}

export function fitLabel(fit: FitStatus): string {
  switch (fit) {
    case 'good':
      return 'Runs well here';
    case 'partial':
      return 'Runs partly on the processor';
    case 'slow':
      return 'Runs slowly here';
    case 'incompatible':
      return 'Too large for this computer';
  }
}

// Sizes as people read them: GB with one decimal (none from 10 GB up), else whole MB, KB or bytes.
export function sizeText(bytes: number): string {
  if (bytes >= kGB) {
    const gb = bytes / kGB;
    return `${gb >= 10 ? Math.round(gb) : Math.round(gb * 10) / 10} GB`;
  }
  if (bytes >= 1e6) return `${Math.round(bytes / 1e6)} MB`;
  if (bytes >= 1e3) return `${Math.round(bytes / 1e3)} KB`;
  return bytes === 1 ? '1 byte' : `${bytes} bytes`;
}

export function parametersText(n: number): string {
  return n >= 1e9 ? `${Math.round(n / 1e8) / 10} billion parameters` : `${Math.round(n / 1e6)} million parameters`;
}
