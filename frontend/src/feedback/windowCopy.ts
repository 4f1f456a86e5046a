// The copy of the window a capture draws (html-to-image draws a copy of the page, not the page): which
// elements go into it, and the style each one takes.
//
// Which elements: a copy keeps no scroll positions, so a scrolled list (the chat's messages) would show
// its top. The children of an element that clips its content and are out of its sight are left out (a
// long conversation is thousands of elements, and copying them would keep the user waiting for seconds),
// and while the copy is made the ones in sight of a scrolled element read as moved to where the window
// shows them.
//
// Which style: html-to-image gives each copied element the whole computed style, some 430 properties
// set one by one, and the SVG it draws then carries kilobytes of style per element that the image's
// own style engine parses again. Most of those properties only repeat what the copy gets anyway from
// the browser's own style sheet (which applies to the copy too) or from its copied parent. So each
// element's style is handed over as one declaration list that leaves out a property where the copy
// computes the same value without it: one the page's style rules never set, or one whose value is both
// the parent's and what a bare element of its kind has.
import { addFontUse, type FontUse } from './copyFonts';

const kXhtml = 'http://www.w3.org/1999/xhtml';

export interface CopyPlan {
  // Left out of the copy, with everything in them.
  hidden: Set<Element>;
  // The elements that go into the copy with a style of their own, each after its parent.
  shown: Element[];
  // How far an element in sight of a scrolled parent is moved (a `translate` value).
  shifts: Map<Element, string>;
}

const px = (v: string) => parseFloat(v) || 0;

// The children of an element in the copy; html-to-image copies an SVG element whole, with the styles
// of its parts left as they are.
function copiedChildren(el: Element): Element[] {
  if (el.localName === 'svg') return [];
  return Array.from((el.shadowRoot ?? el).children);
}

const kClipping = /^(hidden|clip|scroll|auto)$/;

// Whether an element hides what lies outside its box: it is scrolled, or its content overflows a box
// that does not let it show.
function clips(el: Element): boolean {
  if (el.scrollTop !== 0 || el.scrollLeft !== 0) return true;
  if (el.scrollHeight <= el.clientHeight && el.scrollWidth <= el.clientWidth) return false;
  const { overflowX, overflowY } = getComputedStyle(el);
  return kClipping.test(overflowX) || kClipping.test(overflowY);
}

// The children of a clipping element that are in sight; the rest go into `plan.hidden`. A child placed
// on its own (absolute or fixed) may be drawn outside the box of the element and is kept.
function inSight(el: Element, children: Element[], plan: CopyPlan): Element[] {
  const box = el.getBoundingClientRect();
  const shown: Element[] = [];
  for (const child of children) {
    const r = child.getBoundingClientRect();
    const outside = r.bottom < box.top || r.top > box.bottom || r.right < box.left || r.left > box.right;
    if (outside && !/^(absolute|fixed)$/.test(getComputedStyle(child).position)) plan.hidden.add(child);
    else shown.push(child);
  }
  if (shown.length === 0 || (el.scrollTop === 0 && el.scrollLeft === 0)) return shown;
  // In the copy the first child in sight starts the content; in the window it stands where it is.
  const style = getComputedStyle(el);
  const first = shown[0];
  const top = box.top + px(style.borderTopWidth) + px(style.paddingTop) + px(getComputedStyle(first).marginTop);
  const dy = first.getBoundingClientRect().top - top;
  for (const child of shown) plan.shifts.set(child, `${-el.scrollLeft}px ${dy}px`);
  return shown;
}

export function copyPlan(root: Element): CopyPlan {
  const plan: CopyPlan = { hidden: new Set(), shown: [], shifts: new Map() };
  const visit = (el: Element) => {
    plan.shown.push(el);
    let children = copiedChildren(el);
    if (children.length > 0 && clips(el)) children = inSight(el, children, plan);
    for (const child of children) visit(child);
  };
  visit(root);
  return plan;
}

