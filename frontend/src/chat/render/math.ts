// Formulas for markdown-it: $…$ and \(…\) inline, $$…$$ and \[…\] as blocks, all typeset by KaTeX. The
// rules only ever see text outside code, since code spans and fences are taken first. A dollar sign
// opens only when a non-blank follows it and closes only when a non-blank precedes it and no digit
// follows, so prices such as "$5 or $10" stay text.
import katex from 'katex';
import type { MarkdownIt, StateBlock, StateInline } from 'markdown-it';
import { memoText } from './memo';

// MathML alone: the window lays it out natively, while KaTeX's HTML form is a tree of positioned spans
// many times its size, slow to sanitize, lay out and keep.
const typesetOptions = { throwOnError: false, output: 'mathml', strict: 'ignore' } as const;

// A formula is typeset once: an answer often repeats one, and a streamed block is rendered again as it
// grows.
const kTypesetMemoSize = 2000;
const typesetInline = memoText(kTypesetMemoSize, (tex) => katex.renderToString(tex, { ...typesetOptions, displayMode: false }));
const typesetDisplay = memoText(kTypesetMemoSize, (tex) => katex.renderToString(tex, { ...typesetOptions, displayMode: true }));
const typeset = (tex: string, display: boolean) => (display ? typesetDisplay(tex) : typesetInline(tex));

const isBlank = (c: string | undefined) => c === undefined || c === ' ' || c === '\t' || c === '\n';
const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9';

function dollarInline(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const start = state.pos;
  if (src[start] !== '$') return false;
  const display = src[start + 1] === '$';
  const open = display ? 2 : 1;
  if (!display && isBlank(src[start + 1])) return false;
  let end = start + open;
  for (;;) {
    end = src.indexOf(display ? '$$' : '$', end);
    if (end < 0) return false;
    if (src[end - 1] === '\\') {
      end += 1;
      continue;
    }
    if (!display && (isBlank(src[end - 1]) || isDigit(src[end + 1]))) {
      end += 1;
      continue;
    }
    break;
  }
  const tex = src.slice(start + open, end);
  if (tex.trim() === '') return false;
  if (!silent) {
    const token = state.push(display ? 'math_block_inline' : 'math_inline', 'math', 0);
    token.content = tex;
  }
  state.pos = end + open;
  return true;
}

function parenInline(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const start = state.pos;
  if (src[start] !== '\\' || (src[start + 1] !== '(' && src[start + 1] !== '[')) return false;
  const close = src[start + 1] === '(' ? '\\)' : '\\]';
  const end = src.indexOf(close, start + 2);
  if (end < 0) return false;
  if (!silent) {
    const token = state.push(close === '\\)' ? 'math_inline' : 'math_block_inline', 'math', 0);
    token.content = src.slice(start + 2, end);
  }
  state.pos = end + 2;
  return true;
}

// A block formula starts a line with $$ or \[ and ends at the line that closes it.
function mathBlock(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  const lineText = (n: number) => state.src.slice(state.bMarks[n] + state.tShift[n], state.eMarks[n]);
  const first = lineText(startLine);
  const opener = first.startsWith('$$') ? '$$' : first.startsWith('\\[') ? '\\[' : null;
  if (!opener || state.sCount[startLine] - state.blkIndent >= 4) return false;
  const closer = opener === '$$' ? '$$' : '\\]';
  let body = first.slice(2);
  let line = startLine;
  let found = false;
  if (body.trimEnd().endsWith(closer)) {
    body = body.trimEnd().slice(0, -2);
    found = true;
  } else {
    const parts = [body];
    for (line = startLine + 1; line < endLine; line++) {
      const t = lineText(line);
      if (t.trimEnd().endsWith(closer)) {
        parts.push(t.trimEnd().slice(0, -2));
        found = true;
        break;
      }
      parts.push(t);
    }
    body = parts.join('\n');
  }
  if (!found) return false;
  if (silent) return true;
  const token = state.push('math_block', 'math', 0);
  token.block = true;
  token.content = body;
  token.map = [startLine, line + 1];
  state.line = line + 1;
  return true;
}

export function mathPlugin(md: MarkdownIt): void {
  md.inline.ruler.before('escape', 'math_paren', parenInline);
  md.inline.ruler.after('escape', 'math_dollar', dollarInline);
  md.block.ruler.before('fence', 'math_block', mathBlock, { alt: ['paragraph', 'reference', 'blockquote', 'list'] });
  md.renderer.rules.math_inline = (tokens, i) => typeset(tokens[i].content, false);
  md.renderer.rules.math_block_inline = (tokens, i) => typeset(tokens[i].content, true);
  md.renderer.rules.math_block = (tokens, i) => `<div class="math-block">${typeset(tokens[i].content, true)}</div>\n`;
}
