// Mermaid, in its strict mode, loaded while the window is idle or at the latest when an answer first
// holds a closed diagram.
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
  }
  return loading;
}

// Mermaid is a large module: evaluated in the middle of a streamed answer it would hold up the window
// for a second, so the window loads it once the page is first drawn, before any answer can come.
export function prefetchDiagrams(): void {
  void mermaid().catch(() => (loading = null));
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