// Properties that draw nothing in a still picture (and an animation copied along would start again in
// the copy, from its first frame).
const kNotDrawn = /^(animation|transition|cursor$|pointer-events$|touch-action$|(-webkit-)?user-select$|will-change$|-webkit-user-drag$)/;

// Properties read even where no style rule sets them: the sizes and places the window's layout resolved
// (the copy lacks the elements left out and must not come to other ones), and the fonts, for the faces
// the copy carries.
const kRead = [
  'display', 'position', 'box-sizing', 'width', 'height', 'min-width', 'min-height', 'max-width', 'max-height',
  'margin-top', 'margin-right', 'margin-bottom', 'margin-left', 'padding-top', 'padding-right', 'padding-bottom',
  'padding-left', 'top', 'right', 'bottom', 'left', 'font-size', 'line-height', 'font-family', 'font-style',
];

// Properties only SVG elements draw. An HTML element's value reaches its SVG pictures only through
// inheritance, and each picture's root carries its own value, so these are read for SVG elements alone.
const kSvgOnly = /^(fill|fill-opacity|fill-rule|stroke|stroke-[a-z]+|marker-(start|mid|end)|stop-(color|opacity)|flood-(color|opacity)|lighting-color|clip-rule|color-interpolation(-filters)?|shape-rendering|text-anchor|dominant-baseline|alignment-baseline|baseline-shift|vector-effect|cx|cy|r|rx|ry|x|y|d)$/;
const kSvg = 'http://www.w3.org/2000/svg';

// Properties that draw nothing while another one has a value: a border's colour without its line.
const kUnusedWhile: [RegExp, (name: string) => string, RegExp][] = [
  [/^border-(top|right|bottom|left)-color$/, (n) => n.replace('color', 'style'), /^(none|hidden)$/],
  [/^outline-(color|offset)$/, () => 'outline-style', /^none$/],
  [/^column-rule-color$/, () => 'column-rule-style', /^(none|hidden)$/],
  [/^text-decoration-(color|style|thickness)$/, () => 'text-decoration-line', /^none$/],
];

// The properties read from the window, gathered again when the page's style sheets change.
export interface Names {
  list: string[];
  index: Map<string, number>;
  // For each property, the one whose value can make it draw nothing, and those values.
  unusedWhile: ([number, RegExp] | null)[];
  // The indexes of the properties an HTML element reads.
  html: number[];
  version: number;
}

let names: { sheets: CSSStyleSheet[]; counts: number[]; names: Names } | null = null;

function pageSheets(): CSSStyleSheet[] {
  return [...Array.from(document.styleSheets), ...(document.adoptedStyleSheets ?? [])];
}

function ruleCount(sheet: CSSStyleSheet): number {
  try {
    return sheet.cssRules.length;
  } catch {
    return -1;
  }
}

// Adds the properties `rules` set to `into`; false when some of them (an imported sheet from elsewhere)
// can't be read.
function gather(rules: CSSRuleList, into: Set<string>): boolean {
  for (const rule of Array.from(rules)) {
    const style = (rule as CSSStyleRule).style as CSSStyleDeclaration | undefined;
    if (style) for (let i = 0; i < style.length; i++) into.add(style[i]);
    let inner: CSSRuleList | undefined;
    try {
      inner = (rule as CSSGroupingRule).cssRules ?? (rule as CSSImportRule).styleSheet?.cssRules;
    } catch {
      return false;
    }
    if (inner && !gather(inner, into)) return false;
  }
  return true;
}

