// @vitest-environment happy-dom
// A closed diagram in an answer that is still streaming waits: it is drawn once the stream goes quiet
// or the answer is finished, and never twice.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, expect, it, vi } from 'vitest';
import { Markdown } from '../../src/chat/Markdown';

const drawn = vi.hoisted(() => ({ sources: [] as string[] }));
vi.mock('mermaid', () => ({
  default: {
    initialize: () => {},
    render: async (_id: string, source: string) => {
      drawn.sources.push(source);
      return { svg: `<svg xmlns="http://www.w3.org/2000/svg"><text>${source.trim()}</text></svg>` };
    },
  },
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => {
  vi.useRealTimers();
  drawn.sources = [];
});

const diagram = 'Before it.\n\n```mermaid\ngraph LR\nA-->B\n```\n\nAfter';

async function mount() {
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  const show = (text: string, streaming: boolean) => act(async () => root.render(<Markdown text={text} streaming={streaming} />));
  return { host, show };
}

it('waits while pieces keep coming, draws when the stream goes quiet', async () => {
  vi.useFakeTimers();
  const { host, show } = await mount();
  await show(diagram, true);
  for (const more of [' it', ' goes', ' on']) {
    await act(async () => vi.advanceTimersByTime(300));
    await show(diagram + more, true);
  }
  expect(drawn.sources).toEqual([]);
  expect(host.querySelector('.diagram')?.hasAttribute('data-drawn')).toBe(false);

  await act(async () => vi.advanceTimersByTimeAsync(2000));
  expect(drawn.sources).toEqual(['graph LR\nA-->B\n']);
  expect(host.querySelector('.diagram')?.getAttribute('data-drawn')).toBe('yes');
  expect(host.querySelector('.diagram-drawing')?.textContent).toContain('graph LR');
});

it('draws at once when the answer is finished, and only once', async () => {
  const { host, show } = await mount();
  const diagram = 'Steps.\n\n```mermaid\ngraph TD\nC-->D\n```\n';
  await show(diagram, true);
  expect(drawn.sources).toEqual([]);
  await show(diagram, false);
  await act(async () => new Promise<void>((r) => setTimeout(r, 20)));
  await show(diagram, false);
  await act(async () => new Promise<void>((r) => setTimeout(r, 20)));
  expect(drawn.sources).toEqual(['graph TD\nC-->D\n']);
  expect(host.querySelectorAll('.diagram-drawing').length).toBe(1);
  expect(host.querySelector('.diagram')?.getAttribute('data-drawn')).toBe('yes');
});

// A long answer is drawn in runs of blocks: a diagram is found wherever it stands among them.
it.each([0, 31, 32, 70])('draws a diagram after %i paragraphs once the answer is finished', async (before) => {
  const { host, show } = await mount();
  const prose = Array.from({ length: before }, (_, i) => `Paragraph ${i}.`).join('\n\n');
  const text = `${prose}\n\n\`\`\`mermaid\ngraph LR\nP${before}-->Q\n\`\`\`\n\nThe end.\n`;
  await show(text, true);
  await show(text, false);
  await act(async () => new Promise<void>((r) => setTimeout(r, 20)));
  expect(drawn.sources).toEqual([`graph LR\nP${before}-->Q\n`]);
  expect(host.querySelector('.diagram')?.getAttribute('data-drawn')).toBe('yes');
});
