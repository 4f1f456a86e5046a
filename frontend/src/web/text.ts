// A fetched HTML page as plain text. The page is parsed by DOMParser into a document of its own, which
// runs none of its scripts and loads nothing; its text is read by walking that document, never by
// putting the page into the app's own.
//
// The function uses nothing outside itself, so the same text can be run in another page as it is (the
// fetch benchmark runs it in a bare page).
export function htmlText(html: string, base: string): string {
  const doc = new DOMParser().parseFromString(html, 'text/html');
  const dropped = new Set(['SCRIPT', 'STYLE', 'NOSCRIPT', 'TEMPLATE', 'IFRAME', 'OBJECT', 'EMBED', 'SVG', 'CANVAS', 'HEAD', 'META', 'LINK', 'SELECT', 'BUTTON']);
  const blocks = new Set([
    'ADDRESS', 'ARTICLE', 'ASIDE', 'BLOCKQUOTE', 'BODY', 'DD', 'DETAILS', 'DIV', 'DL', 'DT', 'FIELDSET', 'FIGCAPTION', 'FIGURE', 'FOOTER', 'FORM',
    'H1', 'H2', 'H3', 'H4', 'H5', 'H6', 'HEADER', 'HR', 'LI', 'MAIN', 'NAV', 'OL', 'P', 'PRE', 'SECTION', 'SUMMARY', 'TABLE', 'TR', 'UL', 'CAPTION',
  ]);
  const cells = new Set(['TD', 'TH']);
  const out: string[] = [];
  // The line being built; lines are joined once the walk is done.
  let line = '';
  const endLine = () => {
    const t = line.replace(/\s+/g, ' ').trim();
    if (t !== '') out.push(t);
    line = '';
  };
  const hidden = (el: Element) => {
    if (el.hasAttribute('hidden') || el.getAttribute('aria-hidden') === 'true') return true;
    if (el.tagName === 'INPUT' && (el.getAttribute('type') ?? '').toLowerCase() === 'hidden') return true;
    const style = (el.getAttribute('style') ?? '').toLowerCase().replace(/\s+/g, '');
    return style.includes('display:none') || style.includes('visibility:hidden');
  };
  const absolute = (href: string) => {
    try {
      const u = new URL(href, base);
      return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
    } catch {
      return null;
    }
  };
  const walk = (node: Node) => {
    for (let child = node.firstChild; child; child = child.nextSibling) {
      if (child.nodeType === 3) {
        line += child.nodeValue ?? '';
        continue;
      }
      if (child.nodeType !== 1) continue;
      const el = child as Element;
      const tag = el.tagName.toUpperCase();
      if (dropped.has(tag) || hidden(el)) continue;
      if (tag === 'BR') {
        endLine();
        continue;
      }
      if (tag === 'IMG') {
        const alt = (el.getAttribute('alt') ?? '').trim();
        if (alt) line += ` ${alt} `;
        continue;
      }
      if (tag === 'A') {
        const before = line.length;
        walk(el);
        const text = line.slice(before).replace(/\s+/g, ' ').trim();
        const href = absolute(el.getAttribute('href') ?? '');
        if (href && text && text !== href) line = `${line.slice(0, before)} ${text} (${href}) `;
        continue;
      }
      const block = blocks.has(tag);
      if (block) endLine();
      walk(el);
      if (cells.has(tag)) line += ' | ';
      if (block) endLine();
    }
  };
  if (doc.body) walk(doc.body);
  endLine();
  const title = (doc.title ?? '').replace(/\s+/g, ' ').trim();
  if (title && out[0] !== title) out.unshift(title);
  return out.map((l) => l.replace(/(?:\s*\|)+$/, '')).join('\n');
}
