// An answer on screen. Finished blocks are rendered once and kept; only the open tail is rendered again
// when the text grows. Callers hand over new text at most once per frame.
//
// Diagrams are drawn once the answer is finished or its stream has gone quiet: loading Mermaid and
// laying out a drawing hold up the window for a few hundred milliseconds, which in the middle of a
// stream would freeze the text arriving around it.
import { memo, useEffect, useMemo, useRef, type JSX, type MouseEvent } from 'react';
import { splitGrown, type Blocks } from './render/blocks';
import { drawDiagrams, hasUndrawnDiagram } from './render/diagrams';
import { renderMarkdown, renderOpenBlock } from './render/markdown';

// How long a stream must pause before its closed diagrams are drawn anyway.
const kDiagramQuietMs = 700;

const Block = memo(function Block({ source, open }: { source: string; open: boolean }) {
  // A heading keeps the wider space above it that its own margin gave before blocks were contained.
  const className = /^\s*#/.test(source) ? 'block heading' : 'block';
  return <div className={className} dangerouslySetInnerHTML={{ __html: open ? renderOpenBlock(source) : renderMarkdown(source) }} />;
});

// The blocks are drawn in runs of this many, each in an element of its own: a run whose blocks are as
// they were is not looked at again, neither by React nor by the page's layout, so a frame of a long
// answer goes over a few runs and the open one instead of every block.
const kRunLength = 32;

// Whether block i of the answer drawn in `root` holds a diagram not drawn yet.
function undrawnAt(root: HTMLElement, i: number): boolean {
  const block = root.children[Math.floor(i / kRunLength)]?.children[i % kRunLength];
  return block instanceof HTMLElement && hasUndrawnDiagram(block);
}

const Run = memo(
  function Run({ blocks, from, to, open }: { blocks: string[]; from: number; to: number; open: number }) {
    const out: JSX.Element[] = [];
    for (let i = from; i < to; i++) out.push(<Block key={i} source={blocks[i]} open={i === open} />);
    return <div className="block-run">{out}</div>;
  },
  // A grown answer keeps its finished blocks' very strings, so the comparison is short.
  (a, b) => {
    if (a.from !== b.from || a.to !== b.to || a.open !== b.open) return false;
    for (let i = a.from; i < a.to; i++) if (a.blocks[i] !== b.blocks[i]) return false;
    return true;
  },
);

function copyCode(e: MouseEvent<HTMLDivElement>) {
  const button = (e.target as HTMLElement).closest<HTMLButtonElement>('[data-copy="code"]');
  if (!button) return;
  const code = button.closest('.code')?.querySelector('code')?.textContent ?? '';
  void navigator.clipboard.writeText(code).then(
    () => {
      button.textContent = 'Copied';
      setTimeout(() => (button.textContent = 'Copy'), 1500);
    },
    () => {
      button.textContent = 'Copy failed';
    },
  );
}

// The same split for a stored answer as for a streamed one, so an answer looks the same after a restart.
export function Markdown({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const root = useRef<HTMLDivElement>(null);
  const last = useRef<{ text: string; blocks: Blocks } | null>(null);
  const { blocks, open } = useMemo(() => {
    const split = splitGrown(text, last.current);
    last.current = { text, blocks: split };
    const blocks = split.tail === '' ? split.finished : [...split.finished, split.tail];
    return { blocks, open: split.tail === '' ? -1 : split.finished.length };
  }, [text]);
  // Only a block that names Mermaid can hold a diagram: the others are not searched every frame (a
  // long answer's formulas and code make thousands of elements).
  const diagramBlocks = useMemo(() => blocks.flatMap((b, i) => (b.includes('mermaid') ? [i] : [])), [blocks]);
  useEffect(() => {
    const el = root.current;
    if (!el || !diagramBlocks.some((i) => undrawnAt(el, i))) return;
    if (!streaming) {
      void drawDiagrams(el);
      return;
    }
    // Every new piece renders again and so starts the wait afresh.
    const quiet = setTimeout(() => void drawDiagrams(el), kDiagramQuietMs);
    return () => clearTimeout(quiet);
  });
  const runs: JSX.Element[] = [];
  for (let from = 0; from < blocks.length; from += kRunLength) {
    const to = Math.min(from + kRunLength, blocks.length);
    runs.push(<Run key={from} blocks={blocks} from={from} to={to} open={streaming && open >= from && open < to ? open : -1} />);
  }
  return (
    <div className="markdown" ref={root} onClick={copyCode}>
      {runs}
    </div>
  );
}
