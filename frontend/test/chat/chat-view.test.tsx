// @vitest-environment happy-dom
// The screens driven as a user would, against a fake core: what they send, what they show, and that
// every refusal appears as the core's own sentence.
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { describe, expect, it } from 'vitest';
import { readMeta } from '../../src/chat/answer';
import { useBridge } from '../../src/core/ipc';
import { App } from '../../src/ui/App';
import { FakeCore, type Handler } from '../fake-core';
import { button, click, mount, press, screen, settle, type, useScreen } from '../user';

useScreen();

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
  const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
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
    const alerts = Array.from(screen.host.querySelectorAll('[role="alert"]')).map((a) => a.textContent);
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
    expect(screen.host.querySelector('.message.assistant strong')?.textContent).toBe('there');
    expect(screen.host.querySelector('.message.assistant .meta')?.textContent).toBe('m1 · 3 in · 4 out');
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
    expect(screen.host.querySelector('.message.assistant .meta')?.textContent).toBe('m1 · stopped');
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
    const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
    await act(async () => type(box, 'one'));
    await press(box, 'Enter', true);
    expect(core.called('conversation_save_message')).toEqual([]);
  });
});

describe('pictures, copies and thinking', () => {
  const png = 'iVBORw0KGgo=';
  async function paste(box: Element) {
    const data = new DataTransfer();
    data.items.add(new File([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], 'shot.png', { type: 'image/png' }));
    await act(async () => {
      box.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    });
    await settle();
  }

  it('takes a pasted picture into the message where the model reads pictures', async () => {
    const { core, saved } = chatCore();
    await mount(core);
    const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
    await act(async () => box.focus());
    await settle();
    await paste(box);
    expect(screen.host.querySelector('.attachments img')?.getAttribute('src')).toBe(`data:image/png;base64,${png}`);
    await act(async () => type(box, 'What is this?'));
    await press(box, 'Enter');
    expect(readMeta(saved[0].message.meta).pictures).toEqual([`data:image/png;base64,${png}`]);
    expect(core.called('cloud_chat')[0].body.messages[0].content[1]).toEqual({ type: 'image_url', image_url: { url: `data:image/png;base64,${png}` } });
  });

  it('offers running local chat models, sends to them by role, and refuses pictures the model cannot read', async () => {
    const { core } = chatCore({
      cloud_connections: () => [],
      servers_list: () => [
        { role: 'chat-qwen', modelId: 'qwen', port: 5001, contextSize: 8192, vision: false, onCpu: true },
        { role: 'image-sd', modelId: 'sd', port: 5002, contextSize: 0, vision: false, onCpu: true },
      ],
      local_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'Local hi' }, finish_reason: 'stop' }] }));
        return null;
      },
    });
    await mount(core);
    const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
    await act(async () => box.focus());
    await settle();
    expect(Array.from(screen.host.querySelectorAll('.picker option')).map((o) => o.textContent)).toEqual(['On this computer: qwen']);
    await paste(box);
    expect(screen.host.querySelector('.attachments')).toBeNull();
    expect(screen.host.querySelector('.composer [role="alert"]')?.textContent).toBe("This model can't read pictures.");
    await act(async () => type(box, 'Hi'));
    await press(box, 'Enter');
    const [chat] = core.called('local_chat');
    expect(chat.role).toBe('chat-qwen');
    expect(chat.body.messages).toEqual([{ role: 'user', content: 'Hi' }]);
    expect(screen.host.querySelector('.message.assistant .markdown')?.textContent?.trim()).toBe('Local hi');
    expect(screen.host.querySelector('.message.assistant .meta')?.textContent).toBe('qwen');
  });

  it('folds the thinking away, keeps it with the answer and copies the answer text', async () => {
    const { core, saved } = chatCore({
      cloud_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { reasoning_content: 'Weighing it up.' } }] }));
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'Yes.' }, finish_reason: 'stop' }] }));
        return null;
      },
    });
    const copied: string[] = [];
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void copied.push(t) } });
    await startChat(core, 'Well?');
    const thinking = screen.host.querySelector('.message.assistant details.thinking') as HTMLDetailsElement;
    expect(thinking.open).toBe(false);
    expect(thinking.querySelector('summary')?.textContent).toBe('Thinking');
    expect(thinking.textContent).toContain('Weighing it up.');
    expect(readMeta(saved[1].message.meta).reasoning).toEqual({ text: 'Weighing it up.' });
    const copy = screen.host.querySelectorAll('.message.assistant button[aria-label="Copy message"]')[0];
    await click(copy);
    expect(copied).toEqual(['Yes.']);
    expect(copy.textContent).toBe('Copied');
  });
});

