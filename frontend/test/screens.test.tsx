// @vitest-environment happy-dom
// The screens driven as a user would, against a fake core: what they send, what they show, and that
// every refusal appears as the core's own sentence.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { readMeta } from '../src/chat/answer';
import { useBridge } from '../src/core/ipc';
import { App } from '../src/ui/App';
import { FakeCore, type Handler } from './fake-core';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

beforeEach(() => {
  host = document.createElement('div');
  document.body.append(host);
});

afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  useBridge(null);
});

const settle = () => act(async () => new Promise<void>((r) => setTimeout(r, 30)));

async function mount(core: FakeCore) {
  useBridge(core.bridge());
  root = createRoot(host);
  await act(async () => root.render(<App />));
  await settle();
}

function type(el: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

async function press(el: Element, key: string, shiftKey = false) {
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
  });
  await settle();
}

async function click(el: Element | null | undefined) {
  if (!el) throw new Error('nothing to click');
  await act(async () => (el as HTMLElement).click());
  await settle();
}

const button = (label: string) =>
  Array.from(host.querySelectorAll('button')).find((b) => b.textContent === label || b.getAttribute('aria-label') === label);

const custom = {
  id: 'custom-1a2b3c4d',
  kind: 'custom',
  name: 'My server',
  settings: { baseUrl: 'http://127.0.0.1:8080/v1', region: '', bedrockAuth: '', accessKeyId: '', projectId: '', clientEmail: '', privateKeyId: '', models: [] },
  hasKey: false,
};
const keyless = { ...custom, id: 'openai', kind: 'openai', name: 'OpenAI' };

function chatCore(extra: Record<string, Handler> = {}) {
  const saved: any[] = [];
  const core = new FakeCore({
    conversations_list: () => [],
    conversation_messages: () => [],
    conversation_save_message: (a) => {
      saved.push(a);
      return null;
    },
    keychain_notice: () => null,
    cloud_connections: () => [keyless, custom],
    cloud_models: (a) => (a.id === custom.id ? [{ id: 'm1', name: 'Model one', context: 32000 }] : []),
    memory_enabled: () => false,
    memory_with_cloud: () => false,
    ...extra,
  });
  return { core, saved };
}

async function startChat(core: FakeCore, text: string) {
  await mount(core);
  const box = host.querySelector('textarea') as HTMLTextAreaElement;
  await act(async () => box.focus());
  await settle();
  await act(async () => type(box, text));
  await press(box, 'Enter');
  await settle();
}

const sse = (obj: unknown) => `data: ${JSON.stringify(obj)}\n\n`;

