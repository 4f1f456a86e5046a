// The image and video models the app offers: what each is, its files by role, its presets and, for
// videos, the settings it is run with. Where each file comes from is release data (sources.ts).

export interface MediaFile {
  role: string;
  name: string;
  sizeBytes: number;
}

export interface Preset {
  width: number;
  height: number;
  steps: number;
  guidance: number;
  sampleMethod?: string;
}

export interface ImageModel {
  kind: 'image';
  id: string;
  name: string;
  maker: string;
  licence: string;
  // Personal, non-commercial use only.
  personalOnly: boolean;
  memoryGB: number;
  // Seconds a picture of the card preset takes on a reference card (300 GB/s).
  referenceSeconds: number;
  files: MediaFile[];
  card: Preset;
  processor: Preset;
  description: string;
}

export interface VideoSettings {
  width: number;
  height: number;
  small: { width: number; height: number } | null;
  fps: number;
  frameStep: number;
  mostFrames: number;
  steps: number;
  guidance: number;
  flowShift: number | null;
  highNoise: { steps: number; guidance: number } | null;
  tokenPixels: number;
  workGB: number;
  fullDecoderGB: number;
  costFactor: number;
}

export interface VideoModel {
  kind: 'video';
  id: string;
  name: string;
  maker: string;
  licence: string;
  licenceNote: string | null;
  fromText: boolean;
  fromPicture: boolean;
  sound: boolean;
  tested: boolean;
  files: MediaFile[];
  settings: VideoSettings;
  negativePrompt: string;
  description: string;
}

export type MediaModel = ImageModel | VideoModel;

export const kSampleMethod = 'euler';

export const kImageModels: readonly ImageModel[] = [
  {
    kind: 'image',
    id: 'image-z-image-turbo-q4',
    name: 'Z-Image Turbo',
    maker: 'Tongyi-MAI (Alibaba)',
    licence: 'Apache 2.0',
    personalOnly: false,
    memoryGB: 7,
    referenceSeconds: 90,
    files: [
      { role: 'diffusion', name: 'z_image_turbo-Q4_K.gguf', sizeBytes: 3_864_250_304 },
      { role: 'vae', name: 'ae.safetensors', sizeBytes: 335_304_388 },
      { role: 'llm', name: 'Qwen3-4B-Instruct-2507-Q4_K_M.gguf', sizeBytes: 2_497_281_120 },
    ],
    card: { width: 1024, height: 1024, steps: 8, guidance: 1 },
    processor: { width: 512, height: 512, steps: 8, guidance: 1 },
    description: 'Very good photos and illustrations, and readable text in pictures.',
  },
  {
    kind: 'image',
    id: 'image-flux2-klein-4b-q4',
    name: 'FLUX.2 klein 4B',
    maker: 'Black Forest Labs',
    licence: 'Apache 2.0',
    personalOnly: false,
    memoryGB: 5.5,
    referenceSeconds: 35,
    files: [
      { role: 'diffusion', name: 'flux-2-klein-4b-Q4_0.gguf', sizeBytes: 2_460_378_560 },
      { role: 'vae', name: 'flux2-vae.safetensors', sizeBytes: 336_211_292 },
      { role: 'llm', name: 'Qwen3-4B-Q4_K_M.gguf', sizeBytes: 2_497_281_312 },
    ],
    card: { width: 1024, height: 1024, steps: 4, guidance: 1 },
    processor: { width: 512, height: 512, steps: 4, guidance: 1 },
    description: 'Good photos, fastest of the three; text in pictures can come out jumbled.',
  },
  {
    kind: 'image',
    id: 'image-qwen-image-2.1-q4',
    name: 'Qwen Image 2.1',
    maker: 'Qwen (Alibaba)',
    licence: 'Qwen Research License (personal use only)',
    personalOnly: true,
    memoryGB: 13,
    referenceSeconds: 180,
    files: [
      { role: 'diffusion', name: 'qwen_image_2.1-Q4_K.gguf', sizeBytes: 4_197_494_816 },
      { role: 'vae', name: 'qwen_image_2.1_vae_bf16.safetensors', sizeBytes: 675_509_688 },
      { role: 'llm', name: 'Qwen3VL-8B-Instruct-Q4_K_M.gguf', sizeBytes: 5_027_784_800 },
    ],
    card: { width: 1024, height: 1024, steps: 20, guidance: 6, sampleMethod: kSampleMethod },
    processor: { width: 512, height: 512, steps: 20, guidance: 6, sampleMethod: kSampleMethod },
    description: 'Excellent pictures, text and detail. The slowest of the three, and needs the most memory.',
  },
];

// The models that may be recommended, in that order.
export const kRecommendable = ['image-z-image-turbo-q4', 'image-flux2-klein-4b-q4'];

const kWanNegative =
  '色调艳丽，过曝，静态，细节模糊不清，字幕，风格，作品，画作，画面，静止，整体发灰，最差质量，低质量，JPEG压缩残留，丑陋的，残缺的，多余的手指，画得不好的手部，画得不好的脸部，畸形的，毁容的，形态畸形的肢体，手指融合，静止不动的画面，杂乱的背景，三条腿，背景人很多，倒着走';
const kLtxNegative = 'worst quality, low quality, blurry, distorted, artifacts';

const kEncoder: MediaFile = { role: 't5xxl', name: 'umt5-xxl-encoder-Q5_K_M.gguf', sizeBytes: 4_145_878_880 };
const kWan21Vae: MediaFile = { role: 'vae', name: 'wan_2.1_vae.safetensors', sizeBytes: 253_815_318 };
const kWan21Tae: MediaFile = { role: 'tae', name: 'taew2_1.safetensors', sizeBytes: 22_642_902 };

