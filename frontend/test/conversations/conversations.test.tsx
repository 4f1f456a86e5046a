// @vitest-environment happy-dom
// The conversations on the side driven as a user would, against a fake core: listed, filtered, renamed
// and deleted, with the core's refusal shown as its sentence and the keyboard focus kept in place.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { FakeCore } from '../fake-core';
import { button, click, mount, press, screen, type, useScreen } from '../user';

useScreen();

describe('conversations', () => {
  const list = [
    { id: 'b'.repeat(24), title: 'Trip to Graz', updatedAt: 20 },
    { id: 'a'.repeat(24), title: 'Tax questions', updatedAt: 10 },
  ];

  it('lists in the core order, filters, renames and deletes', async () => {
    const core = new FakeCore({
      conversations_list: () => list,
      conversation_messages: () => [{ seq: 0, role: 'user', display: 'Old question', content: 'Old question', meta: '{"v":1}' }],
      conversation_rename: () => null,
      conversation_delete: () => null,
    });
    await mount(core);
    const titles = () => Array.from(screen.host.querySelectorAll('button.conversation')).map((b) => b.textContent);
    expect(titles()).toEqual(['Trip to Graz', 'Tax questions']);

    const filter = screen.host.querySelector('input[type="search"]') as HTMLInputElement;
    await act(async () => type(filter, 'tax'));
    expect(titles()).toEqual(['Tax questions']);
    await act(async () => type(filter, ''));

    await click(button('Trip to Graz'));
    expect(core.called('conversation_messages')).toEqual([{ id: 'b'.repeat(24) }]);
    expect(screen.host.querySelector('.message.user')?.textContent).toContain('Old question');

    await click(button('Rename Trip to Graz'));
    const input = screen.host.querySelector('input[aria-label="New title"]') as HTMLInputElement;
    await act(async () => type(input, 'Graz in May'));
    await press(input, 'Enter');
    expect(core.called('conversation_rename')).toEqual([{ id: 'b'.repeat(24), title: 'Graz in May' }]);

    await click(button('Delete Tax questions'));
    await click(button('Delete'));
    expect(core.called('conversation_delete')).toEqual([{ id: 'a'.repeat(24) }]);
  });

  it('shows a refused rename as the core sentence', async () => {
    const core = new FakeCore({
      conversations_list: () => list,
      conversation_rename: () => {
        throw 'storage is unavailable';
      },
    });
    await mount(core);
    await click(button('Rename Trip to Graz'));
    const input = screen.host.querySelector('input[aria-label="New title"]') as HTMLInputElement;
    await act(async () => type(input, 'New'));
    await press(input, 'Enter');
    expect(screen.host.querySelector('.conversations [role="alert"]')?.textContent).toBe('storage is unavailable');
  });
});

describe('the keyboard focus', () => {
  it('comes back to the conversation after a rename or a kept delete', async () => {
    const core = new FakeCore({ conversations_list: () => [{ id: 'f'.repeat(24), title: 'Notes', updatedAt: 1 }], conversation_rename: () => null });
    await mount(core);
    const title = () => button('Notes') ?? button('Better notes');
    await click(button('Delete Notes'));
    expect(document.activeElement?.textContent).toBe('Keep');
    await click(button('Keep'));
    expect(document.activeElement).toBe(title());
    await click(button('Rename Notes'));
    const input = screen.host.querySelector('input[aria-label="New title"]') as HTMLInputElement;
    expect(document.activeElement).toBe(input);
    await act(async () => type(input, 'Better notes'));
    await press(input, 'Enter');
    expect(core.called('conversation_rename')).toHaveLength(1);
    expect(document.activeElement?.className).toBe('conversation');
  });
});
