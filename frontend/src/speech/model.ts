// The larger speech model the app offers: what it is, and where it comes from. Its repository,
// revision and file digest are release data: a release fills them in; without them the download is
// refused at once. Only the window tests' flavour (".test") may put a source of its own in place,
// through the page global below, so that nothing of a test reaches a user's copy.
import type { DownloadRequest } from '../core/commands';
import { app } from '../core/commands';
import { fileUrl } from '../models/hub';

export const kSpeechModelId = 'whisper-large-v3-turbo';
export const kSpeechModelName = 'Whisper large-v3-turbo';
export const kSpeechModelFile = 'ggml-large-v3-turbo-q5_0.bin';
export const kSpeechModelBytes = 574_041_195;
export const kSpeechDidntDownload = "The speech model didn't download";

export interface SpeechModelSource {
  // A full address of the file, or the hub's repository and revision.
  url?: string;
  repo?: string;
  revision?: string;
  sha256: string;
}

// Release data: empty in this tree.
const kRelease: SpeechModelSource = { repo: '', revision: '', sha256: '' };

declare global {
  interface Window {
    __velmoranSpeechModel?: SpeechModelSource;
  }
}

async function source(): Promise<SpeechModelSource> {
  const injected = typeof window === 'undefined' ? undefined : window.__velmoranSpeechModel;
  if (!injected) return kRelease;
  try {
    return (await app.identifier()).endsWith('.test') ? injected : kRelease;
  } catch {
    return kRelease;
  }
}

export const speechModelDescription = () => ({ kind: 'speech', id: kSpeechModelId, name: kSpeechModelName });

// The download of the model's one file, checked against its digest; null without release data.
export async function speechModelRequest(): Promise<DownloadRequest | null> {
  const s = await source();
  const url = s.url ?? (s.repo && s.revision ? fileUrl({ repo: s.repo, revision: s.revision, path: kSpeechModelFile }) : '');
  if (!url || !/^[0-9a-f]{64}$/i.test(s.sha256)) return null;
  return { modelId: kSpeechModelId, files: [{ url, name: kSpeechModelFile, sizeBytes: kSpeechModelBytes, sha256: s.sha256.toLowerCase() }], sha256: null };
}

// Starts the model's download through the app's downloads service; refused with the sentence when
// this copy has no source for it.
export async function startSpeechModelDownload(start: (description: Record<string, unknown>, request: DownloadRequest) => Promise<void>): Promise<void> {
  const request = await speechModelRequest();
  if (!request) throw new Error(kSpeechDidntDownload);
  await start(speechModelDescription(), request);
}