const kWan14: VideoSettings = {
  width: 1280,
  height: 720,
  small: { width: 832, height: 480 },
  fps: 16,
  frameStep: 4,
  mostFrames: 81,
  steps: 10,
  guidance: 3.5,
  flowShift: 3,
  highNoise: { steps: 8, guidance: 3.5 },
  tokenPixels: 16,
  workGB: 4,
  fullDecoderGB: 10,
  costFactor: 2.8,
};

const video = (m: Omit<VideoModel, 'kind'>): VideoModel => ({ kind: 'video', ...m });

// In the app's order of preference.
export const kVideoModels: readonly VideoModel[] = [
  video({
    id: 'video-ltx2.3-distilled-q4',
    name: 'LTX-2.3',
    maker: 'Lightricks',
    licence: 'LTX-2 Community License',
    licenceNote: 'Free, including commercial use, for organisations under $10M yearly revenue',
    fromText: true,
    fromPicture: true,
    sound: true,
    tested: false,
    files: [
      { role: 'diffusion', name: 'ltx-2.3-22b-distilled-1.1-Q4_K_M.gguf', sizeBytes: 14_194_441_248 },
      { role: 'vae', name: 'ltx-2.3-22b-distilled_video_vae.safetensors', sizeBytes: 1_452_256_522 },
      { role: 'audioVae', name: 'ltx-2.3-22b-distilled_audio_vae.safetensors', sizeBytes: 364_853_140 },
      { role: 'connectors', name: 'ltx-2.3-22b-distilled_embeddings_connectors.safetensors', sizeBytes: 2_312_144_712 },
      { role: 'llm', name: 'gemma-3-12b-it-qat-UD-Q4_K_XL.gguf', sizeBytes: 7_432_229_248 },
    ],
    settings: {
      width: 1280,
      height: 720,
      small: { width: 768, height: 512 },
      fps: 24,
      frameStep: 8,
      mostFrames: 121,
      steps: 8,
      guidance: 1,
      flowShift: null,
      highNoise: null,
      tokenPixels: 32,
      workGB: 5,
      fullDecoderGB: 6,
      costFactor: 4.4,
    },
    negativePrompt: kLtxNegative,
    description: 'Clips with sound, from a description or a picture; fast for its size (8 steps). Needs about 48 GB for models.',
  }),
  video({
    id: 'video-wan2.2-a14b-t2v-q4',
    name: 'Wan 2.2 A14B',
    maker: 'Wan (Alibaba)',
    licence: 'Apache 2.0',
    licenceNote: null,
    fromText: true,
    fromPicture: false,
    sound: false,
    tested: false,
    files: [
      { role: 'highNoise', name: 'Wan2.2-T2V-A14B-HighNoise-Q4_K_M.gguf', sizeBytes: 9_650_090_496 },
      { role: 'diffusion', name: 'Wan2.2-T2V-A14B-LowNoise-Q4_K_M.gguf', sizeBytes: 9_650_090_496 },
      kEncoder,
      kWan21Vae,
      kWan21Tae,
    ],
    settings: kWan14,
    negativePrompt: kWanNegative,
    description: 'Much better motion and detail than 5B, from a description. Needs about 32 GB of memory for models.',
  }),
  video({
    id: 'video-wan2.2-ti2v-5b-q8',
    name: 'Wan 2.2 5B',
    maker: 'Wan (Alibaba)',
    licence: 'Apache 2.0',
    licenceNote: null,
    fromText: true,
    fromPicture: true,
    sound: false,
    tested: true,
    files: [
      { role: 'diffusion', name: 'Wan2.2-TI2V-5B-Q8_0.gguf', sizeBytes: 5_400_179_040 },
      kEncoder,
      { role: 'vae', name: 'wan2.2_vae.safetensors', sizeBytes: 1_409_400_960 },
      { role: 'tae', name: 'taew2_2.safetensors', sizeBytes: 22_848_048 },
    ],
    settings: {
      width: 1280,
      height: 704,
      small: null,
      fps: 24,
      frameStep: 4,
      mostFrames: 121,
      steps: 30,
      guidance: 5,
      flowShift: 5,
      highNoise: null,
      tokenPixels: 32,
      workGB: 3,
      fullDecoderGB: 12,
      costFactor: 1,
    },
    negativePrompt: kWanNegative,
    description: 'Short clips from a description or from a picture. Fits computers with about 16 GB for models; basic quality.',
  }),
  video({
    id: 'video-wan2.2-a14b-i2v-q4',
    name: 'Wan 2.2 A14B (animate pictures)',
    maker: 'Wan (Alibaba)',
    licence: 'Apache 2.0',
    licenceNote: null,
    fromText: false,
    fromPicture: true,
    sound: false,
    tested: false,
    files: [
      { role: 'highNoise', name: 'Wan2.2-I2V-A14B-HighNoise-Q4_K_M.gguf', sizeBytes: 9_651_728_896 },
      { role: 'diffusion', name: 'Wan2.2-I2V-A14B-LowNoise-Q4_K_M.gguf', sizeBytes: 9_651_728_896 },
      kEncoder,
      kWan21Vae,
      kWan21Tae,
    ],
    settings: kWan14,
    negativePrompt: kWanNegative,
    description: 'Brings a picture to life with Wan 2.2 A14B quality. Needs about 32 GB for models.',
  }),
];

export const imageModel = (id: string | null) => kImageModels.find((m) => m.id === id);
export const videoModel = (id: string | null) => kVideoModels.find((m) => m.id === id);
export const downloadBytes = (m: MediaModel) => m.files.reduce((s, f) => s + f.sizeBytes, 0);
