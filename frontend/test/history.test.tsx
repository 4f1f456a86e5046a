// @vitest-environment happy-dom
// While an answer streams in, the messages above it are not laid out again, and the answer itself is
// split once per frame at most, however many pieces arrive.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { expect, it, vi } from 'vitest';
import { useBridge } from '../src/core/ipc';
import { App } from '../src/ui/App';
import { FakeCore } from './fake-core';

const split = vi.hoisted(() => ({ texts: [] as string[] }));
vi.mock('../src/chat/render/blocks', async (original) => {
  const real = await original<typeof import('../src/chat/render/blocks')>();
  return {
    splitBlocks: (text: string) => {
      split.texts.push(text);
      return real.splitBlocks(text);
    },
  };
});

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;
const settle = () => act(async () => new Promise<void>((r) => setTimeout(r, 40)));

it('draws history once and the streamed answer once per frame', async () => {
  const custom = { id: 'custom-1', kind: 'custom', name: 'Box', settings: { models: [] }, hasKey: false };
  let pieces: (() => void) | null = null;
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
  await act(async () => finish());
  await settle();
  await act(async () => root.unmount());
  useBridge(null);
});