// The properties worth reading from the window: those some style rule sets (every computed one when a
// sheet can't be read) and the ones always read.
export function styleNames(): Names {
  const sheets = pageSheets();
  const counts = sheets.map(ruleCount);
  const last = names;
  if (last && last.sheets.length === sheets.length && sheets.every((s, i) => s === last.sheets[i] && counts[i] === last.counts[i]))
    return last.names;
  const computed = Array.from(getComputedStyle(document.documentElement));
  const known = new Set(computed);
  let used = new Set<string>(kRead);
  if (counts.includes(-1) || !sheets.every((sheet) => gather(sheet.cssRules, used))) used = new Set(computed);
  const list = [...used].filter((n) => known.has(n) && !kNotDrawn.test(n));
  const index = new Map(list.map((n, i) => [n, i]));
  const unusedWhile = list.map((n): [number, RegExp] | null => {
    for (const [name, controller, values] of kUnusedWhile) {
      const at = name.test(n) ? index.get(controller(n)) : undefined;
      if (at !== undefined) return [at, values];
    }
    return null;
  });
  const html = list.flatMap((n, i) => (kSvgOnly.test(n) ? [] : [i]));
  const result: Names = { list, index, unusedWhile, html, version: (last?.names.version ?? 0) + 1 };
  names = { sheets, counts, names: result };
  return result;
}

const kindOf = (el: Element) => {
  const type = el.localName === 'input' || el.localName === 'button' ? ` ${el.getAttribute('type') ?? ''}` : '';
  return `${el.namespaceURI ?? kXhtml} ${el.localName}${type}`;
};

// What bare elements compute, in a shadow tree the page's style rules don't reach, under a parent with
// every inherited property at its initial value: the browser's own style sheet for each kind of
// element, and whether a kind takes a value from its parent (an inherited property the browser's sheet
// leaves alone for it).
class Bare {
  private root: ShadowRoot | null = null;
  private values = new Map<string, { version: number; values: string[] }>();
  private takes = new Map<string, boolean>();

  // The values of `names.list` for a bare element of `el`'s kind.
  of(el: Element, names: Names): string[] {
    const kind = kindOf(el);
    const known = this.values.get(kind);
    if (known?.version === names.version) return known.values;
    const bare = this.make(el);
    const style = getComputedStyle(bare);
    const values = names.list.map((n) => style.getPropertyValue(n));
    bare.remove();
    this.values.set(kind, { version: names.version, values });
    return values;
  }

  // Whether an element of `el`'s kind, under a parent whose `name` is `value`, has that value too.
  takesFromParent(el: Element, name: string, value: string): boolean {
    const key = `${kindOf(el)}\n${name}\n${value}`;
    let takes = this.takes.get(key);
    if (takes === undefined) {
      const parent = document.createElement('div');
      parent.style.setProperty(name, value);
      this.shadow().appendChild(parent);
      const child = this.make(el, parent);
      takes = getComputedStyle(child).getPropertyValue(name) === value;
      parent.remove();
      this.takes.set(key, takes);
    }
    return takes;
  }

  private make(el: Element, parent: Node = this.shadow()): Element {
    const bare = document.createElementNS(el.namespaceURI ?? kXhtml, el.localName);
    const type = el.localName === 'input' || el.localName === 'button' ? el.getAttribute('type') : null;
    if (type !== null) bare.setAttribute('type', type);
    parent.appendChild(bare);
    return bare;
  }

  private shadow(): ShadowRoot {
    if (this.root?.host.isConnected) return this.root;
    const host = document.createElement('velmoran-bare-styles');
    host.setAttribute('style', 'all: initial; display: none');
    document.documentElement.appendChild(host);
    this.root = host.attachShadow({ mode: 'open' });
    return this.root;
  }
}

const bare = new Bare();

const kWithText = /^(input|textarea|select|option|button|li)$/;

// Whether an element may draw text in its own font: text of its own, a control's value or a list
// marker, content of its own when it has no child elements, or a pseudo element's. An element whose text
// is all in its children (a formula's wrapper, in a font its parts don't use) needs no face of its own.
function drawsText(el: Element): boolean {
  if (kWithText.test(el.localName)) return true;
  let children = false;
  for (const node of Array.from(el.childNodes)) {
    if (node.nodeType === Node.TEXT_NODE && node.nodeValue?.trim()) return true;
    if (node.nodeType === Node.ELEMENT_NODE) children = true;
  }
  if (!children) return true;
  const content = (pseudo: string) => getComputedStyle(el, pseudo).getPropertyValue('content');
  return ![content('::before'), content('::after')].every((c) => c === '' || c === 'none' || c === 'normal');
}

