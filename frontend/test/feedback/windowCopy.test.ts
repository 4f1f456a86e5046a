// @vitest-environment happy-dom
// The copy a capture draws: which elements are left out of sight, and which properties each copied
// element must carry for the copy to compute what the window shows. The page has no layout or real
// style engine here, so each case gives its boxes and a small style engine: inherited properties, what
// the browser's own sheet sets for a kind of element, and the values the page's rules give.
import { afterEach, describe, expect, it } from 'vitest';
import { copyPlan, copyStyles, withCopyStyles } from '../../src/feedback/windowCopy';

interface Box {
  top: number;
  bottom: number;
  left?: number;
  right?: number;
}

function place(el: Element, box: Box, scroll: { top?: number; height?: number; clientHeight?: number } = {}) {
  const r = { left: 0, right: 100, ...box };
  el.getBoundingClientRect = () => ({ ...r, x: r.left, y: r.top, width: r.right - r.left, height: r.bottom - r.top, toJSON: () => r }) as DOMRect;
  Object.defineProperty(el, 'scrollTop', { value: scroll.top ?? 0, configurable: true });
  Object.defineProperty(el, 'scrollHeight', { value: scroll.height ?? 0, configurable: true });
  Object.defineProperty(el, 'clientHeight', { value: scroll.clientHeight ?? 0, configurable: true });
}

function tree(html: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = html;
  document.body.appendChild(root);
  return root;
}

afterEach(() => {
  document.body.innerHTML = '';
  document.head.innerHTML = '';
});

describe('the elements of the copy', () => {
  // A list of five rows 100 px high in a box from 0 to 200, scrolled by `scrolled`.
  function list(scrolled: number, overflow: string, extra = '') {
    const root = tree(`<ol style="overflow-y: ${overflow}">${[0, 1, 2, 3, 4].map((i) => `<li id="r${i}"><b>row ${i}</b></li>`).join('')}${extra}</ol>`);
    const ol = root.querySelector('ol')!;
    place(root, { top: 0, bottom: 200 });
    place(ol, { top: 0, bottom: 200 }, { top: scrolled, height: 500, clientHeight: 200 });
    ol.querySelectorAll('li').forEach((li, i) => place(li, { top: i * 100 - scrolled, bottom: (i + 1) * 100 - scrolled }));
    return { root, ol, row: (i: number) => root.querySelector(`#r${i}`)! };
  }

  it.each([
    ['scrolled to its middle', 150, 'auto', [0, 4], [1, 2, 3]],
    ['at its top, its content overflowing a box that scrolls', 0, 'auto', [3, 4], [0, 1, 2]],
    ['at its top, its content let out of its box', 0, 'visible', [], [0, 1, 2, 3, 4]],
  ])('a list %s leaves out the rows out of its sight', (_, scrolled, overflow, hidden, shown) => {
    const { root, row } = list(scrolled as number, overflow as string);
    const plan = copyPlan(root);
    for (const i of hidden as number[]) expect(plan.hidden.has(row(i)), `row ${i}`).toBe(true);
    for (const i of shown as number[]) {
      expect(plan.hidden.has(row(i)), `row ${i}`).toBe(false);
      expect(plan.shown).toContain(row(i));
    }
    // Nothing inside a row left out is looked at.
    for (const i of hidden as number[]) expect(plan.shown).not.toContain(row(i).firstElementChild);
  });

  it('moves the rows in sight of a scrolled list to where the window shows them', () => {
    const { root, row } = list(150, 'auto');
    const plan = copyPlan(root);
    // Row 1 starts the copy's content at 0; in the window it stands at -50.
    expect(plan.shifts.get(row(1))).toBe('0px -50px');
    expect(plan.shifts.get(row(3))).toBe('0px -50px');
    expect(plan.shifts.has(row(0))).toBe(false);
    expect(copyPlan(list(0, 'auto').root).shifts.size).toBe(0);
  });

  it('keeps a child placed on its own outside the box, which the box does not clip', () => {
    const { root, ol } = list(150, 'auto', '<li id="tip" style="position: absolute">tip</li>');
    const tip = root.querySelector('#tip')!;
    place(tip, { top: 900, bottom: 950 });
    const real = window.getComputedStyle;
    window.getComputedStyle = ((el: Element) => {
      const style = real.call(window, el);
      return el === tip ? ({ ...style, position: 'absolute', getPropertyValue: (n: string) => style.getPropertyValue(n) } as CSSStyleDeclaration) : style;
    }) as typeof window.getComputedStyle;
    try {
      const plan = copyPlan(root);
      expect(plan.hidden.has(tip)).toBe(false);
      expect(plan.hidden.has(ol.lastElementChild!.previousElementSibling!)).toBe(true);
    } finally {
      window.getComputedStyle = real;
    }
  });

  it('copies an SVG picture whole, without looking into it', () => {
    const root = tree('<svg><path d="M0 0"></path></svg>');
    place(root, { top: 0, bottom: 10 });
    expect(copyPlan(root).shown.map((e) => e.localName)).toEqual(['div', 'svg']);
  });
});

