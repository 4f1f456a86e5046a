// Drawing on pictures in the page: scaling one to cover a size (centred, cut), and putting an attached
// picture on top of a made one. The arithmetic is apart from the drawing, so it can be checked alone.
import type { Size } from './sizes';

export interface Rect {
  x: number;
  y: number;
  width: number;
  height: number;
}

// The part of the source that covers the target's ratio, centred.
export function coverSource(src: Size, dst: Size): Rect {
  const scale = Math.max(dst.width / src.width, dst.height / src.height);
  const width = dst.width / scale;
  const height = dst.height / scale;
  return { x: (src.width - width) / 2, y: (src.height - height) / 2, width, height };
}

export const kPositions = ['bottom-right', 'bottom-left', 'top-right', 'top-left', 'center'] as const;
export type Position = (typeof kPositions)[number];

export const kOverlaySize = 15;
export const kOverlayOpacity = 100;
const kTallest = 0.6;
const kMargin = 0.03;

// A size or opacity as a percent: numeric text counts, a fraction (at most 1) is read as one, and the
// result is held within its range; anything unusable takes the default.
export function percentOf(v: unknown, fallback: number, lo: number, hi: number): number {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n) || n <= 0) return fallback;
  const pct = n <= 1 ? n * 100 : n;
  return Math.min(hi, Math.max(lo, pct));
}

export const overlaySizePercent = (v: unknown) => percentOf(v, kOverlaySize, 5, 60);
export const overlayOpacityPercent = (v: unknown) => percentOf(v, kOverlayOpacity, 10, 100);
export const positionOf = (v: unknown): Position => ((kPositions as readonly unknown[]).includes(v) ? (v as Position) : 'bottom-right');

// Where the overlay goes on the picture, in whole pixels.
export function overlayRect(picture: Size, overlay: Size, sizePercent: number, position: Position): Rect {
  const ratio = overlay.width / overlay.height;
  let width = (picture.width * sizePercent) / 100;
  let height = width / ratio;
  if (height > picture.height * kTallest) {
    height = picture.height * kTallest;
    width = height * ratio;
  }
  const margin = Math.min(picture.width, picture.height) * kMargin;
  let x: number;
  let y: number;
  if (position === 'center') {
    x = (picture.width - width) / 2;
    y = (picture.height - height) / 2;
  } else {
    x = position.endsWith('left') ? margin : picture.width - margin - width;
    y = position.startsWith('top') ? margin : picture.height - margin - height;
  }
  return { x: Math.round(x), y: Math.round(y), width: Math.round(width), height: Math.round(height) };
}

export const kCouldNotRead = 'Could not read the picture';
export const kCouldNotSave = 'Could not save the picture';
export const kCouldNotAdd = 'Could not add the picture on top';

// A picture to draw on top, at its size (percent of the width), place and opacity (percent).
export interface Overlay {
  bytes: Uint8Array;
  sizePercent: number;
  position: Position;
  opacityPercent: number;
}

// What the makers and tools draw with; the tests put their own in place.
export interface PictureTools {
  // The picture (PNG, JPEG, ...) scaled to cover `size`, centred and cut, when a size is given, with
  // `top` drawn on it when given, encoded once as PNG.
  draw(bytes: Uint8Array, size: Size | null, top: Overlay | null): Promise<Uint8Array>;
}

declare global {
  interface Window {
    __velmoranPictures?: PictureTools;
  }
}

class Failure extends Error {}

async function decode(bytes: Uint8Array): Promise<ImageBitmap> {
  try {
    return await createImageBitmap(new Blob([bytes as BlobPart]));
  } catch {
    throw new Failure(kCouldNotRead);
  }
}

function canvas(size: Size): [HTMLCanvasElement, CanvasRenderingContext2D] {
  const c = document.createElement('canvas');
  c.width = size.width;
  c.height = size.height;
  const g = c.getContext('2d');
  if (!g) throw new Failure(kCouldNotSave);
  g.imageSmoothingEnabled = true;
  g.imageSmoothingQuality = 'high';
  return [c, g];
}

function encode(c: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) =>
    c.toBlob((blob) => {
      if (!blob) return reject(new Failure(kCouldNotSave));
      blob.arrayBuffer().then((b) => resolve(new Uint8Array(b)), () => reject(new Failure(kCouldNotSave)));
    }, 'image/png'),
  );
}

export const canvasPictures: PictureTools = {
  async draw(bytes, size, top) {
    const under = await decode(bytes);
    const over = top ? await decode(top.bytes).catch((e) => (under.close(), Promise.reject(e))) : null;
    try {
      const own = { width: under.width, height: under.height };
      const target = size ?? own;
      const [c, g] = canvas(target);
      const s = coverSource(own, target);
      g.drawImage(under, s.x, s.y, s.width, s.height, 0, 0, target.width, target.height);
      if (top && over) {
        const r = overlayRect(target, { width: over.width, height: over.height }, top.sizePercent, top.position);
        g.globalAlpha = top.opacityPercent / 100;
        g.drawImage(over, r.x, r.y, r.width, r.height);
      }
      return await encode(c);
    } finally {
      under.close();
      over?.close();
    }
  },
};