export interface CopyStyles {
  // Each shown element's declaration list.
  texts: Map<Element, string>;
  fonts: FontUse;
}

// Each shown element's declaration list for the copy, with its shift when it has one, and the fonts
// they use. A property is left out where the copy comes to the same value without it: it draws nothing
// as the element is, or its value is the parent's and the element takes it from there or has it bare.
// The plan's first element takes every property read, since its copy's parent is not its own.
export function copyStyles(plan: CopyPlan): CopyStyles {
  const names = styleNames();
  const { list, index, unusedWhile, html } = names;
  const family = index.get('font-family')!;
  const fontStyle = index.get('font-style')!;
  const values = new Map<Element, string[]>();
  const texts = new Map<Element, string>();
  const fonts: FontUse = new Map();
  for (const el of plan.shown) {
    const style = getComputedStyle(el);
    let own: string[];
    if (el.namespaceURI === kSvg) own = list.map((n) => style.getPropertyValue(n));
    else {
      own = new Array<string>(list.length).fill('');
      for (const i of html) own[i] = style.getPropertyValue(list[i]);
    }
    values.set(el, own);
    if (drawsText(el)) addFontUse(fonts, own[family], own[fontStyle]);
    const parent = el.parentElement ?? (el.parentNode instanceof ShadowRoot ? el.parentNode.host : null);
    const theirs = parent ? values.get(parent) : undefined;
    const base = theirs ? bare.of(el, names) : null;
    const parts: string[] = [];
    for (let i = 0; i < list.length; i++) {
      const v = own[i];
      if (v === '') continue;
      if (theirs && base) {
        const unused = unusedWhile[i];
        if (unused && unused[1].test(own[unused[0]])) continue;
        if (v === theirs[i] && (v === base[i] || bare.takesFromParent(el, list[i], v))) continue;
      }
      parts.push(`${list[i]}: ${v};`);
    }
    // What the element's own style attribute sets goes along even when no style rule names it: the
    // copy's style replaces that attribute.
    const inline = (el as HTMLElement).style as CSSStyleDeclaration | undefined;
    if (inline) {
      for (let i = 0; i < inline.length; i++) {
        const n = inline[i];
        if (!index.has(n) && !n.startsWith('--')) parts.push(`${n}: ${style.getPropertyValue(n)};`);
      }
    }
    const shift = plan.shifts.get(el);
    if (shift) parts.push(`translate: ${shift};`);
    texts.set(el, parts.join(' '));
  }
  return { texts, fonts };
}

// Reads ahead what `copyStyles` takes from outside the page's elements (the style rules' properties and
// the bare elements' styles); answers the fonts the plan's elements use.
export function prepareStyles(plan: CopyPlan): FontUse {
  const names = styleNames();
  const fonts: FontUse = new Map();
  for (const el of plan.shown) {
    bare.of(el, names);
    const style = getComputedStyle(el);
    if (drawsText(el)) addFontUse(fonts, style.getPropertyValue('font-family'), style.getPropertyValue('font-style'));
  }
  return fonts;
}

// Runs `work` (html-to-image's copy) with each planned element's computed style reading as its
// declaration list: html-to-image takes a computed style's `cssText` whole when it has one.
export async function withCopyStyles<T>(texts: Map<Element, string>, work: () => Promise<T>): Promise<T> {
  const real = window.getComputedStyle;
  window.getComputedStyle = function (el: Element, pseudo?: string | null) {
    const style = real.call(window, el, pseudo);
    const text = pseudo ? undefined : texts.get(el);
    if (text === undefined) return style;
    return new Proxy(style, {
      get(target, key) {
        if (key === 'cssText') return text;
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