// A small style engine: the browser's own sheet (`ua`), inherited properties, and the page's values
// (`page`, set through a style rule so that the copy reads the property).
const kInherited = new Set(['fill', 'color', 'font-family', 'font-size', 'font-style', 'line-height']);
const kInitial: Record<string, string> = { fill: 'black', color: 'black', 'background-color': 'transparent', 'border-top-style': 'none', 'border-top-color': 'black', width: 'auto', 'font-family': 'serif', 'font-size': '16px', 'font-style': 'normal', 'line-height': 'normal', cursor: 'auto' };
const kUa: Record<string, Record<string, string>> = { button: { color: 'buttontext', 'border-top-style': 'outset' } };

function styleEngine(page: Map<Element, Record<string, string>>) {
  const real = window.getComputedStyle;
  const value = (el: Element, name: string): string => {
    const own = page.get(el)?.[name] ?? (el as HTMLElement).style?.getPropertyValue(name);
    if (own) return own;
    const ua = kUa[el.localName]?.[name];
    if (ua) return ua;
    const parent = el.parentElement ?? ((el.parentNode as ShadowRoot | null)?.host as Element | undefined);
    if (kInherited.has(name) && parent && !parent.hasAttribute('data-initial')) return value(parent, name);
    return kInitial[name] ?? '';
  };
  window.getComputedStyle = ((el: Element) => {
    const names = Object.keys(kInitial);
    return Object.assign(Object.create(null), names, { length: names.length, getPropertyValue: (n: string) => value(el, n) });
  }) as unknown as typeof window.getComputedStyle;
  // The bare elements' parent: every inherited property at its initial value.
  document.querySelector('velmoran-bare-styles')?.setAttribute('data-initial', '');
  const attach = Element.prototype.attachShadow;
  Element.prototype.attachShadow = function (init: ShadowRootInit) {
    this.setAttribute('data-initial', '');
    return attach.call(this, init);
  };
  return () => {
    window.getComputedStyle = real;
    Element.prototype.attachShadow = attach;
  };
}

