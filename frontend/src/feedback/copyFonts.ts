// The fonts a capture's copy carries. An SVG drawn as a picture can't reach the page's fonts, so the
// copy brings the faces its text uses as data URLs. Each face is read and encoded once per run (ahead
// of the first capture where possible), and a capture takes only the faces of the families and styles
// it shows, each in one format.
import { base64Of } from '../core/base64';

// The formats in the order a face is taken, with their data URL types.
const kFormats: [string, string][] = [
  ['woff2', 'font/woff2'],
  ['woff', 'font/woff'],
  ['truetype', 'font/ttf'],
  ['opentype', 'font/otf'],
];

export const familyName = (name: string) => name.trim().replace(/^["']|["']$/g, '');

// "italic" for a slanted style, "normal" for the rest: the two kinds of face a family offers.
const slant = (style: string) => (/^(italic|oblique)/.test(style.trim()) ? 'italic' : 'normal');

// What the copy's text asks of its fonts: each family with its styles.
export type FontUse = Map<string, Set<string>>;

export function addFontUse(use: FontUse, families: string, style: string): void {
  for (const family of families.split(',')) {
    const name = familyName(family);
    if (!name) continue;
    let styles = use.get(name);
    if (!styles) use.set(name, (styles = new Set()));
    styles.add(slant(style));
  }
}

function faceRules(): CSSFontFaceRule[] {
  const out: CSSFontFaceRule[] = [];
  const walk = (rules: CSSRuleList) => {
    for (const rule of Array.from(rules)) {
      if (rule instanceof CSSFontFaceRule) out.push(rule);
      const inner = (rule as CSSGroupingRule).cssRules ?? (rule as CSSImportRule).styleSheet?.cssRules;
      if (inner) walk(inner);
    }
  };
  for (const sheet of [...Array.from(document.styleSheets), ...(document.adoptedStyleSheets ?? [])]) {
    try {
      walk(sheet.cssRules);
    } catch {
      // a sheet from elsewhere can't be read; its faces stay out
    }
  }
  return out;
}

// One source of a face's `src`: the first in the preferred format, else the first address given.
export function pickSource(src: string): { url: string; format: string; type: string } | null {
  const sources = [...src.matchAll(/url\(\s*(["']?)([^"')]+)\1\s*\)\s*(?:format\(\s*["']?([\w-]+)["']?\s*\))?/g)].map((m) => ({
    url: m[2],
    format: (m[3] ?? '').toLowerCase(),
  }));
  for (const [format, type] of kFormats) {
    const hit = sources.find((s) => s.format === format);
    if (hit) return { ...hit, type };
  }
  const first = sources[0];
  if (!first) return null;
  const ext = /\.(woff2|woff|ttf|otf)(?:[?#]|$)/i.exec(first.url)?.[1].toLowerCase();
  const type = { woff2: 'font/woff2', woff: 'font/woff', ttf: 'font/ttf', otf: 'font/otf' }[ext ?? ''] ?? 'application/octet-stream';
  return { ...first, type };
}

// A face's rule with its one source inlined.
async function embedFace(rule: CSSFontFaceRule): Promise<string> {
  const source = pickSource(rule.style.getPropertyValue('src'));
  if (!source) return '';
  let data = source.url;
  if (!data.startsWith('data:')) {
    const base = rule.parentStyleSheet?.href ?? document.baseURI;
    const res = await fetch(new URL(data, base).href);
    if (!res.ok) throw new Error(`font ${res.status}`);
    data = `data:${source.type};base64,${base64Of(await res.arrayBuffer())}`;
  }
  const descriptors: string[] = [];
  for (let i = 0; i < rule.style.length; i++) {
    const name = rule.style[i];
    if (name !== 'src') descriptors.push(`${name}: ${rule.style.getPropertyValue(name)};`);
  }
  const format = source.format ? ` format("${source.format}")` : '';
  return `@font-face { ${descriptors.join(' ')} src: url("${data}")${format}; }`;
}

// Each face's inlined rule, by the rule's text; a face that could not be read is tried again the next
// time it is asked for.
const embedded = new Map<string, Promise<string>>();

function embeddedFace(rule: CSSFontFaceRule): Promise<string> {
  const key = rule.cssText;
  let face = embedded.get(key);
  if (!face) {
    face = embedFace(rule).catch(() => {
      embedded.delete(key);
      return '';
    });
    embedded.set(key, face);
  }
  return face;
}

// Whether the copy needs a face: its family is shown in its style, or (a family's normal face being
// what a slanted style is made from when the family has none of its own) in any style.
function needed(rule: CSSFontFaceRule, use: FontUse): boolean {
  const styles = use.get(familyName(rule.style.getPropertyValue('font-family')));
  return !!styles && (slant(rule.style.getPropertyValue('font-style') || 'normal') === 'normal' || styles.has('italic'));
}

// The style rules that give the copy the faces `use` asks for.
export async function fontCss(use: FontUse): Promise<string> {
  const faces = await Promise.all(faceRules().filter((r) => needed(r, use)).map(embeddedFace));
  return faces.filter((f) => f !== '').join('\n');
}
