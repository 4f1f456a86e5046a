// @vitest-environment happy-dom
// Answers as HTML: formulas outside code only, prices left alone, no raw HTML, pictures only from data
// addresses, highlighted code with Copy, diagrams only once their fence is closed, labels kept.
import katex from 'katex';
import { describe, expect, it, vi } from 'vitest';
import { splitBlocks, splitGrown, type Blocks } from '../../src/chat/render/blocks';
import { renderMarkdown } from '../../src/chat/render/markdown';
import { cleanDiagram } from '../../src/chat/render/sanitize';

function dom(html: string): HTMLElement {
  const div = document.createElement('div');
  div.innerHTML = html;
  return div;
}

describe('formulas', () => {
  const cases: { name: string; source: string; formulas: number; text?: string }[] = [
    { name: 'prices stay text', source: 'It costs $5 or $10 a month.', formulas: 0, text: 'It costs $5 or $10 a month.' },
    { name: 'a price range after a formula', source: '$x$ costs $3', formulas: 1 },
    { name: 'dollar inline', source: 'So $a^2+b^2=c^2$ holds.', formulas: 1 },
    { name: 'paren inline', source: 'So \\(a+b\\) holds.', formulas: 1 },
    { name: 'bracket block', source: '\\[\n\\int_0^1 x\\,dx\n\\]', formulas: 1 },
    { name: 'dollar block on one line', source: '$$E=mc^2$$', formulas: 1 },
    { name: 'dollar block over lines', source: '$$\n\\sum_i i\n$$', formulas: 1 },
    { name: 'not inside inline code', source: 'Use `$x$` in shell.', formulas: 0, text: 'Use $x$ in shell.' },
    { name: 'not inside a fence', source: '```sh\necho $HOME $PATH\n```', formulas: 0 },
    { name: 'an escaped dollar', source: 'A \\$5 note and $y$', formulas: 1 },
    { name: 'a blank after the opener', source: 'a $ b$ c', formulas: 0, text: 'a $ b$ c' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const root = dom(renderMarkdown(c.source));
      expect(root.querySelectorAll('.katex').length).toBe(c.formulas);
      if (c.text !== undefined) expect(root.textContent?.trim()).toBe(c.text);
    });
  }
});

describe('formula output', () => {
  it('is MathML whose TeX source stays an annotation, not text beside the formula', () => {
    const root = dom(renderMarkdown('Area $\\pi r^2$ and\n\n$$\n\\frac{1}{2}\n$$'));
    const maths = Array.from(root.querySelectorAll('.katex math'));
    expect(maths.map((m) => m.getAttribute('display'))).toEqual([null, 'block']);
    expect(maths.map((m) => m.querySelector('semantics > annotation')?.textContent?.trim())).toEqual(['\\pi r^2', '\\frac{1}{2}']);
    const shown = maths.map((m) => Array.from(m.querySelector('semantics')?.children ?? []).filter((c) => c.localName !== 'annotation').map((c) => c.textContent).join(''));
    expect(shown).toEqual(['πr2', '12']);
  });

  it('typesets each formula once, however many blocks and renders show it', () => {
    const spy = vi.spyOn(katex, 'renderToString');
    try {
      renderMarkdown('First $q_{once}$ here.');
      renderMarkdown('First $q_{once}$ here, then more.');
      renderMarkdown('Again $q_{once}$ and $$q_{once}$$');
      expect(spy.mock.calls.map((c) => [c[0], c[1]?.displayMode])).toEqual([
        ['q_{once}', false],
        ['q_{once}', true],
      ]);
    } finally {
      spy.mockRestore();
    }
  });
});

describe('markdown', () => {
  it('shows raw HTML as text', () => {
    const root = dom(renderMarkdown('<script>alert(1)</script> <b>bold</b>'));
    expect(root.querySelector('script, b')).toBeNull();
    expect(root.textContent).toContain('<script>alert(1)</script>');
  });

  it('keeps links as plain anchors and drops unsafe ones', () => {
    const root = dom(renderMarkdown('[site](https://example.org/a) [bad](javascript:alert(1))'));
    const links = Array.from(root.querySelectorAll('a'));
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.org/a']);
    expect(links[0].getAttribute('onclick')).toBeNull();
  });

  it('shows pictures only from data addresses, else their alt text and address', () => {
    const root = dom(renderMarkdown('![dot](data:image/png;base64,iVBORw0KGgo=) ![far](https://example.org/x.png)'));
    expect(Array.from(root.querySelectorAll('img')).map((i) => i.getAttribute('src'))).toEqual(['data:image/png;base64,iVBORw0KGgo=']);
    expect(root.querySelector('.image-refused')?.textContent).toBe('far (https://example.org/x.png)');
  });

  it('highlights code by language and gives it a Copy button', () => {
    const root = dom(renderMarkdown('```js\nconst a = 1;\n```\n\n```\nplain <b>\n```'));
    const blocks = root.querySelectorAll('.code');
    expect(blocks.length).toBe(2);
    expect(blocks[0].querySelector('.hljs-keyword')?.textContent).toBe('const');
    expect(blocks[0].querySelector('button')?.getAttribute('aria-label')).toBe('Copy code');
    expect(blocks[1].querySelector('code')?.textContent).toBe('plain <b>\n');
    expect(blocks[1].querySelector('.code-lang')?.textContent).toBe('text');
  });

  it('turns a diagram into a placeholder only once its fence is closed', () => {
    const open = dom(renderMarkdown('```mermaid\ngraph TD\nA-->B'));
    expect(open.querySelector('.diagram')).toBeNull();
    expect(open.querySelector('code')?.textContent).toBe('graph TD\nA-->B');
    const closed = dom(renderMarkdown('```mermaid\ngraph TD\nA-->B\n```'));
    expect(closed.querySelector('.diagram .diagram-source')?.textContent).toBe('graph TD\nA-->B\n');
  });

  it('keeps the HTML labels of a diagram and drops its scripts', () => {
    const svg =
      '<svg xmlns="http://www.w3.org/2000/svg"><g class="node"><foreignObject width="80" height="20">' +
      '<div xmlns="http://www.w3.org/1999/xhtml"><span class="nodeLabel">Start here</span></div>' +
      '</foreignObject></g><script>alert(1)</script></svg>';
    const root = dom(cleanDiagram(svg));
    expect(root.querySelector('foreignObject span.nodeLabel')?.textContent).toBe('Start here');
    expect(root.querySelector('script')).toBeNull();
  });
});

