// Answers as HTML: markdown-it without raw HTML, highlighted code with a Copy button, formulas, diagrams
// as placeholders that the view fills in once their block is closed, and pictures only from data
// addresses. Links stay plain anchors: the window's link script opens them in the system's browser.
import hljs from 'highlight.js/lib/common';
import MarkdownIt from 'markdown-it';
import { mathPlugin } from './math';
import { memoText } from './memo';
import { clean } from './sanitize';
import { taskListPlugin } from './tasks';

const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
md.use(mathPlugin);
md.use(taskListPlugin);

const escape = md.utils.escapeHtml;

interface RenderEnv {
  lines?: string[];
}

// A fence is closed when the last line it spans is its closing marker.
function fenceClosed(env: RenderEnv | undefined, map: [number, number] | null, markup: string): boolean {
  if (!map) return true;
  const last = map[1] - 1;
  if (last <= map[0]) return false;
  const line = (env?.lines?.[last] ?? '').trim();
  return line.startsWith(markup[0].repeat(markup.length)) && line.replace(new RegExp(`\\${markup[0]}`, 'g'), '') === '';
}

md.renderer.rules.fence = (tokens, i, _options, env) => {
  const token = tokens[i];
  const lang = token.info.trim().split(/\s+/)[0] ?? '';
  const code = token.content;
  if (lang === 'mermaid' && fenceClosed(env as RenderEnv | undefined, token.map, token.markup)) {
    // The source travels as the text of its block: the sanitizer drops attribute values that hold "-->".
    return `<div class="diagram"><pre class="diagram-source">${escape(code)}</pre></div>\n`;
  }
  const known = lang !== '' && hljs.getLanguage(lang) !== undefined;
  const body = known ? hljs.highlight(code, { language: lang, ignoreIllegals: true }).value : escape(code);
  const label = escape(lang || 'text');
  return (
    `<div class="code"><div class="code-head"><span class="code-lang">${label}</span>` +
    `<button type="button" class="code-copy" data-copy="code" aria-label="Copy code">Copy</button></div>` +
    `<pre><code class="hljs${known ? ` language-${label}` : ''}">${body}</code></pre></div>\n`
  );
};

md.renderer.rules.image = (tokens, i) => {
  const token = tokens[i];
  const src = String(token.attrGet('src') ?? '');
  const alt = token.children ? token.children.map((c) => c.content).join('') : token.content;
  if (/^data:image\//i.test(src)) return `<img src="${escape(src)}" alt="${escape(alt)}">`;
  return `<span class="image-refused">${escape(alt || 'picture')} (${escape(src)})</span>`;
};

// The renderer's HTML before it is sanitized.
export const unsanitized = (source: string) => md.render(source, { lines: source.split('\n') });

const render = (source: string) => clean(unsanitized(source));

// A streamed answer asks for each finished block once and the stored answer for the same blocks again;
// both get the HTML worked out the first time.
const kRenderedBlocks = 4000;

export const renderMarkdown = memoText(kRenderedBlocks, render);

// The open tail of a streamed answer is a new text every frame and never asked for again, so it is not
// kept: kept, every frame's tail would fill the memo and push the finished blocks out of it.
export const renderOpenBlock = render;