describe('chat', () => {
  it('sends through cloud_chat and shows the core refusal plainly', async () => {
    const { core, saved } = chatCore();
    await startChat(core, 'Hello there');
    expect(core.called('cloud_models')).toEqual([{ id: 'custom-1a2b3c4d' }]);
    expect(saved[0].title).toBe('Hello there');
    expect(saved[0].id).toMatch(/^[0-9a-f]{24}$/);
    expect(saved[0].message).toMatchObject({ seq: 0, role: 'user', display: 'Hello there', content: 'Hello there' });
    const [chat] = core.called('cloud_chat');
    expect(chat.connectionId).toBe('custom-1a2b3c4d');
    expect(chat.model).toBe('m1');
    expect(chat.requestId).toMatch(/^[0-9a-f-]{36}$/);
    expect(chat.onChunk).toMatch(/^__CHANNEL__:\d+$/);
    expect(chat.body.messages).toEqual([{ role: 'user', content: 'Hello there' }]);
    const alerts = Array.from(host.querySelectorAll('[role="alert"]')).map((a) => a.textContent);
    expect(alerts).toContain('Command cloud_chat not found');
    expect(saved[1].message.seq).toBe(1);
    expect(readMeta(saved[1].message.meta).error).toBe('Command cloud_chat not found');
  });

  it('streams an answer in, then saves it with its model and usage', async () => {
    const { core, saved } = chatCore({
      cloud_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'Hi **there**' } }] }));
        c.send(a.onChunk, sse({ choices: [{ delta: {}, finish_reason: 'stop' }], usage: { prompt_tokens: 3, completion_tokens: 4 } }));
        c.send(a.onChunk, 'data: [DONE]\n\n');
        return null;
      },
    });
    await startChat(core, 'Hi');
    expect(host.querySelector('.message.assistant strong')?.textContent).toBe('there');
    expect(host.querySelector('.message.assistant .meta')?.textContent).toBe('m1 · 3 in · 4 out');
    expect(saved[1].message).toMatchObject({ seq: 1, role: 'assistant', display: 'Hi **there**', content: 'Hi **there**' });
    expect(readMeta(saved[1].message.meta)).toEqual({ v: 1, model: 'm1', connection: 'custom-1a2b3c4d', usage: { promptTokens: 3, completionTokens: 4 } });
  });

  it('stops an answer and keeps what had arrived, marked stopped', async () => {
    let release: () => void = () => {};
    const { core, saved } = chatCore({
      cloud_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'Part of it' } }] }));
        return new Promise((r) => (release = () => r(null)));
      },
      cloud_chat_cancel: () => {
        release();
        return null;
      },
    });
    await startChat(core, 'Tell me');
    await settle();
    await click(button('Stop'));
    expect(core.called('cloud_chat_cancel')).toEqual([{ requestId: core.called('cloud_chat')[0].requestId }]);
    expect(saved[1].message.display).toBe('Part of it');
    expect(readMeta(saved[1].message.meta).stopped).toBe(true);
    expect(host.querySelector('.message.assistant .meta')?.textContent).toBe('m1 · stopped');
  });

  it('puts memories found for the words into the system message and marks them used', async () => {
    const { core } = chatCore({
      memory_enabled: () => true,
      memory_with_cloud: () => true,
      memory_search: () => [7],
      memory_list: () => [{ id: 7, text: 'Prefers metric units', origin: 'user', conversationId: null, pinned: false, createdAt: 1, updatedAt: 1, lastUsedAt: null }],
      memory_mark_used: () => null,
    });
    await startChat(core, 'How far, is it?');
    expect(core.called('memory_search')).toEqual([{ terms: ['How', 'far,', 'is', 'it?'], limit: 8 }]);
    expect(core.called('cloud_chat')[0].body.messages[0]).toEqual({
      role: 'system',
      content: 'What you remember about the user:\n- Prefers metric units',
    });
    expect(core.called('memory_mark_used')).toEqual([{ ids: [7] }]);
  });

  it('leaves memories out of cloud chats while the cloud switch is off', async () => {
    const { core } = chatCore({ memory_enabled: () => true, memory_with_cloud: () => false, memory_search: () => [1] });
    await startChat(core, 'Hello');
    expect(core.called('memory_search')).toEqual([]);
    expect(core.called('cloud_chat')[0].body.messages).toHaveLength(1);
  });

  it('breaks the line on Shift+Enter instead of sending', async () => {
    const { core } = chatCore();
    await mount(core);
    const box = host.querySelector('textarea') as HTMLTextAreaElement;
    await act(async () => type(box, 'one'));
    await press(box, 'Enter', true);
    expect(core.called('conversation_save_message')).toEqual([]);
  });
});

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
    const titles = () => Array.from(host.querySelectorAll('button.conversation')).map((b) => b.textContent);
    expect(titles()).toEqual(['Trip to Graz', 'Tax questions']);

    const filter = host.querySelector('input[type="search"]') as HTMLInputElement;
    await act(async () => type(filter, 'tax'));
    expect(titles()).toEqual(['Tax questions']);
    await act(async () => type(filter, ''));

    await click(button('Trip to Graz'));
    expect(core.called('conversation_messages')).toEqual([{ id: 'b'.repeat(24) }]);
    expect(host.querySelector('.message.user')?.textContent).toContain('Old question');

    await click(button('Rename Trip to Graz'));
    const input = host.querySelector('input[aria-label="New title"]') as HTMLInputElement;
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
    const input = host.querySelector('input[aria-label="New title"]') as HTMLInputElement;
    await act(async () => type(input, 'New'));
    await press(input, 'Enter');
    expect(host.querySelector('.conversations [role="alert"]')?.textContent).toBe('storage is unavailable');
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
    expect(Array.from(host.querySelectorAll('.memory-list p')).map((p) => p.textContent)).toEqual(['Likes tea', 'Has a cat']);

    const input = host.querySelector('#memory-new') as HTMLInputElement;
    await act(async () => type(input, 'Works nights'));
    await click(button('Add'));
    expect(core.called('memory_add')).toEqual([{ text: 'Works nights', origin: 'user', conversationId: null }]);

    await click(host.querySelector('button[aria-label="Pin memory"]'));
    expect(core.called('memory_update')).toEqual([{ id: 1, text: null, pinned: true }]);

    const [useSwitch, cloudSwitch] = Array.from(host.querySelectorAll<HTMLInputElement>('.switches input'));
    await click(useSwitch);
    await click(cloudSwitch);
    expect(core.called('memory_enabled_set')).toEqual([{ enabled: false }]);
    expect(core.called('memory_with_cloud_set')).toEqual([{ on: true }]);

    await click(button('Clear all (2)'));
    await click(button('Delete all 2'));
    expect(host.querySelector('.notice')?.textContent).toBe('Deleted 2 memories.');
    expect(host.querySelector('.empty')?.textContent).toBe('No memories yet.');
  });
});