describe('streamed blocks', () => {
  const cases: { name: string; text: string; finished: string[]; tail: string }[] = [
    { name: 'one open paragraph', text: 'Hello wor', finished: [], tail: 'Hello wor' },
    { name: 'a paragraph ends at a blank line', text: 'One.\n\nTwo', finished: [], tail: 'One.\n\nTwo' },
    { name: 'once the next block is clear', text: 'One.\n\nTwo and', finished: ['One.\n'], tail: 'Two and' },
    { name: 'no split inside a fence', text: '```\na\n\nb\n```\n\nAfter it', finished: ['```\na\n\nb\n```\n'], tail: 'After it' },
    { name: 'an open fence stays in the tail', text: 'Intro text\n\n```py\nx = 1\n\ny', finished: ['Intro text\n'], tail: '```py\nx = 1\n\ny' },
    { name: 'a list goes on across blank lines', text: '- a\n\n- b\n\nDone now', finished: ['- a\n\n- b\n'], tail: 'Done now' },
    { name: 'no split inside a formula', text: '$$\na\n\nb\n$$\n\nThen more', finished: ['$$\na\n\nb\n$$\n'], tail: 'Then more' },
  ];
  it('splits a growing text as it splits the whole, piece by piece', () => {
    const text = cases.map((c) => c.text).join('\n\n') + '\n\n- last\n\n$$\nx\n$$\n\nend\n';
    for (const size of [1, 3, 7, 40]) {
      let before: { text: string; blocks: Blocks } | null = null;
      for (let n = 0; n <= text.length; n += size) {
        const prefix = text.slice(0, n);
        const blocks = splitGrown(prefix, before);
        expect(blocks, `${size} at ${n}`).toEqual(splitBlocks(prefix));
        before = { text: prefix, blocks };
      }
    }
    // A text that is not the one before grown is split afresh.
    const one = splitBlocks('One.\n\nTwo and');
    expect(splitGrown('Other.\n\nThree', { text: 'One.\n\nTwo and', blocks: one })).toEqual(splitBlocks('Other.\n\nThree'));
  });

  for (const c of cases) {
    it(c.name, () => {
      const b = splitBlocks(c.text);
      expect(b).toEqual({ finished: c.finished, tail: c.tail });
      expect([...b.finished, b.tail].join('\n')).toBe(c.text);
    });
  }
});

describe('task lists', () => {
  const cases: { name: string; source: string; boxes: string[]; text: string[]; bullets: boolean }[] = [
    { name: 'open and done items', source: '- [ ] write\n- [x] test\n- [X] ship', boxes: ['false', 'true', 'true'], text: ['write', 'test', 'ship'], bullets: false },
    { name: 'a list mixed with a plain item', source: '- [ ] write\n- plain', boxes: ['false'], text: ['write', 'plain'], bullets: false },
    { name: 'not without the space after the brackets', source: '- [x]done\n- [ ]', boxes: [], text: ['[x]done', '[ ]'], bullets: true },
    { name: 'not inside code', source: '- `[ ] not a box`', boxes: [], text: ['[ ] not a box'], bullets: true },
    { name: 'not in a paragraph', source: '[ ] not a box', boxes: [], text: [], bullets: true },
    { name: 'nested under a plain item', source: '- plan\n  - [x] step', boxes: ['true'], text: ['plan step', 'step'], bullets: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const root = dom(renderMarkdown(c.source));
      const boxes = Array.from(root.querySelectorAll('.task-box'));
      expect(boxes.map((b) => b.getAttribute('aria-checked'))).toEqual(c.boxes);
      for (const b of boxes) {
        expect(b.getAttribute('role')).toBe('checkbox');
        expect(b.getAttribute('aria-readonly')).toBe('true');
      }
      // Read-only: no form control reaches the page.
      expect(root.querySelector('input')).toBeNull();
      expect(Array.from(root.querySelectorAll('li')).map((li) => li.textContent?.trim().replace(/\s+/g, ' '))).toEqual(c.text);
      // The outermost list keeps its bullets unless its own items are tasks.
      const outer = root.querySelector('ul');
      if (outer) expect(outer.classList.contains('task-list')).toBe(!c.bullets);
    });
  }
});

describe('tables and quotes', () => {
  it('keeps a table head apart from its body, and a quote as a quote', () => {
    const root = dom(renderMarkdown('| a | b |\n|---|:-:|\n| 1 | 2 |\n\n> quoted **words**'));
    expect(Array.from(root.querySelectorAll('thead th')).map((t) => t.textContent)).toEqual(['a', 'b']);
    expect(Array.from(root.querySelectorAll('tbody td')).map((t) => t.textContent)).toEqual(['1', '2']);
    expect(root.querySelector('blockquote strong')?.textContent).toBe('words');
  });
});