describe('stopping', () => {
  // An answer that has said something and waits; the cancel lets it end as the core does, with null.
  function waitingChat(extra: Record<string, Handler> = {}) {
    let release: () => void = () => {};
    const made = chatCore({
      cloud_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'So far' } }] }));
        return new Promise((r) => (release = () => r(null)));
      },
      cloud_chat_cancel: () => {
        release();
        return null;
      },
      ...extra,
    });
    return made;
  }

  it('by Escape in the composer', async () => {
    const { core, saved } = waitingChat();
    await startChat(core, 'Go on');
    await press(screen.host.querySelector('textarea'), 'Escape');
    expect(core.called('cloud_chat_cancel')).toHaveLength(1);
    expect(readMeta(saved[1].message.meta).stopped).toBe(true);
    expect(saved[1].message.display).toBe('So far');
  });

  it('while the memories are looked up sends nothing and saves the answer stopped', async () => {
    let found: (ids: number[]) => void = () => {};
    const { core, saved } = waitingChat({
      memory_enabled: () => true,
      memory_with_cloud: () => true,
      memory_search: () => new Promise((r) => (found = r)),
      memory_list: () => [],
      memory_mark_used: () => null,
    });
    await startChat(core, 'Remember me?');
    await click(button('Stop'));
    await act(async () => found([3]));
    await settle();
    expect(core.called('cloud_chat')).toEqual([]);
    expect(core.called('memory_mark_used')).toEqual([]);
    expect(saved[1].message).toMatchObject({ seq: 1, role: 'assistant', display: '' });
    expect(readMeta(saved[1].message.meta).stopped).toBe(true);
    expect(button('Send')).toBeDefined();
  });

  it('still works after another page was opened while the answer came in', async () => {
    const { core, saved } = waitingChat();
    await startChat(core, 'Long one');
    await click(button('Memories'));
    expect(screen.host.querySelector('.chat-page')?.hasAttribute('hidden')).toBe(true);
    await click(button('Memories'));
    expect(screen.host.querySelector('.message.live')?.textContent).toContain('So far');
    await click(button('Stop'));
    expect(core.called('cloud_chat')).toHaveLength(1);
    expect(saved[1].message.display).toBe('So far');
    expect(readMeta(saved[1].message.meta).stopped).toBe(true);
  });
});

