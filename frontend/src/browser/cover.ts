// What of the page would lie under the native pane: the pane draws above the page, so a menu, a dialog
// or a toast that reaches into its place would be hidden under it. Such an element, on screen and
// overlapping the placeholder, keeps the pane hidden until it goes.
import type { Rect } from './pane';

export const kOverlaySelector = [
  '[role="menu"]',
  '[role="listbox"]',
  '[role="dialog"]',
  '[role="alertdialog"]',
  'dialog[open]',
  '.dialog-backdrop',
  '.notice',
  '.toast',
  '.data-choices',
  '.tools-menu ul',
].join(', ');

// Whether two rectangles share any area; an empty one shares none.
export function overlaps(a: Rect, b: Rect): boolean {
  if (a.width <= 0 || a.height <= 0 || b.width <= 0 || b.height <= 0) return false;
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

// The page's overlays (outside `own`) that overlap `place`.
export function coveringOverlays(place: Rect, own: Element, root: ParentNode = document): Element[] {
  return Array.from(root.querySelectorAll(kOverlaySelector)).filter((e) => !own.contains(e) && !e.closest('[hidden]') && overlaps(place, e.getBoundingClientRect()));
}
