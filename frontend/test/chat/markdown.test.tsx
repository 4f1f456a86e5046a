// @vitest-environment happy-dom
// An answer on screen while it grows: the blocks already finished are left as they are.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import { FakeCore } from '../fake-core';
import { screen, useScreen } from '../user';

useScreen();

describe('answers on screen', () => {
  it('leave finished blocks alone while the tail grows', async () => {
    const { Markdown } = await import('../../src/chat/Markdown');
    useBridge(new FakeCore({}).bridge());
    screen.root = createRoot(screen.host);
    const root = screen.root;
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond'} />));
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond one'} />));
    const first = screen.host.querySelector('.block') as HTMLElement;
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((m) => changes.push(...m));
    observer.observe(first, { subtree: true, childList: true, characterData: true, attributes: true });
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond one grows'} />));
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond one grows\n\nThird'} />));
    observer.disconnect();
    expect(screen.host.querySelector('.block')).toBe(first);
    expect(changes).toEqual([]);
    expect(Array.from(screen.host.querySelectorAll('.block')).map((b) => b.textContent?.trim())).toEqual([
      'First paragraph.',
      'Second one grows',
      'Third',
    ]);
  });
});