describe('the style each copied element carries', () => {
  let restore = () => {};
  afterEach(() => restore());

  // The page: a root with colour and font, and `html` inside it; the rule names every property the
  // engine knows, so all are read.
  function page(html: string, values: (q: (s: string) => Element) => [Element, Record<string, string>][]) {
    const sheet = document.createElement('style');
    sheet.textContent = `.x { ${Object.keys(kInitial).map((n) => `${n}: inherit;`).join(' ')} }`;
    document.head.appendChild(sheet);
    const root = tree(html);
    const q = (s: string) => root.querySelector(s)!;
    restore = styleEngine(new Map([[root, { color: 'navy', 'font-family': 'Inter', width: '300px' }], ...values(q)]));
    for (const el of [root, ...root.querySelectorAll('*')]) place(el, { top: 0, bottom: 10 });
    const plan = copyPlan(root);
    const { texts, fonts } = copyStyles(plan);
    return { root, q, text: (el: Element) => texts.get(el) ?? '', fonts };
  }

  it.each([
    ["an inherited value the parent has is left to the parent", '<p></p>', 'p', [], [], ['color', 'font-family']],
    ["an inherited value the browser's sheet sets otherwise goes along", '<button></button>', 'button', [['button', { color: 'navy' }]], ['color: navy;'], []],
    ['a value of its own goes along', '<p></p>', 'p', [['p', { color: 'red' }]], ['color: red;'], []],
    ["a value the parent and a bare element share is left out", '<p></p>', 'p', [], [], ['background-color']],
    ["a value that is the parent's without being inherited goes along", '<p></p>', 'p', [['p', { width: '300px' }]], ['width: 300px;'], []],
    ["a border's colour goes without its line", '<p></p>', 'p', [['p', { 'border-top-color': 'red' }]], [], ['border-top-color']],
    ["a border's colour goes with its line", '<p></p>', 'p', [['p', { 'border-top-color': 'red', 'border-top-style': 'solid' }]], ['border-top-color: red;', 'border-top-style: solid;'], []],
    ['what draws nothing in a picture stays out', '<p></p>', 'p', [['p', { cursor: 'pointer' }]], [], ['cursor']],
    ['an SVG picture carries the paint its HTML parent passes down, which the parent leaves out', '<p><svg></svg></p>', 'svg', [['p', { fill: 'red' }]], ['fill: red;'], []],
    ['an HTML element carries no SVG paint', '<p></p>', 'p', [['p', { fill: 'red' }]], [], ['fill']],
  ] as [string, string, string, [string, Record<string, string>][], string[], string[]][])('%s', (_, html, target, values, present, absent) => {
    const { q, text } = page(html, (q) => values.map(([s, v]) => [q(s), v]));
    for (const d of present) expect(text(q(target))).toContain(d);
    for (const n of absent) expect(text(q(target))).not.toContain(`${n}:`);
  });

  it("gives the copy's first element every property, since its parent in the copy is not its own", () => {
    const { root, text } = page('<p></p>', () => []);
    for (const d of ['color: navy;', 'font-family: Inter;', 'background-color: transparent;', 'width: 300px;']) expect(text(root)).toContain(d);
  });

  it("carries what an element's own style attribute sets, which the copy's style replaces", () => {
    const { q, text } = page('<p style="letter-spacing: 2px"></p>', () => []);
    expect(text(q('p'))).toContain('letter-spacing:');
  });

  it('moves an element in sight of a scrolled list and names the fonts its text is drawn in, with their styles', () => {
    const sheet = document.createElement('style');
    sheet.textContent = `.x { ${Object.keys(kInitial).map((n) => `${n}: inherit;`).join(' ')} }`;
    document.head.appendChild(sheet);
    const root = tree('<ol><li>a</li><li><i>b</i><span class="formula"><math><mn>2</mn></math></span></li></ol>');
    const [a, b] = Array.from(root.querySelectorAll('li'));
    restore = styleEngine(new Map<Element, Record<string, string>>([[root, { 'font-family': '"Inter", sans-serif' }], [root.querySelector('i')!, { 'font-style': 'italic', 'font-family': 'KaTeX_Main' }], [root.querySelector('.formula')!, { 'font-family': 'KaTeX_Size1' }], [root.querySelector('math')!, { 'font-family': 'Latin Modern Math' }]]));
    place(root, { top: 0, bottom: 100 });
    place(root.firstElementChild!, { top: 0, bottom: 100 }, { top: 40, height: 200, clientHeight: 100 });
    place(a, { top: -40, bottom: 60 });
    place(b, { top: 60, bottom: 160 });
    for (const el of root.querySelectorAll('i, span, math, mn')) place(el, { top: 60, bottom: 80 });
    const { texts, fonts } = copyStyles(copyPlan(root));
    expect(texts.get(a)).toContain('translate: 0px -40px;');
    expect(Object.fromEntries([...fonts].map(([f, s]) => [f, [...s].sort()]))).toEqual({ Inter: ['normal'], 'sans-serif': ['normal'], KaTeX_Main: ['italic'], 'Latin Modern Math': ['normal'] });
  });
});

describe('the copy reading its styles', () => {
  it('answers the declaration lists while the copy is made, and the real styles after it, also when it fails', async () => {
    const el = tree('<p></p>').firstElementChild!;
    const texts = new Map([[el, 'color: red;']]);
    const seen = await withCopyStyles(texts, async () => [getComputedStyle(el).cssText, getComputedStyle(el, '::before').cssText]);
    expect(seen[0]).toBe('color: red;');
    expect(seen[1]).not.toBe('color: red;');
    await expect(withCopyStyles(texts, async () => Promise.reject(new Error('no')))).rejects.toThrow('no');
    expect(getComputedStyle(el).cssText).not.toBe('color: red;');
  });
});
