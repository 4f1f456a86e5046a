// Hugging Face GGUF files: reading a file address the way the core checks one, the model id and the
// download request made from it, and what a file's header says about the model before it is fetched.
import type { DownloadFile, DownloadRequest } from '../core/commands';
import { sha256Hex } from '../core/sha256';
import { arrayOf, numberOf, textOf, type GgufHeader } from './gguf';
import { addOnFolderOf, assess, kChatContext, type Assessment, type ModelFacts } from './facts';
import type { HardwareProfile } from './hardware';

// The one site model files come from; the core accepts downloads from it alone.
export const kHfHost = 'huggingface.co';

export const kNotAnAddress = "That isn't a Hugging Face GGUF file address.";

export interface HfFile {
  repo: string;
  path: string;
  // "main" unless the address names another.
  revision: string;
}

// A name segment as the core accepts it: 1 to 128 letters, digits, ".", "_" or "-", not beginning with ".".
const kSegment = /^(?!\.)[A-Za-z0-9._-]{1,128}$/;
const segmentsOk = (text: string, min: number, max: number) => {
  const parts = text.split('/');
  return parts.length >= min && parts.length <= max && parts.every((p) => kSegment.test(p));
};

export function validFile(repo: string, path: string): boolean {
  return segmentsOk(repo, 2, 2) && segmentsOk(path, 1, 3) && path.length >= 5 && path.endsWith('.gguf');
}