describe('answers on screen', () => {
  it('leave finished blocks alone while the tail grows', async () => {
    const { Markdown } = await import('../src/ui/Markdown');
    useBridge(new FakeCore({}).bridge());
    root = createRoot(host);
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond'} />));
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond one'} />));
    const first = host.querySelector('.block') as HTMLElement;
    const changes: MutationRecord[] = [];
    const observer = new MutationObserver((m) => changes.push(...m));
    observer.observe(first, { subtree: true, childList: true, characterData: true, attributes: true });
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond one grows'} />));
    await act(async () => root.render(<Markdown text={'First paragraph.\n\nSecond one grows\n\nThird'} />));
    observer.disconnect();
    expect(host.querySelector('.block')).toBe(first);
    expect(changes).toEqual([]);
    expect(Array.from(host.querySelectorAll('.block')).map((b) => b.textContent?.trim())).toEqual([
      'First paragraph.',
      'Second one grows',
      'Third',
    ]);
  });
});

describe('dropped files', () => {
  it('become pictures, attached text or the reason they can not be used', async () => {
    let drop: ((e: { payload: unknown }) => void) | null = null;
    const { core, saved } = chatCore();
    const bridge = core.bridge();
    bridge.listen = async (event: string, handler: any) => {
      if (event === 'attachments-dropped') drop = handler;
      return async () => {};
    };
    useBridge(bridge);
    root = createRoot(host);
    await act(async () => root.render(<App />));
    await settle();
    const box = host.querySelector('textarea') as HTMLTextAreaElement;
    await act(async () => box.focus());
    await settle();
    const file = { size: 3, truncated: false, fileId: null, pages: null };
    await act(async () =>
      drop?.({
        payload: [
          { ...file, name: 'cat.png', kind: 'image', text: null, image: 'data:image/png;base64,AAAA', error: null },
          { ...file, name: 'notes.txt', kind: 'text', text: 'milk, eggs', image: null, error: null },
          { ...file, name: 'photos', kind: 'text', text: null, image: null, error: "This isn't a file (folders can't be attached yet)." },
        ],
      }),
    );
    await settle();
    expect(host.querySelector('.composer [role="alert"]')?.textContent).toBe("photos: This isn't a file (folders can't be attached yet).");
    await act(async () => type(box, 'Shopping?'));
    await press(box, 'Enter');
    expect(saved[0].message.display).toBe('Shopping?');
    expect(saved[0].message.content).toBe('Shopping?\n\nFile notes.txt:\n\nmilk, eggs');
    expect(readMeta(saved[0].message.meta).pictures).toEqual(['data:image/png;base64,AAAA']);
    expect(core.called('cloud_chat')[0].body.messages[0].content).toEqual([
      { type: 'text', text: 'Shopping?\n\nFile notes.txt:\n\nmilk, eggs' },
      { type: 'image_url', image_url: { url: 'data:image/png;base64,AAAA' } },
    ]);
  });
});

describe('regenerate', () => {
  it('asks again without the old answer and saves the new one under its seq', async () => {
    const { core, saved } = chatCore({
      conversations_list: () => [{ id: 'c'.repeat(24), title: 'Poem', updatedAt: 5 }],
      conversation_messages: () => [
        { seq: 4, role: 'user', display: 'A poem', content: 'A poem', meta: '{"v":1}' },
        { seq: 5, role: 'assistant', display: 'Roses…', content: 'Roses…', meta: '{"v":1,"model":"m1"}' },
      ],
      cloud_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'Violets…' }, finish_reason: 'stop' }] }));
        return null;
      },
    });
    await mount(core);
    await click(button('Poem'));
    await act(async () => (host.querySelector('textarea') as HTMLTextAreaElement).focus());
    await settle();
    await click(button('Regenerate answer'));
    expect(core.called('cloud_chat')[0].body.messages).toEqual([{ role: 'user', content: 'A poem' }]);
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ id: 'c'.repeat(24), message: { seq: 5, role: 'assistant', display: 'Violets…' } });
    expect(Array.from(host.querySelectorAll('.message.assistant')).map((m) => m.querySelector('.markdown')?.textContent?.trim())).toEqual([
      'Violets…',
    ]);
  });
});

describe('model picker', () => {
  it('reads nothing until used, then shows each refusal and the keychain notice as the core says them', async () => {
    const { core } = chatCore({
      keychain_notice: () => 'No system keychain is answering, so API keys can\u2019t be saved.',
      cloud_models: () => {
        throw 'Command cloud_models not found';
      },
    });
    await mount(core);
    expect(core.calls.map((c) => c.command)).toEqual(['conversations_list']);
    await act(async () => (host.querySelector('.picker select') as HTMLSelectElement).focus());
    await settle();
    expect(host.querySelector('.picker [role="status"]')?.textContent).toBe('No system keychain is answering, so API keys can\u2019t be saved.');
    expect(Array.from(host.querySelectorAll('.picker .problem')).map((p) => p.textContent)).toEqual([
      'My server: Command cloud_models not found',
      'Local models: Command servers_list not found',
    ]);
    expect((host.querySelector('button[type="submit"]') as HTMLButtonElement).disabled).toBe(true);
  });
});
