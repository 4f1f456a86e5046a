// Every piece of HTML the page shows from an answer passes through here. Diagram labels are HTML inside
// SVG foreignObject elements, which must survive.
import DOMPurify from 'dompurify';

// Some DOM implementations lose the first element of a fragment in the sanitizer's parse; one wrapper
// element takes that loss instead of the content.
const wrap = (html: string) => `<div class="sanitized">${html}</div>`;

export function clean(html: string): string {
  return DOMPurify.sanitize(wrap(html), {
    // A formula's MathML keeps its TeX source as an annotation, which the window does not show.
    ADD_TAGS: ['foreignObject', 'semantics', 'annotation'],
    HTML_INTEGRATION_POINTS: { foreignobject: true },
    FORBID_TAGS: ['style', 'form', 'input', 'textarea', 'select'],
  });
}

// Diagrams bring their own style sheet, scoped to the diagram's id.
export function cleanDiagram(svg: string): string {
  return DOMPurify.sanitize(wrap(svg), {
    USE_PROFILES: { svg: true, svgFilters: true, html: true },
    ADD_TAGS: ['foreignObject', 'style'],
    HTML_INTEGRATION_POINTS: { foreignobject: true },
  });
}
