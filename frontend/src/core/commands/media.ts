// Pictures and videos: the image engine's install, its server, the picture and video jobs and the stored
// results. Arguments to commands are built in this folder and nowhere else (see index.ts).
import { channel, invoke, invokeRaw } from '../ipc';

export interface ImageModelFile {
  // "diffusion", "vae", "llm", "highNoise", "t5xxl", "tae", "audioVae", "connectors"
  role: string;
  name: string;
}

export interface StartImageServer {
  modelId: string;
  backend: string;
  files: ImageModelFile[];
  vaeOnCpu?: boolean;
}

export interface ImageJob {
  prompt: string;
  width: number;
  height: number;
  steps: number;
  cfgScale: number;
  sampleMethod?: string;
}

export interface VideoJob {
  prompt: string;
  negativePrompt: string;
  width: number;
  height: number;
  frames: number;
  fps: number;
  steps: number;
  cfgScale: number;
  flowShift?: number;
  sampleMethod?: string;
  highNoise?: { steps: number; cfgScale: number };
  // A stored picture's id to start from.
  fromPicture?: string;
}

export interface ImageMade {
  id: string;
  width: number;
  height: number;
  seed: number;
}

export interface VideoMade extends ImageMade {
  frames: number;
  fps: number;
}

// The `onProgress` message of both jobs; `preview` is a data address or null.
export interface GenerationProgress {
  step: number;
  totalSteps: number;
  preview: string | null;
}

export const media = {
  // Null at once when the engine of the backend is installed; "image-engine-progress" follows an install.
  ensureEngine: (backend: string) => invoke<null>('image_engine_ensure', { backend }),
  startServer: (request: StartImageServer) => {
    const { modelId, backend, files, vaeOnCpu } = request;
    const r: Record<string, unknown> = { modelId, backend, files: files.map(({ role, name }) => ({ role, name })) };
    if (vaeOnCpu) r.vaeOnCpu = true;
    return invoke<null>('image_server_start', { request: r });
  },
  stopServer: () => invoke<null>('image_server_stop'),
  // The model id the image server runs, or null.
  running: () => invoke<string | null>('image_server_running'),
  generate: (job: ImageJob, onProgress: (p: GenerationProgress) => void) =>
    invoke<ImageMade>('image_generate', { request: { ...job }, onProgress: channel(onProgress) }),
  generateVideo: (job: VideoJob, onProgress: (p: GenerationProgress) => void) =>
    invoke<VideoMade>('video_generate', { request: { ...job }, onProgress: channel(onProgress) }),
  // The bytes go as the raw body; the stored picture's new id comes back.
  addPicture: (png: Uint8Array) => invokeRaw<string>('image_add', png, {}),
  replacePicture: (id: string, png: Uint8Array) => invokeRaw<null>('image_replace', png, { 'x-id': id }),
  // The bytes of a stored picture (PNG) and of a stored video (WebM).
  picture: (id: string) => invoke<ArrayBuffer>('image_file', { id }),
  video: (id: string) => invoke<ArrayBuffer>('video_file', { id }),
  // false when the user cancelled the save dialog.
  savePicture: (id: string, name: string) => invoke<boolean>('image_save', { id, name }),
  saveVideo: (id: string, name: string) => invoke<boolean>('video_save', { id, name }),
};