describe('following the conversation', () => {
  // The page lays nothing out here: the list is given a height of its own, 100 px on screen, and keeps
  // the scroll position it is given.
  let contentHeight = 1000;
  async function startMeasured() {
    let release: () => void = () => {};
    const { core } = chatCore({
      cloud_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'A long answer' } }] }));
        return new Promise((r) => (release = () => r(null)));
      },
      cloud_chat_cancel: () => {
        release();
        return null;
      },
    });
    contentHeight = 1000;
    await mount(core);
    const list = screen.host.querySelector('ol.messages') as HTMLOListElement;
    Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => 100 });
    Object.defineProperty(list, 'scrollHeight', { configurable: true, get: () => contentHeight });
    const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
    await act(async () => box.focus());
    await settle();
    await act(async () => type(box, 'Go on'));
    await press(box, 'Enter');
    await settle();
    return list;
  }
  const scrollTo = (list: HTMLElement, top: number) =>
    act(async () => {
      list.scrollTop = top;
      list.dispatchEvent(new Event('scroll'));
    });

  it('ends at the bottom of an answer that grew below the view while the reader stayed at the bottom', async () => {
    const list = await startMeasured();
    expect(list.scrollTop).toBe(1000);
    contentHeight = 3000;
    await click(button('Stop'));
    await settle();
    expect(list.scrollTop).toBe(3000);
  });

  it('leaves the view where the reader scrolled up to, and follows again once they are back at the bottom', async () => {
    const list = await startMeasured();
    await scrollTo(list, 200);
    contentHeight = 3000;
    await click(button('Stop'));
    await settle();
    expect(list.scrollTop).toBe(200);
    await scrollTo(list, 2900);
    contentHeight = 3500;
    const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
    await act(async () => type(box, 'And then?'));
    await press(box, 'Enter');
    await settle();
    expect(list.scrollTop).toBe(3500);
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

// The app on a core whose "attachments-dropped" event the test sends, with the composer in use.
async function dropTarget(core: FakeCore) {
  let drop: ((e: { payload: unknown }) => void) | null = null;
  const bridge = core.bridge();
  bridge.listen = async (event: string, handler: any) => {
    if (event === 'attachments-dropped') drop = handler;
    return async () => {
      if (drop === handler) drop = null;
    };
  };
  await mount(core, bridge);
  const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
  await act(async () => box.focus());
  await settle();
  return {
    box,
    drop: async (payload: unknown[]) => {
      await act(async () => drop?.({ payload }));
      await settle();
    },
  };
}
const file = { size: 3, truncated: false, fileId: null, pages: null };

describe('dropped files', () => {
  it('become pictures, attached text or the reason they can not be used', async () => {
    const { core, saved } = chatCore();
    const { box, drop } = await dropTarget(core);
    await drop([
      { ...file, name: 'cat.png', kind: 'image', text: null, image: 'data:image/png;base64,AAAA', error: null },
      { ...file, name: 'notes.txt', kind: 'text', text: 'milk, eggs', image: null, error: null },
      { ...file, name: 'photos', kind: 'text', text: null, image: null, error: "This isn't a file (folders can't be attached yet)." },
    ]);
    expect(screen.host.querySelector('.composer [role="alert"]')?.textContent).toBe("photos: This isn't a file (folders can't be attached yet).");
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

  it('on another page are not taken into the chat', async () => {
    const { core, saved } = chatCore();
    const { box, drop } = await dropTarget(core);
    await click(button('Connections'));
    await drop([{ ...file, name: 'key.json', kind: 'text', text: '{"private_key":"secret"}', image: null, error: null }]);
    await click(button('Connections'));
    expect(screen.host.querySelector('.attachments')).toBeNull();
    await act(async () => type(box, 'Hello'));
    await press(box, 'Enter');
    expect(saved[0].message.content).toBe('Hello');
  });

  it('that were cut short are attached with a word that they were', async () => {
    const { core, saved } = chatCore();
    const { box, drop } = await dropTarget(core);
    await drop([{ ...file, name: 'big.log', kind: 'text', text: 'first part', image: null, error: null, truncated: true }]);
    expect(Array.from(screen.host.querySelectorAll('.composer [role="alert"]')).map((a) => a.textContent)).toEqual([
      'big.log: only the first 400,000 characters are attached.',
    ]);
    await act(async () => type(box, 'Errors?'));
    await press(box, 'Enter');
    expect(saved[0].message.content).toBe('Errors?\n\nFile big.log:\n\nfirst part');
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
    await act(async () => (screen.host.querySelector('textarea') as HTMLTextAreaElement).focus());
    await settle();
    await click(button('Regenerate answer'));
    expect(core.called('cloud_chat')[0].body.messages).toEqual([{ role: 'user', content: 'A poem' }]);
    expect(saved).toHaveLength(1);
    expect(saved[0]).toMatchObject({ id: 'c'.repeat(24), message: { seq: 5, role: 'assistant', display: 'Violets…' } });
    expect(Array.from(screen.host.querySelectorAll('.message.assistant')).map((m) => m.querySelector('.markdown')?.textContent?.trim())).toEqual([
      'Violets…',
    ]);
  });
});

describe('regenerate without a model chosen', () => {
  it('asks for one and opens the picker', async () => {
    const { core } = chatCore({
      conversations_list: () => [{ id: 'e'.repeat(24), title: 'Old', updatedAt: 5 }],
      conversation_messages: () => [
        { seq: 0, role: 'user', display: 'Q', content: 'Q', meta: '{"v":1}' },
        { seq: 1, role: 'assistant', display: 'A', content: 'A', meta: '{"v":1}' },
      ],
    });
    await mount(core);
    await click(button('Old'));
    expect(core.called('cloud_connections')).toEqual([]);
    await click(button('Regenerate answer'));
    expect(Array.from(screen.host.querySelectorAll('.composer [role="alert"]')).map((a) => a.textContent)).toEqual(['Choose a model above first.']);
    expect(core.called('cloud_connections')).toHaveLength(1);
    expect(core.called('cloud_chat')).toEqual([]);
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
    await act(async () => (screen.host.querySelector('.picker select') as HTMLSelectElement).focus());
    await settle();
    expect(screen.host.querySelector('.picker [role="status"]')?.textContent).toBe('No system keychain is answering, so API keys can\u2019t be saved.');
    expect(Array.from(screen.host.querySelectorAll('.picker .problem')).map((p) => p.textContent)).toEqual([
      'My server: Command cloud_models not found',
      'Local models: Command servers_list not found',
    ]);
    expect((screen.host.querySelector('button[type="submit"]') as HTMLButtonElement).disabled).toBe(true);
  });
});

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
      labels: ['Remove picture 1', 'Remove notes.txt'],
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
