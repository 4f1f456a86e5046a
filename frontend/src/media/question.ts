// What the user's question says about the picture or video asked for: several of them, an exact size,
// a named resolution, a ratio, or words for wide, tall and square; and a video's length and shape.
// Words match whole, in any case ("phones" is not "phone", "hdr" is not "hd").
import type { Size } from './sizes';

export interface PictureAsk {
  // More than one size or shape is named: the question decides nothing else.
  several: boolean;
  exact: Size | null;
  // A named resolution that may still be turned upright.
  turnable: boolean;
  ratio: number | null;
}

const kWide = ['landscape', 'wide', 'widescreen', 'horizontal', 'banner'];
const kTall = ['portrait', 'vertical', 'upright', 'tall', 'phone', 'mobile', 'story', 'stories', 'reel', 'reels'];
const kRatios = ['1:1', '4:3', '3:2', '16:9', '16:10', '21:9', '5:4', '2:1', '3:1'];
const kListed = new Set([...kRatios, ...kRatios.map((r) => r.split(':').reverse().join(':'))]);

const words = (list: string[]) => new RegExp(`(?<![\\p{L}\\p{N}])(?:${list.join('|')})(?![\\p{L}\\p{N}])`, 'iu');
const kWideWord = words(kWide);
const kTallWord = words(kTall);
const kSquareWord = words(['square']);
const kSize = /(?<![\p{N}])(\d{2,5})\s*(?:x|×|\*|by)\s*(\d{2,5})(?![\p{N}])/giu;
const kRatio = /(?<![\p{N}:])(\d{1,2}):(\d{1,2})(?![\p{N}:])/gu;

// Named resolutions, the more specific first.
const kNamed: [RegExp, Size][] = [
  [words(['4k', 'uhd', '2160p']), { width: 3840, height: 2160 }],
  [words(['2k', 'qhd', '1440p']), { width: 2560, height: 1440 }],
  [words(['full(?:\\s|-)?hd', 'fhd', '1080p']), { width: 1920, height: 1080 }],
  [words(['hd', '720p']), { width: 1280, height: 720 }],
];

function sizesIn(q: string): Size[] {
  const out: Size[] = [];
  for (const m of q.matchAll(kSize)) {
    const width = Number(m[1]);
    const height = Number(m[2]);
    if (width >= 64 && height >= 64) out.push({ width, height });
  }
  return out;
}

function ratiosIn(q: string): number[] {
  const out: number[] = [];
  for (const m of q.matchAll(kRatio)) if (kListed.has(`${Number(m[1])}:${Number(m[2])}`)) out.push(Number(m[1]) / Number(m[2]));
  return out;
}

export function readPictureQuestion(question: string): PictureAsk {
  const sizes = sizesIn(question);
  const ratios = ratiosIn(question);
  const wide = kWideWord.test(question);
  const tall = kTallWord.test(question);
  const square = kSquareWord.test(question);
  let kinds: number;
  if (sizes.length + ratios.length > 0) kinds = new Set([...sizes.map((s) => s.width / s.height), ...ratios].map((r) => r.toFixed(2))).size;
  else kinds = [wide, tall, square].filter(Boolean).length;
  if (kinds > 1) return { several: true, exact: null, turnable: false, ratio: null };
  if (sizes.length > 0) return { several: false, exact: sizes[0], turnable: false, ratio: null };
  for (const [re, size] of kNamed) {
    if (!re.test(question)) continue;
    if (tall) return { several: false, exact: { width: size.height, height: size.width }, turnable: false, ratio: null };
    return { several: false, exact: size, turnable: !wide, ratio: null };
  }
  if (ratios.length > 0) return { several: false, exact: null, turnable: false, ratio: ratios[0] };
  if (tall) return { several: false, exact: null, turnable: false, ratio: 2 / 3 };
  if (wide) return { several: false, exact: null, turnable: false, ratio: 3 / 2 };
  if (square) return { several: false, exact: null, turnable: false, ratio: 1 };
  return { several: false, exact: null, turnable: false, ratio: null };
}

const kDocuments = words(['documents?', 'reports?', 'presentations?', 'slides?', 'spreadsheets?', 'csv', 'descriptions?', 'captions?', 'explain\\w*']);
const kNumberWords = ['two', 'three', 'four', 'five', 'six', 'seven', 'eight', 'nine', 'ten'];
const kSeveral = new RegExp(
  `(?<![\\p{L}\\p{N}])(?:[2-9]|[1-9]\\d|${kNumberWords.join('|')})(?:\\s+[\\p{L}\\p{N}'-]+)?\\s+(?:images|pictures|photos|illustrations|drawings|logos|posters)(?![\\p{L}\\p{N}])`,
  'iu',
);

// The question speaks of documents and the like, so the picture is one step of a longer answer.
export const speaksOfDocuments = (question: string) => kDocuments.test(question);
// The question asks for several pictures at once.
export const asksForSeveral = (question: string) => kSeveral.test(question);

// A video's length: the first number of one or two digits (one decimal at most) followed by a word
// for seconds.
const kSeconds = /(?<![\p{N}.])(\d{1,2}(?:\.\d)?)\s*-?\s*(?:s|sec|secs|second|seconds)(?![\p{L}\p{N}])/iu;
const kPortraitVideo = /(?<![\p{L}\p{N}])(?:portrait|vertical|phone|mobile|story|stories|reel|reels)(?![\p{L}\p{N}])|(?<![\p{N}:])9:16(?![\p{N}:])/iu;

export function videoSecondsIn(question: string): number | null {
  const m = kSeconds.exec(question);
  return m ? Number(m[1]) : null;
}

export const asksPortraitVideo = (question: string) => kPortraitVideo.test(question);