// "https://huggingface.co/{owner}/{name}/blob/{rev}/{path}" (or ".../resolve/{rev}/{path}"), with or
// without the scheme (the path given apart is then not used); or "{owner}/{name}" with the path given
// apart. Null when it is neither.
export function parseHfAddress(address: string, pathApart = ''): HfFile | null {
  let text = address.trim();
  const extra = pathApart.trim();
  text = text.replace(/[?#].*$/, '');
  const site = text.match(/^(?:https?:\/\/)?(?:www\.)?([^/]+)\/(.*)$/);
  if (site && site[1] === kHfHost) {
    const m = site[2].match(/^([^/]+\/[^/]+)\/(?:blob|resolve)\/([^/]+)\/(.+)$/);
    if (!m) return null;
    const [, repo, revision, path] = m;
    return kSegment.test(revision) && validFile(repo, path) ? { repo, path, revision } : null;
  }
  if (/[:\s]/.test(text) || extra === '') return null;
  return validFile(text, extra) ? { repo: text, path: extra, revision: 'main' } : null;
}

// Longer ids are shortened so that the add-on's folder "{id}.vision" stays a safe name (100 bytes).
const kLongestId = 93;
const kKeptPrefix = 80;

export function modelIdOf(repo: string, path: string): string {
  const whole = `${repo}/${path.replace(/\.gguf$/, '')}`.replaceAll('/', '--');
  if (whole.length <= kLongestId) return whole;
  return `${whole.slice(0, kKeptPrefix)}-${sha256Hex(whole).slice(0, 12)}`;
}

export const fileUrl = (f: HfFile, path = f.path) => `https://${kHfHost}/${f.repo}/resolve/${f.revision}/${path}`;

const kShard = /^(.*)-(\d{5})-of-(\d{5})\.gguf$/;

// The files of a model: one, or every shard of a split model, the first (the one a server starts with) first.
export function modelPaths(path: string): string[] {
  const m = path.match(kShard);
  if (!m) return [path];
  const n = Number(m[3]);
  if (n < 1) return [path];
  const dir = path.slice(0, path.lastIndexOf('/') + 1);
  const stem = m[1].slice(dir.length);
  return Array.from({ length: n }, (_, i) => `${dir}${stem}-${String(i + 1).padStart(5, '0')}-of-${m[3]}.gguf`);
}

const fileName = (path: string) => path.slice(path.lastIndexOf('/') + 1);

// Sizes are not known before the download: 0 tells the core to take what the server sends. A computed
// size declared here would fail the whole download at its end when it is one byte off.
export function downloadRequest(modelId: string, f: HfFile): DownloadRequest {
  const files: DownloadFile[] = modelPaths(f.path).map((p) => ({ url: fileUrl(f, p), name: fileName(p), sizeBytes: 0, sha256: null }));
  return { modelId, files, sha256: null };
}

// The published names of `general.file_type`.
const kFileTypes: Record<number, string> = {
  0: 'F32',
  1: 'F16',
  2: 'Q4_0',
  3: 'Q4_1',
  4: 'Q4_1_SOME_F16',
  7: 'Q8_0',
  8: 'Q5_0',
  9: 'Q5_1',
  10: 'Q2_K',
  11: 'Q3_K_S',
  12: 'Q3_K_M',
  13: 'Q3_K_L',
  14: 'Q4_K_S',
  15: 'Q4_K_M',
  16: 'Q5_K_S',
  17: 'Q5_K_M',
  18: 'Q6_K',
  19: 'IQ2_XXS',
  20: 'IQ2_XS',
  21: 'Q2_K_S',
  22: 'IQ3_XS',
  23: 'IQ3_XXS',
  24: 'IQ1_S',
  25: 'IQ4_NL',
  26: 'IQ3_S',
  27: 'IQ3_M',
  28: 'IQ2_S',
  29: 'IQ2_M',
  30: 'IQ4_XS',
  31: 'IQ1_M',
  32: 'BF16',
  36: 'TQ1_0',
  37: 'TQ2_0',
  38: 'MXFP4_MOE',
};

export function quantisationText(fileType: number): string {
  return kFileTypes[fileType] ?? `type ${fileType}`;
}

export interface HeaderFacts {
  name: string | null;
  architecture: string | null;
  sizeLabel: string | null;
  parameters: number | null;
  quantisation: string | null;
  contextLength: number | null;
  layers: number | null;
  kvHeads: number | null;
  vocabulary: number | null;
  chatTemplate: boolean;
  // The download's size, from the tensor descriptions.
  sizeEstimate: number | null;
  // Weights and context cache at the context a chat would start with.
  memoryBytes: number | null;
  contextSize: number;
  partial: boolean;
  addOn: boolean;
}

export function headerFacts(h: GgufHeader): HeaderFacts {
  const arch = textOf(h, 'general.architecture');
  const at = (key: string) => (arch ? numberOf(h, `${arch}.${key}`) : null);
  const fileType = numberOf(h, 'general.file_type');
  const contextLength = at('context_length');
  const layers = at('block_count');
  const heads = at('attention.head_count');
  const kvHeads = at('attention.head_count_kv') ?? heads;
  const embedding = at('embedding_length');
  const perHead = embedding && heads ? embedding / heads : null;
  const keyLength = at('attention.key_length') ?? perHead;
  const valueLength = at('attention.value_length') ?? perHead;
  const tokens = arrayOf(h, 'tokenizer.ggml.tokens');
  const vocabulary = tokens ? Number(tokens.count) : at('vocab_size');
  const contextSize = Math.min(contextLength ?? kChatContext, kChatContext);
  const estimate = h.sizeEstimate;
  const memoryBytes =
    estimate !== null && layers && kvHeads && keyLength && valueLength ? estimate + layers * contextSize * kvHeads * (keyLength + valueLength) * 2 : null;
  return {
    name: textOf(h, 'general.name'),
    architecture: arch,
    sizeLabel: textOf(h, 'general.size_label'),
    parameters: h.parameterCount,
    quantisation: fileType === null ? null : quantisationText(fileType),
    contextLength,
    layers,
    kvHeads,
    vocabulary,
    chatTemplate: textOf(h, 'tokenizer.chat_template') !== null,
    sizeEstimate: estimate,
    memoryBytes,
    contextSize,
    partial: h.partial,
    addOn: arch === 'clip',
  };
}

// How the model would run here, by the same measure as the installed ones.
export function headerAssessment(id: string, facts: HeaderFacts, profile: HardwareProfile | null): Assessment {
  const f: ModelFacts = {
    id,
    name: facts.name ?? id,
    source: 'app',
    kind: 'chat',
    file: null,
    mmproj: null,
    mlx: null,
    sizeBytes: facts.sizeEstimate ?? 0,
    parameters: facts.parameters,
    activeParameters: null,
    contextLength: facts.contextLength,
    partial: false,
  };
  return assess(f, profile);
}

// The description saved before the download: what the manager reads (kind, name, file, parameters,
// context, add-on) and the request under `download`, so that a resume after a restart can rebuild it.
export function modelDescription(f: HfFile, request: DownloadRequest, facts: HeaderFacts | null, addOn: string | null): Record<string, unknown> {
  const d: Record<string, unknown> = {
    kind: 'chat',
    name: facts?.name ?? fileName(f.path).replace(/\.gguf$/, ''),
    repo: f.repo,
    path: f.path,
    revision: f.revision,
    file: request.files[0].name,
    download: { files: request.files, sha256: request.sha256 },
  };
  if (addOn) d.mmproj = addOn;
  if (facts) {
    for (const [k, v] of Object.entries({
      architecture: facts.architecture,
      parameters: facts.parameters,
      contextLength: facts.contextLength,
      quantisation: facts.quantisation,
      downloadBytes: facts.sizeEstimate,
    }))
      if (v !== null) d[k] = v;
  }
  return d;
}

export function addOnDescription(modelId: string, f: HfFile, request: DownloadRequest): Record<string, unknown> {
  return {
    kind: 'addon',
    name: `${fileName(f.path).replace(/\.gguf$/, '')}`,
    repo: f.repo,
    path: f.path,
    revision: f.revision,
    forModel: modelId,
    download: { files: request.files, sha256: request.sha256 },
  };
}

export const addOnIdOf = addOnFolderOf;
