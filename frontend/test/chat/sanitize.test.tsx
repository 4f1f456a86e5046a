// @vitest-environment happy-dom
// An answer's HTML that holds only the renderer's own markup is kept as a string, without the
// sanitizer's walk over it; the page must then show exactly what the sanitizer would have left.
import DOMPurify from 'dompurify';
import { describe, expect, it } from 'vitest';
import { unsanitized } from '../../src/chat/render/markdown';
import { plainMarkup } from '../../src/chat/render/markup';
import { clean, cleanFully } from '../../src/chat/render/sanitize';

const purify = DOMPurify(window);
const kept = (tag: string, name: string, value: string) => purify.isValidAttribute(tag, name, value);

// The tree a string parses into, below the wrapper the sanitized HTML comes in (which some DOMs drop).
function tree(html: string): string {
  const div = document.createElement('div');
  div.innerHTML = html;
  return (div.querySelector(':scope > .sanitized') ?? div).innerHTML;
}

describe('answers kept without the sanitizer walking them', () => {
  const cases: { name: string; source: string; plain: boolean }[] = [
    { name: 'a heading and a paragraph', source: '## Part 1\n\nSome *words*, **bold**, ~~gone~~ and `code`.', plain: true },
    { name: 'a link with a title', source: 'See [the page](https://example.org/a?b=1&c=2 "A \\"title\\"").', plain: true },
    { name: 'a bare address made a link', source: 'Go to https://example.org/x now.', plain: true },
    { name: 'a mail link', source: 'Write to <mailto:a@example.org>.', plain: true },
    { name: 'a link of a scheme the sanitizer drops', source: '[open](foo:bar)', plain: false },
    { name: 'a link title that closes a comment', source: '[x](https://example.org "a -->b")', plain: false },
    { name: 'a link title with spaces around it', source: '[x](https://example.org " padded ")', plain: false },
    { name: 'raw HTML in the source', source: 'Hi <script>alert(1)</script> <img src=x onerror=alert(1)> <!-- c -->', plain: true },
    { name: 'a character reference in the source', source: 'Fish &amp; chips &copy; &#169; "quoted" \'single\'', plain: true },
    { name: 'a data picture', source: '![dot](data:image/png;base64,iVBORw0KGgo=)', plain: true },
    { name: 'a picture from the web, refused', source: '![cat](https://example.org/cat.png)', plain: true },
    { name: 'a table with aligned columns', source: '| a | b |\n|:--|--:|\n| 1 | 2 |', plain: true },
    { name: 'a task list', source: '- [x] done\n- [ ] to do', plain: true },
    { name: 'nested lists and a quote', source: '1. one\n   - inner\n2. two\n\n> quoted\n> > deeper', plain: true },
    { name: 'highlighted code', source: '```ts\nconst a = "<b>" && 1 < 2;\n```', plain: true },
    { name: 'code of an unknown language', source: '```nolang\n<div onclick="x">\n```', plain: true },
    { name: 'a closed diagram', source: '```mermaid\ngraph LR\n  A --> B\n```', plain: true },
    { name: 'formulas inline and as a block', source: 'So $x_1 = \\frac{a}{b}$ and\n\n$$\n\\sum_{i=1}^{n} i = \\sqrt[3]{x}\n$$', plain: true },
    { name: 'a formula KaTeX refuses', source: 'Bad $\\frac{a$ here and $\\unknowncommand{x}$.', plain: true },
    { name: 'text in a formula', source: '$\\text{if } x > 0$', plain: true },
    { name: 'a rule and a hard break', source: 'a  \nb\n\n---', plain: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const raw = unsanitized(c.source);
      expect(plainMarkup(raw, kept)).toBe(c.plain);
      expect(tree(clean(raw))).toBe(tree(cleanFully(raw)));
    });
  }
});

describe('markup the string check refuses', () => {
  const cases: { name: string; html: string }[] = [
    { name: 'a script', html: '<p>a</p><script>x()</script>' },
    { name: 'an event handler', html: '<p onclick="x()">a</p>' },
    { name: 'a script address', html: '<a href="javascript:x()">a</a>' },
    { name: 'a comment', html: '<p>a<!-- b --></p>' },
    { name: 'an unquoted attribute', html: '<a href=https://example.org>a</a>' },
    { name: 'a self-closed element', html: '<math><mspace width="1em"/></math>' },
    { name: 'HTML inside a formula', html: '<math><mi><img src="data:image/png;base64,AA=="></mi></math>' },
    { name: 'a formula inside a formula', html: '<math><math></math></math>' },
    { name: 'a foreign element', html: '<svg><style>a{}</style></svg>' },
    { name: 'a block inside a paragraph', html: '<p>a<div>b</div></p>' },
    { name: 'a link inside a link', html: '<a href="https://a.example">x<a href="https://b.example">y</a></a>' },
    { name: 'a list item outside a list', html: '<li>a</li>' },
    { name: 'text loose in a table', html: '<table>x<tbody><tr><td>1</td></tr></tbody></table>' },
    { name: 'a cell outside a row', html: '<table><tbody><td>1</td></tbody></table>' },
    { name: 'an element left open', html: '<p><strong>a</p>' },
    { name: 'a close without its open', html: 'a</p>' },
    { name: 'a reference this does not read', html: '<a href="https://example.org/&copy;">a</a>' },
    { name: 'a bare ampersand in an attribute', html: '<a href="https://example.org/?a=1&b=2">a</a>' },
    { name: 'an id that shadows the document', html: '<p id="cookie">a</p>' },
    { name: 'a form control', html: '<p><input type="checkbox"></p>' },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(plainMarkup(c.html, kept)).toBe(false);
      expect(tree(clean(c.html))).toBe(tree(cleanFully(c.html)));
    });
  }
});
