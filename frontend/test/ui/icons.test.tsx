// @vitest-environment happy-dom
// The buttons that show a drawn icon instead of a word, on the screens that have them.
import { describe, expect, it } from 'vitest';
import { FakeCore } from '../fake-core';
import { button, click, mount, screen, useScreen } from '../user';
import { chatCore, dropTarget, file } from '../chat/helpers';

useScreen();

describe('icon buttons', () => {
  // A button that shows a picture draws it and says what it does in its label: a symbol character
  // instead would show as an empty box wherever no font has it.
  const cases = [
    {
      name: 'a conversation row',
      show: () => mount(new FakeCore({ conversations_list: () => [{ id: 'c'.repeat(24), title: 'Notes', updatedAt: 1 }] })),
      within: '.conversations .row-actions',
      labels: ['Rename Notes', 'Delete Notes'],
    },
    {
      name: 'the attachments',
      show: async () => {
        const { drop } = await dropTarget(chatCore().core);
        await drop([
          { ...file, name: 'cat.png', kind: 'image', text: null, image: 'data:image/png;base64,AAAA', error: null },
          { ...file, name: 'notes.txt', kind: 'text', text: 'milk', image: null, error: null },
        ]);
      },
      within: '.attachments',
      labels: ['Remove cat.png', 'Remove notes.txt'],
    },
  ];

  it.each(cases)('in $name are drawn and labelled', async ({ name, show, within, labels }) => {
    await show();
    const buttons = Array.from(screen.host.querySelectorAll(`${within} button`));
    expect(buttons.map((b) => b.getAttribute('aria-label')), name).toEqual(labels);
    for (const b of buttons) {
      const label = b.getAttribute('aria-label');
      expect(b.textContent, label!).toBe('');
      expect(b.querySelector('svg[aria-hidden="true"] path'), label!).not.toBeNull();
    }
  });

  it('mark a pinned memory with a drawn pin and leave its text as it is', async () => {
    const memory = { origin: 'user', conversationId: null, createdAt: 1, updatedAt: 1, lastUsedAt: null };
    await mount(
      new FakeCore({
        conversations_list: () => [],
        memory_list: () => [
          { ...memory, id: 1, text: 'Likes tea', pinned: true },
          { ...memory, id: 2, text: 'Has a cat', pinned: false },
        ],
        memory_enabled: () => true,
        memory_with_cloud: () => false,
      }),
    );
    await click(button('Memories'));
    const items = Array.from(screen.host.querySelectorAll('.memory-list li p')).map((p) => [p.textContent, p.querySelector('svg[aria-hidden="true"]') !== null]);
    expect(items).toEqual([
      ['Likes tea', true],
      ['Has a cat', false],
    ]);
  });
});
