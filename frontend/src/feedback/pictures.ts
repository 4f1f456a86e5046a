// The pictures of a report: the window's capture and added or pasted images, each a PNG or JPEG data URL.
import { toSvg } from 'html-to-image';
import { fontCss } from './copyFonts';
import { copyPlan, copyStyles, prepareStyles, withCopyStyles } from './windowCopy';

export const kMaxPictures = 3;
const kCaptureQuality = 0.85;
const kPictureQuality = 0.88;
// One transparent pixel.
const kEmptyPicture = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=';

export const isKeptPicture = (url: string) => /^data:image\/(png|jpeg);base64,/.test(url);

// Reads a file or pasted item as a data URL.
export function readAsDataUrl(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => (typeof reader.result === 'string' ? resolve(reader.result) : reject(new Error('unreadable')));
    reader.onerror = () => reject(reader.error ?? new Error('unreadable'));
    reader.readAsDataURL(file);
  });
}

// Draws a picture the webview can decode onto a canvas and encodes it as a JPEG.
export function toJpeg(url: string): Promise<string> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => {
      const canvas = document.createElement('canvas');
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const ctx = canvas.getContext('2d');
      if (!ctx || canvas.width === 0 || canvas.height === 0) return reject(new Error('unreadable'));
      // A JPEG has no transparency: what was see-through becomes white, not black.
      ctx.fillStyle = '#fff';
      ctx.fillRect(0, 0, canvas.width, canvas.height);
      ctx.drawImage(img, 0, 0);
      resolve(canvas.toDataURL('image/jpeg', kPictureQuality));
    };
    img.onerror = () => reject(new Error('unreadable'));
    img.src = url;
  });
}

// A file as a report picture: kept as it is when it already is a PNG or JPEG data URL, else a JPEG.
export async function reportPicture(file: Blob, convert: (url: string) => Promise<string> = toJpeg): Promise<string> {
  const url = await readAsDataUrl(file);
  return isKeptPicture(url) ? url : convert(url);
}

// An image of `url`, decoded and ready to draw.
function decoded(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => img.decode().then(() => resolve(img), reject);
    img.onerror = () => reject(new Error('The window could not be captured.'));
    img.crossOrigin = 'anonymous';
    img.decoding = 'async';
    img.src = url;
  });
}

// Whether a canvas holds more than one colour, judged on a grid of samples: a capture that came out as
// one flat colour drew nothing of the window.
function drewSomething(canvas: HTMLCanvasElement): boolean {
  const ctx = canvas.getContext('2d');
  if (!ctx || canvas.width === 0 || canvas.height === 0) return false;
  const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
  const step = Math.max(1, Math.floor((canvas.width * canvas.height) / 4096));
  for (let i = step * 4; i < data.length; i += step * 4) {
    if (data[i] !== data[0] || data[i + 1] !== data[1] || data[i + 2] !== data[2]) return true;
  }
  return false;
}

// The visible window as a JPEG data URL: one pixel per display pixel, on the page's background. A
// capture that fails, or comes out blank, throws.
export async function captureWindow(): Promise<string> {
  const root = document.documentElement;
  const background = getComputedStyle(document.body).backgroundColor || getComputedStyle(root).backgroundColor || '#fff';
  const width = window.innerWidth;
  const height = window.innerHeight;
  const plan = copyPlan(document.body);
  const { texts, fonts } = copyStyles(plan);
  const fontEmbedCSS = await fontCss(fonts);
  const svg = await withCopyStyles(texts, () => toSvg(document.body, {
    width,
    height,
    backgroundColor: background,
    fontEmbedCSS,
    // A picture on the page that can't be read again shows as empty, rather than costing the capture.
    imagePlaceholder: kEmptyPicture,
    // Only what the window shows: the page's own scroll position is where the window is.
    style: { transform: `translate(${-window.scrollX}px, ${-window.scrollY}px)` },
    filter: (node) => !plan.hidden.has(node as Element),
  }));
  const picture = await decoded(svg);
  const ratio = window.devicePixelRatio || 1;
  const canvas = document.createElement('canvas');
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(height * ratio);
  // Drawn on the CPU: the JPEG is encoded from the CPU's copy, and a canvas the GPU draws has to be read
  // back first (which, where the GPU is emulated, costs more than all the rest of the capture).
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  if (!ctx) throw new Error('The window could not be captured.');
  ctx.fillStyle = background;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.drawImage(picture, 0, 0, canvas.width, canvas.height);
  if (!drewSomething(canvas)) throw new Error('The window could not be captured.');
  return canvas.toDataURL('image/jpeg', kCaptureQuality);
}

// Does ahead what a capture of the window as it is now would do first (the style rules' properties, the
// bare elements' styles, the fonts read and encoded), so that the capture itself doesn't wait for it.
export async function prepareCapture(): Promise<void> {
  // After what the caller is doing (opening the app menu) has been drawn.
  await new Promise((resolve) => setTimeout(resolve, 0));
  await fontCss(prepareStyles(copyPlan(document.body)));
}

// Waits for two display frames, so that what the click changed has been drawn before the capture.
export const twoFrames = (): Promise<void> => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
