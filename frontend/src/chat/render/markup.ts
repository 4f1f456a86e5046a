// Whether an answer's HTML is made only of markup the sanitizer keeps whole, told from the string
// alone: the elements our renderer writes (Markdown's, highlighted code's, MathML formulas'), nested as
// the HTML parser keeps them, with double-quoted attributes each of which the sanitizer's own rule
// lets stay. A string it says yes to parses into the very tree the sanitizer would have left; anything
// else it does not know (a comment, an unquoted or self-closed tag, a foreign element, an odd nesting,
// an unusual character reference in an attribute) is a no, and the caller sanitizes that string.

const kHtml = new Set([
  'a', 'blockquote', 'br', 'button', 'code', 'del', 'div', 'em', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr',
  'img', 'li', 'ol', 'p', 'pre', 's', 'span', 'strong', 'sub', 'sup', 'table', 'tbody', 'td', 'th', 'thead',
  'tr', 'ul',
]);
const kVoid = new Set(['br', 'hr', 'img']);
// Elements a paragraph can't hold: the parser would close the paragraph before them.
const kClosesParagraph = new Set([
  'blockquote', 'div', 'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'hr', 'ol', 'p', 'pre', 'table', 'ul',
]);
const kMathMl = new Set([
  'annotation', 'menclose', 'merror', 'mfrac', 'mi', 'mmultiscripts', 'mn', 'mo', 'mover', 'mpadded',
  'mphantom', 'mprescripts', 'mroot', 'mrow', 'ms', 'mspace', 'msqrt', 'mstyle', 'msub', 'msubsup', 'msup',
  'mtable', 'mtd', 'mtext', 'mtr', 'munder', 'munderover', 'semantics',
]);
// The parser moves what a table holds in any other place out of it, so a table's parts are held to
// their places.
const kTableParts = new Map([
  ['table', ['thead', 'tbody']],
  ['thead', ['tr']],
  ['tbody', ['tr']],
  ['tr', ['th', 'td']],
]);
const kPlace = new Map([
  ['thead', ['table']],
  ['tbody', ['table']],
  ['tr', ['thead', 'tbody']],
  ['th', ['tr']],
  ['td', ['tr']],
  ['li', ['ul', 'ol']],
]);

const kText = /[^<]+/y;
const kClose = /<\/([a-z][a-z0-9]*)>/y;
const kOpen = /<([a-z][a-z0-9]*)((?:[ \n]+[a-z][a-z0-9-]*(?:="[^"<>]*")?)*)[ \n]*>/y;
const kAttribute = /([a-z][a-z0-9-]*)(?:="([^"]*)")?/g;
const kReference = /&(?:(amp|lt|gt|quot|#39|#x27);|(.))/g;
const kReferences: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", '#x27': "'" };

// An attribute's value as the parser reads it, or null for a reference this does not know.
function attributeValue(raw: string): string | null {
  let unknown = false;
  const value = raw.replace(kReference, (_, name: string | undefined) => {
    if (name === undefined) unknown = true;
    return name === undefined ? '' : kReferences[name];
  });
  return unknown ? null : value;
}

function attributesKept(tag: string, list: string, kept: (tag: string, name: string, value: string) => boolean): boolean {
  for (const m of list.matchAll(kAttribute)) {
    const value = attributeValue(m[2] ?? '');
    // The sanitizer trims what it keeps, which would change the value.
    if (value === null || value !== value.trim() || !kept(tag, m[1], value)) return false;
  }
  return true;
}

export function plainMarkup(html: string, kept: (tag: string, name: string, value: string) => boolean): boolean {
  const open: string[] = [];
  let inMath = 0;
  let at = 0;
  while (at < html.length) {
    kText.lastIndex = at;
    const text = kText.exec(html);
    if (text) {
      if (kTableParts.has(open[open.length - 1]) && text[0].trim() !== '') return false;
      at = kText.lastIndex;
      continue;
    }
    kClose.lastIndex = at;
    const close = kClose.exec(html);
    if (close) {
      if (open.pop() !== close[1]) return false;
      if (close[1] === 'math') inMath--;
      at = kClose.lastIndex;
      continue;
    }
    kOpen.lastIndex = at;
    const tag = kOpen.exec(html);
    if (!tag) return false;
    const name = tag[1];
    const parent = open[open.length - 1] ?? '';
    if (inMath > 0) {
      if (!kMathMl.has(name)) return false;
    } else if (name === 'math') {
      inMath++;
    } else {
      if (!kHtml.has(name)) return false;
      if (parent === 'p' && kClosesParagraph.has(name)) return false;
      if (name === 'a' && open.includes('a')) return false;
      const parts = kTableParts.get(parent);
      if (parts && !parts.includes(name)) return false;
      const place = kPlace.get(name);
      if (place && !place.includes(parent)) return false;
    }
    if (!attributesKept(name, tag[2], kept)) return false;
    if (!kVoid.has(name) || inMath > 0) open.push(name);
    at = kOpen.lastIndex;
  }
  return open.length === 0;
}
