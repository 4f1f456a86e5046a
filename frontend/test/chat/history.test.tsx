// @vitest-environment happy-dom
// While an answer streams in, the messages above it are not laid out again, the answer itself is split
// once per frame at most, however many pieces arrive, and a block drawn once stays the same element,
// also when the stored message takes the answer's place.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { expect, it, vi } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import { App } from '../../src/App';
import { FakeCore } from '../fake-core';

const split = vi.hoisted(() => ({ texts: [] as string[] }));
vi.mock('../../src/chat/render/blocks', async (original) => {
  const real = await original<typeof import('../../src/chat/render/blocks')>();
  return {
    splitBlocks: (text: string) => {
      split.texts.push(text);
      return real.splitBlocks(text);
    },
    splitGrown: (text: string, before: Parameters<typeof real.splitGrown>[1]) => {
      split.texts.push(text);
      return real.splitGrown(text, before);
    },
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const settle = () => act(async () => new Promise<void>((r) => setTimeout(r, 40)));

it('draws history once and the streamed answer once per frame', async () => {
  const custom = { id: 'custom-1', kind: 'custom', name: 'Box', settings: { models: [] }, hasKey: false };
  let pieces: (() => void) | null = null;
  let send: (text: string) => void = () => {};
  let finish: () => void = () => {};
  const core = new FakeCore({
    conversations_list: () => [{ id: 'd'.repeat(24), title: 'Old', updatedAt: 1 }],
    conversation_messages: () => [
      { seq: 0, role: 'user', display: 'First', content: 'First', meta: '{"v":1}' },
      { seq: 1, role: 'assistant', display: 'Earlier answer', content: 'Earlier answer', meta: '{"v":1}' },
    ],
    conversation_save_message: () => null,
    keychain_notice: () => null,
    cloud_connections: () => [custom],
    cloud_models: () => [{ id: 'm', name: 'M' }],
    memory_enabled: () => false,
    cloud_chat: (a, c) => {
      send = (text) => c.send(a.onChunk, `data: ${JSON.stringify({ choices: [{ delta: { content: text } }] })}\n\n`);
      pieces = () => {
        for (let i = 0; i < 50; i++) c.send(a.onChunk, `data: {"choices":[{"delta":{"content":"w${i} "}}]}\n\n`);
      };
      return new Promise((r) => (finish = () => r(null)));
    },
  });
  useBridge(core.bridge());
  const host = document.createElement('div');
  document.body.append(host);
  const root = createRoot(host);
  await act(async () => root.render(<App />));
  await settle();
  await act(async () => (host.querySelector('button.conversation') as HTMLButtonElement).click());
  await settle();
  const box = host.querySelector('textarea') as HTMLTextAreaElement;
  await act(async () => box.focus());
  await settle();
  await act(async () => {
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value')?.set?.call(box, 'Next');
    box.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await act(async () => box.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true })));
  await settle();
  const before = split.texts.filter((t) => t === 'Earlier answer').length;
  split.texts.length = 0;
  await act(async () => pieces?.());
  await settle();
  expect(split.texts.filter((t) => t === 'Earlier answer')).toEqual([]);
  // Fifty pieces in one go reach the screen as one frame.
  expect(split.texts.filter((t) => t.startsWith('w0 '))).toHaveLength(1);
  expect(host.querySelector('.message.live')?.textContent).toContain('w49');
  expect(before).toBeGreaterThan(0);

  await act(async () => send('\n\nA formula $a^2$ here.\n\nThird'));
  await settle();
  const blocks = () => Array.from(host.querySelectorAll('.message.assistant')).at(-1)?.querySelectorAll('.block') ?? [];
  const drawn = Array.from(blocks()).slice(0, 2);
  expect(drawn.map((b) => b.textContent?.includes('w49') || b.querySelector('.katex math') !== null)).toEqual([true, true]);
  await act(async () => send(' paragraph.\n\nFourth'));
  await settle();
  expect(Array.from(blocks()).slice(0, 2)).toEqual(drawn);
  expect(drawn.every((b) => b.isConnected)).toBe(true);
  await act(async () => finish());
  await settle();
  const stored = Array.from(host.querySelectorAll('.message.assistant:not(.live)')).at(-1) as HTMLElement;
  expect(stored.textContent).toContain('Fourth');
  for (const b of drawn) expect(stored.contains(b)).toBe(true);
  await act(async () => root.unmount());
  useBridge(null);
});
