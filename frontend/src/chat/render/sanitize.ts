// Every piece of HTML the page shows from an answer passes through here. Diagram labels are HTML inside
// SVG foreignObject elements, which must survive.
//
// The sanitizer, handed a string, parses it into a new document of its own each time; a long
// conversation left hundreds of those documents for the collector, which does not run while the window
// sits idle. The HTML is parsed instead into one scratch element of one inert document (no scripting, no
// loading: nothing in it runs or fetches), cleaned there in place, and read back out. It is parsed as
// the inside of a div, as the page parses what it gets.
//
// Most answers hold nothing the sanitizer would take out, and walking every node of every block was
// most of what drawing a streamed answer cost. An answer's HTML made only of the markup our renderer
// writes, in the nesting it writes it, is checked as a string instead (see plainMarkup) and kept as it
// is; anything else goes through the sanitizer.
import DOMPurify, { type Config } from 'dompurify';
import { plainMarkup } from './markup';

// Some DOM implementations lose the first element of a fragment in the sanitizer's parse; one wrapper
// element takes that loss instead of the content.
const wrap = (html: string) => `<div class="sanitized">${html}</div>`;

const kAnswerRules: Config = {
  // A formula's MathML keeps its TeX source as an annotation, which the window does not show.
  ADD_TAGS: ['foreignObject', 'semantics', 'annotation'],
  HTML_INTEGRATION_POINTS: { foreignobject: true },
  FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select'],
};

// Diagrams bring their own style sheet, scoped to the diagram's id.
const kDiagramRules: Config = {
  USE_PROFILES: { svg: true, svgFilters: true, html: true },
  ADD_TAGS: ['foreignObject', 'style'],
  HTML_INTEGRATION_POINTS: { foreignobject: true },
};

let scratch: HTMLElement | null = null;

function scratchElement(): HTMLElement {
  if (!scratch) scratch = document.implementation.createHTMLDocument('').createElement('div');
  return scratch;
}

// Null until the first use; false where the sanitizer cannot clean a node in place (a DOM without the
// standard node getters, as in some test environments), which then parse each string anew.
let inPlace: boolean | null = null;

function sanitize(html: string, rules: Config): string {
  if (inPlace === false) return DOMPurify.sanitize(wrap(html), rules);
  const box = scratchElement();
  box.innerHTML = wrap(html);
  try {
    DOMPurify.sanitize(box, { ...rules, IN_PLACE: true });
    inPlace = true;
    return box.innerHTML;
  } catch {
    // A refusal leaves the scratch tree to be thrown away; the string is cleaned from the start the
    // usual way. Refused at the first use, the in-place way is not tried again.
    if (inPlace === null) inPlace = false;
    return DOMPurify.sanitize(wrap(html), rules);
  } finally {
    box.textContent = '';
  }
}

// The sanitizer's own verdict on an attribute, from an instance that keeps its default rules (the
// answer rules add and forbid elements only, so their attributes are the defaults).
let attributes: ReturnType<typeof DOMPurify> | null = null;

function attributeKept(tag: string, name: string, value: string): boolean {
  attributes ??= DOMPurify(window);
  return attributes.isValidAttribute(tag, name, value);
}

export function clean(html: string): string {
  if (plainMarkup(html, attributeKept)) return wrap(html);
  return cleanFully(html);
}

// The sanitizer's pass over the whole tree, whatever the HTML holds.
export function cleanFully(html: string): string {
  return sanitize(html, kAnswerRules);
}

export function cleanDiagram(svg: string): string {
  return sanitize(svg, kDiagramRules);
}
