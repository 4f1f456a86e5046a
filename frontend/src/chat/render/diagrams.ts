// Mermaid, in its strict mode, loaded when an answer first has a closed diagram to draw. It is a large
// module (several megabytes of script, evaluated in one go), so nothing loads it before a diagram needs
// it: a window that never shows one does not keep it in memory.
import { cleanDiagram } from './sanitize';

type Mermaid = typeof import('mermaid').default;
let loading: Promise<Mermaid> | null = null;
let counter = 0;
const done = new Map<string, string>();

function mermaid(): Promise<Mermaid> {
  if (!loading) {
    loading = import('mermaid').then((m) => {
      m.default.initialize({ startOnLoad: false, securityLevel: 'strict', theme: 'neutral' });
      return m.default;
    });
    // A failed load is tried again by the next diagram.
    loading.catch(() => (loading = null));
  }
  return loading;
}

async function draw(source: string): Promise<string> {
  const cached = done.get(source);
  if (cached !== undefined) return cached;
  const m = await mermaid();
  const { svg } = await m.render(`diagram-${++counter}`, source);
  const html = cleanDiagram(svg);
  done.set(source, html);
  return html;
}

export const hasUndrawnDiagram = (root: HTMLElement) => root.querySelector('.diagram:not([data-drawn])') !== null;

// Fills every diagram placeholder under root; a diagram that does not parse keeps its source, with the
// reason beside it.
export async function drawDiagrams(root: HTMLElement): Promise<void> {
  const pending = Array.from(root.querySelectorAll<HTMLElement>('.diagram:not([data-drawn])'));
  for (const el of pending) {
    el.dataset.drawn = 'pending';
    const source = el.querySelector('.diagram-source')?.textContent ?? '';
    try {
      const svg = document.createElement('div');
      svg.className = 'diagram-drawing';
      svg.innerHTML = await draw(source);
      el.prepend(svg);
      el.dataset.drawn = 'yes';
    } catch (e) {
      el.dataset.drawn = 'failed';
      const note = document.createElement('p');
      note.className = 'diagram-error';
      note.textContent = `This diagram could not be drawn: ${e instanceof Error ? e.message : String(e)}`;
      el.append(note);
    }
  }
}
