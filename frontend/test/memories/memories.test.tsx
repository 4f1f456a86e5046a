// @vitest-environment happy-dom
// The memories page driven as a user would, against a fake core: added, pinned, edited, deleted and
// cleared, with the core's refusal shown as its sentence and the keyboard focus kept in place.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { FakeCore } from '../fake-core';
import { button, click, mount, screen, type, useScreen } from '../user';

useScreen();

describe('the keyboard focus', () => {
  it('comes back to Clear all when the memories are kept', async () => {
    const core = new FakeCore({
      conversations_list: () => [],
      memory_list: () => [{ id: 1, text: 'Likes tea', origin: 'user', conversationId: null, pinned: false, createdAt: 1, updatedAt: 1, lastUsedAt: null }],
      memory_enabled: () => true,
      memory_with_cloud: () => false,
    });
    await mount(core);
    await click(button('Memories'));
    await click(button('Clear all (1)'));
    expect(document.activeElement?.textContent).toBe('Keep them');
    await click(button('Keep them'));
    expect(document.activeElement).toBe(button('Clear all (1)'));
    await click(button('Edit memory'));
    await click(button('Cancel'));
    expect(document.activeElement).toBe(button('Edit memory'));
  });
});

describe('memories', () => {
  it('adds as the user, pins, switches and clears with the count', async () => {
    let items = [
      { id: 1, text: 'Likes tea', origin: 'user', conversationId: null, pinned: false, createdAt: 1, updatedAt: 1, lastUsedAt: null },
      { id: 2, text: 'Has a cat', origin: 'model', conversationId: null, pinned: false, createdAt: 1, updatedAt: 1, lastUsedAt: null },
    ];
    const core = new FakeCore({
      conversations_list: () => [],
      memory_list: () => items,
      memory_enabled: () => true,
      memory_with_cloud: () => false,
      memory_add: (a) => ({ ...items[0], id: 3, text: a.text }),
      memory_update: (a) => ({ ...items[0], pinned: a.pinned }),
      memory_enabled_set: () => null,
      memory_with_cloud_set: () => null,
      memory_clear: () => {
        const n = items.length;
        items = [];
        return n;
      },
    });
    await mount(core);
    await click(button('Memories'));
    expect(Array.from(screen.host.querySelectorAll('.memory-list p')).map((p) => p.textContent)).toEqual(['Likes tea', 'Has a cat']);

    const input = screen.host.querySelector('#memory-new') as HTMLInputElement;
    await act(async () => type(input, 'Works nights'));
    await click(button('Add'));
    expect(core.called('memory_add')).toEqual([{ text: 'Works nights', origin: 'user', conversationId: null }]);

    await click(screen.host.querySelector('button[aria-label="Pin memory"]'));
    expect(core.called('memory_update')).toEqual([{ id: 1, text: null, pinned: true }]);

    const [useSwitch, cloudSwitch] = Array.from(screen.host.querySelectorAll<HTMLInputElement>('.switches input'));
    await click(useSwitch);
    await click(cloudSwitch);
    expect(core.called('memory_enabled_set')).toEqual([{ enabled: false }]);
    expect(core.called('memory_with_cloud_set')).toEqual([{ on: true }]);

    await click(button('Clear all (2)'));
    await click(button('Delete all 2'));
    expect(screen.host.querySelector('.notice')?.textContent).toBe('Deleted 2 memories.');
    expect(screen.host.querySelector('.empty')?.textContent).toBe('No memories yet.');
  });
});

describe('memory edits', () => {
  it('change the text, delete, and show the core refusal as it comes', async () => {
    const memory = { id: 4, text: 'Drinks tea', origin: 'user', conversationId: null, pinned: false, createdAt: 1, updatedAt: 1, lastUsedAt: null };
    const core = new FakeCore({
      conversations_list: () => [],
      memory_list: () => [memory],
      memory_enabled: () => true,
      memory_with_cloud: () => false,
      memory_update: (a) => {
        if (a.text.length > 20) throw 'A memory can be at most 500 characters';
        return { ...memory, text: a.text };
      },
      memory_delete: () => null,
    });
    await mount(core);
    await click(button('Memories'));
    await click(button('Edit memory'));
    const text = screen.host.querySelector('textarea[aria-label="Memory text"]') as HTMLTextAreaElement;
    await act(async () => type(text, 'Drinks green tea, always, every day'));
    await click(button('Save'));
    expect(screen.host.querySelector('.memory-list [role="alert"]')?.textContent).toBe('A memory can be at most 500 characters');
    await act(async () => type(text, 'Drinks green tea'));
    await click(button('Save'));
    expect(core.called('memory_update')).toEqual([
      { id: 4, text: 'Drinks green tea, always, every day', pinned: null },
      { id: 4, text: 'Drinks green tea', pinned: null },
    ]);
    expect(screen.host.querySelector('.memory-list [role="alert"]')).toBeNull();
    await click(button('Delete memory'));
    expect(core.called('memory_delete')).toEqual([{ id: 4 }]);
  });
});
