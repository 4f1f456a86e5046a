// Where the image and video model files come from: each file's repository (or full address) and its
// SHA-256. This is release data: a release fills in `kRelease` (one entry per file name of the
// catalogue); without an entry a file's download fails at once. Only the window tests' flavour (".test")
// may put sources of its own in place, through the page global below, so nothing of a test reaches a
// user's copy. The same goes for the hardware profile the makers weigh models against.
import type { DownloadFile, DownloadRequest } from '../core/commands';
import { app } from '../core/commands';
import type { HardwareProfile } from '../models/hardware';
import { fileUrl } from '../models/hub';
import type { MediaModel } from './catalogue';

export interface MediaFileSource {
  // A full address of the file, or the hub's repository and revision (the file's path is its name).
  url?: string;
  repo?: string;
  revision?: string;
  sha256: string;
  // The window tests' fixtures are small: their size stands in for the catalogue's.
  sizeBytes?: number;
}

// Release data, by file name: empty in this tree.
const kRelease: Record<string, MediaFileSource> = {};

export const kDownloadFailed = 'Download failed';

declare global {
  interface Window {
    __velmoranMediaSources?: Record<string, MediaFileSource>;
    __velmoranMediaProfile?: HardwareProfile;
  }
}

let testFlavour: Promise<boolean> | null = null;

// Whether this copy is the window tests' flavour; asked once.
function isTestFlavour(): Promise<boolean> {
  testFlavour ??= app.identifier().then(
    (id) => id.endsWith('.test'),
    () => false,
  );
  return testFlavour;
}

// Tests of the page ask again for each case.
export function forgetFlavour(): void {
  testFlavour = null;
}

async function mediaSources(): Promise<Record<string, MediaFileSource>> {
  const injected = typeof window === 'undefined' ? undefined : window.__velmoranMediaSources;
  if (!injected) return kRelease;
  return (await isTestFlavour()) ? injected : kRelease;
}

// What the window tests put in place of the release's sources and the probe's profile, read each time
// (a test may set them after the page loaded), and only in the tests' flavour.
export interface TestOverrides {
  sources: Record<string, MediaFileSource> | null;
  profile: HardwareProfile | null;
}

export async function testOverrides(): Promise<() => TestOverrides> {
  const none = () => ({ sources: null, profile: null });
  if (typeof window === 'undefined' || !(await isTestFlavour())) return none;
  return () => ({ sources: window.__velmoranMediaSources ?? null, profile: window.__velmoranMediaProfile ?? null });
}

function addressOf(name: string, s: MediaFileSource): string {
  if (s.url) return s.url;
  return s.repo && s.revision ? fileUrl({ repo: s.repo, revision: s.revision, path: name }) : '';
}

// The download of every file of the model, each checked against its digest; null when any file has no
// source in this copy.
export async function mediaDownloadRequest(model: MediaModel): Promise<DownloadRequest | null> {
  const known = await mediaSources();
  const files: DownloadFile[] = [];
  for (const f of model.files) {
    const s = known[f.name];
    const url = s ? addressOf(f.name, s) : '';
    if (!s || !url || !/^[0-9a-f]{64}$/i.test(s.sha256)) return null;
    files.push({ url, name: f.name, sizeBytes: s.sizeBytes ?? f.sizeBytes, sha256: s.sha256.toLowerCase() });
  }
  return { modelId: model.id, files, sha256: null };
}

export const mediaDescription = (model: MediaModel) => ({ kind: model.kind, id: model.id, name: model.name });
