// The one line every page shows for a model download: how far it is, how fast it goes and how long it
// has left, and the smoothed speed it reads.
import { sizeText } from './facts';
import { kGB } from './hardware';

export type DownloadState = 'downloading' | 'verifying' | 'paused' | 'failed';

export interface DownloadLine {
  state: DownloadState;
  receivedBytes: number;
  // 0 while the total is not known.
  totalBytes: number;
  error: string | null;
  // Bytes per second, 0 while none is known.
  speed: number;
}

export function percentOf(received: number, total: number): number {
  if (total <= 0) return 0;
  return Math.min(100, Math.floor((received / total) * 100));
}

export function amountsText(received: number, total: number): string {
  if (total <= 0) return sizeText(received);
  const r = sizeText(received);
  const t = sizeText(total);
  if (received >= kGB && total >= kGB) return `${r.slice(0, -' GB'.length)} of ${t}`;
  return `${r} of ${t}`;
}

export function speedText(bytesPerSecond: number): string {
  if (bytesPerSecond >= 1_000_000) return `${(bytesPerSecond / 1_000_000).toFixed(1)} MB/s`;
  return `${Math.max(1, Math.round(bytesPerSecond / 1000))} KB/s`;
}

export function timeLeftText(seconds: number): string {
  if (seconds < 60) return `about ${Math.max(1, Math.round(seconds))} s left`;
  if (seconds < 3600) return `about ${Math.round(seconds / 60)} min left`;
  let h = Math.floor(seconds / 3600);
  let m = Math.round((seconds - h * 3600) / 60);
  if (m === 60) {
    h += 1;
    m = 0;
  }
  return m === 0 ? `about ${h} h left` : `about ${h} h ${m} min left`;
}

export function downloadLineText(d: DownloadLine): string {
  const p = percentOf(d.receivedBytes, d.totalBytes);
  const amounts = amountsText(d.receivedBytes, d.totalBytes);
  switch (d.state) {
    case 'downloading': {
      if (d.speed <= 0) return `Downloading ${p}% · ${amounts} · measuring speed…`;
      let line = `Downloading ${p}% · ${amounts} · ${speedText(d.speed)}`;
      if (d.totalBytes > 0 && d.receivedBytes <= d.totalBytes) line += ` · ${timeLeftText((d.totalBytes - d.receivedBytes) / d.speed)}`;
      return line;
    }
    case 'verifying':
      return 'Checking the downloaded file…';
    case 'paused':
      return `Paused at ${p}% · ${amounts}`;
    case 'failed':
      return d.error || 'Download failed';
  }
}

// The speed: each progress reading gives a sample, and the speed moves a fifth of the way to it.
export interface SpeedTrack {
  speed: number;
  // Whether a sample has been taken since the last start-over.
  sampled: boolean;
  lastBytes: number | null;
  lastAt: number;
}

export const kNoSpeed: SpeedTrack = { speed: 0, sampled: false, lastBytes: null, lastAt: 0 };

export function nextSpeed(t: SpeedTrack, bytes: number, at: number): SpeedTrack {
  if (t.lastBytes === null) return { ...kNoSpeed, lastBytes: bytes, lastAt: at };
  const ms = at - t.lastAt;
  // Fewer bytes than before (a restart of the file) or no time passed: start over from here.
  if (bytes < t.lastBytes || ms <= 0) return { ...kNoSpeed, lastBytes: bytes, lastAt: at };
  const sample = ((bytes - t.lastBytes) * 1000) / ms;
  return { speed: t.sampled ? 0.8 * t.speed + 0.2 * sample : sample, sampled: true, lastBytes: bytes, lastAt: at };
}
