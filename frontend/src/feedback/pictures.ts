// The pictures of a report: the window's capture and added or pasted images, each a PNG or JPEG data URL.
import { toCanvas } from 'html-to-image';

export const kMaxPictures = 3;
const kCaptureQuality = 0.85;
const kPictureQuality = 0.88;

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

// html-to-image draws a copy of the page, and a copy keeps no scroll positions: a scrolled list (the
// chat's messages) would show its top. The children of a scrolled element that are out of sight are
// left out of the copy (a long conversation is thousands of elements, each copied with every computed
// style, and the copy alone would keep the user waiting for seconds), and while the copy is made the
// ones in sight read as moved to where the window shows them.
interface ScrollPlan {
  shifts: Map<Element, string>;
  hidden: Set<Element>;
}

const px = (v: string) => parseFloat(v) || 0;

function scrollPlan(root: Element): ScrollPlan {
  const plan: ScrollPlan = { shifts: new Map(), hidden: new Set() };
  for (const el of root.querySelectorAll('*')) {
    if (el.scrollTop === 0 && el.scrollLeft === 0) continue;
    const box = el.getBoundingClientRect();
    const shown: Element[] = [];
    for (const child of el.children) {
      const r = child.getBoundingClientRect();
      if (r.bottom < box.top || r.top > box.bottom || r.right < box.left || r.left > box.right) plan.hidden.add(child);
      else shown.push(child);
    }
    if (shown.length === 0) continue;
    // In the copy the first child in sight starts the content; in the window it stands where it is.
    const style = getComputedStyle(el);
    const first = shown[0];
    const top = box.top + px(style.borderTopWidth) + px(style.paddingTop) + px(getComputedStyle(first).marginTop);
    const dy = first.getBoundingClientRect().top - top;
    for (const child of shown) plan.shifts.set(child, `${-el.scrollLeft}px ${dy}px`);
  }
  return plan;
}

async function withScrollKept<T>(plan: ScrollPlan, work: () => Promise<T>): Promise<T> {
  if (plan.shifts.size === 0) return work();
  const real = window.getComputedStyle;
  window.getComputedStyle = function (el: Element, pseudo?: string | null) {
    const style = real.call(window, el, pseudo);
    const shift = pseudo ? undefined : plan.shifts.get(el);
    if (!shift) return style;
    return new Proxy(style, {
      get(target, key) {
        if (key === 'cssText') return target.cssText ? `${target.cssText} translate: ${shift};` : '';
        if (key === 'getPropertyValue') return (name: string) => (name === 'translate' ? shift : target.getPropertyValue(name));
        const value = Reflect.get(target, key, target);
        return typeof value === 'function' ? value.bind(target) : value;
      },
    });
  } as typeof window.getComputedStyle;
  try {
    return await work();
  } finally {
    window.getComputedStyle = real;
  }
}

// The visible window as a JPEG data URL: one pixel per display pixel, on the page's background. A
// capture that fails, or comes out blank, throws.
export async function captureWindow(): Promise<string> {
  const root = document.documentElement;
  const background = getComputedStyle(document.body).backgroundColor || getComputedStyle(root).backgroundColor || '#fff';
  const width = window.innerWidth;
  const height = window.innerHeight;
  const plan = scrollPlan(document.body);
  const canvas = await withScrollKept(plan, () => toCanvas(document.body, {
    width,
    height,
    canvasWidth: width,
    canvasHeight: height,
    pixelRatio: window.devicePixelRatio || 1,
    backgroundColor: background,
    // Only what the window shows: the page's own scroll position is where the window is.
    style: { transform: `translate(${-window.scrollX}px, ${-window.scrollY}px)` },
    filter: (node) => !plan.hidden.has(node as Element),
  }));
  if (!drewSomething(canvas)) throw new Error('The window could not be captured.');
  return canvas.toDataURL('image/jpeg', kCaptureQuality);
}

// Waits for two display frames, so that what the click changed has been drawn before the capture.
export const twoFrames = (): Promise<void> => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));
