// @vitest-environment happy-dom
// The chat driven as a user would, against a fake core: what it sends, what it shows, and that every
// refusal appears as the core's own sentence.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readMeta } from '../../src/chat/answer';
import type { Handler } from '../fake-core';
import { pickerTexts, button, click, mount, press, screen, settle, settleUntil, type, useScreen } from '../user';
import { chatCore, custom, sse, startChat, waitingAnswer } from './helpers';

useScreen();

describe('chat', () => {
  // The list beside the chat is read again after each save: the user's message (the new chat joins it
  // while its answer is still being written) and the answer.
  it('lists a new chat once its first message is saved, and reads the list again for its answer', async () => {
    let release = () => {};
    const { core, saved } = chatCore({
      conversations_list: () => (saved.length === 0 ? [] : [{ id: saved[0].id, title: saved[0].title, updatedAt: 1 }]),
      cloud_chat: (a, c) => {
        c.send(a.onChunk, sse({ choices: [{ delta: { content: 'Hi' } }] }));
        return new Promise((r) => (release = () => r(null)));
      },
    });
    await startChat(core, 'Hello there');
    const rows = () => Array.from(screen.host.querySelectorAll('nav[aria-label="Conversations"] button.conversation')).map((b) => b.textContent);
    await settleUntil(() => rows().length === 1);
    expect(rows()).toEqual(['Hello there']);
    expect(screen.host.querySelector('li.message.assistant.live')).not.toBeNull();
    expect(core.called('conversations_list').length).toBe(2);
    await act(async () => release());
    await settleUntil(() => saved.length === 2);
    await settleUntil(() => core.called('conversations_list').length === 3);
    expect(rows()).toEqual(['Hello there']);
  });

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
    expect(readMeta(saved[1].message.meta)).toEqual({ v: 2, model: 'm1', connection: 'custom-1a2b3c4d', usage: { promptTokens: 3, completionTokens: 4 }, at: expect.any(Number) });
  });

  it('stops an answer and keeps what had arrived, marked stopped', async () => {
    const { core, saved } = chatCore(waitingAnswer('Part of it'));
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
    // The picture is read before it shows, or before the composer says it can't be sent.
    await settleUntil(() => screen.host.querySelector('.attachments img, .composer [role="alert"]') !== null);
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
    expect(pickerTexts()).toEqual(['Local: qwen']);
    await paste(box);
    expect(screen.host.querySelector('.attachments .file-chip.refused [role="alert"]')?.textContent).toBe("This model can't read pictures.");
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
    const made = chatCore({ ...waitingAnswer('So far'), ...extra });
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

// A long answer asked for in a list 100 px high on screen whose content is `height()` high; the page lays
// nothing out here, so the list keeps the scroll position it is given.
async function startLongAnswer(height: () => number): Promise<HTMLOListElement> {
  const { core } = chatCore(waitingAnswer('A long answer'));
  await mount(core);
  const list = screen.host.querySelector('ol.messages') as HTMLOListElement;
  Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => 100 });
  Object.defineProperty(list, 'scrollHeight', { configurable: true, get: height });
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

describe('following the conversation', () => {
  // The page lays nothing out here: the list is given a height of its own, 100 px on screen, and keeps
  // the scroll position it is given.
  let contentHeight = 1000;
  async function startMeasured() {
    contentHeight = 1000;
    return startLongAnswer(() => contentHeight);
  }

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

describe('following the answer as it grows', () => {
  // The page lays nothing out here. The list is 100 px high; a stand-in for the resize observer tells the
  // view that the answer grew, as the page does once it has laid the new text out, and the list then
  // reports the scroll the view made, as the page does in its next frame.
  let contentHeight = 1000;
  const observers: ResizeObserverCallback[] = [];
  class LayoutReports {
    constructor(private callback: ResizeObserverCallback) {}
    observe() {
      observers.push(this.callback);
    }
    unobserve() {}
    disconnect() {
      observers.splice(observers.indexOf(this.callback), 1);
    }
  }
  async function grow(list: HTMLElement, height: number) {
    contentHeight = height;
    const before = list.scrollTop;
    await act(async () => {
      for (const o of [...observers]) o([], {} as ResizeObserver);
    });
    if (list.scrollTop !== before) await act(async () => list.dispatchEvent(new Event('scroll')));
    await settle();
  }
  async function startLive() {
    vi.stubGlobal('ResizeObserver', LayoutReports);
    observers.length = 0;
    contentHeight = 1000;
    return startLongAnswer(() => contentHeight);
  }
  const jump = () => Array.from(screen.host.querySelectorAll('button')).find((b) => b.textContent === 'Jump to the latest');
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    // The reader stays at the bottom: every growth is followed, the follower's own scrolls change nothing.
    { name: 'at the bottom', reader: null, tops: [2100, 3100, 4100], offered: false },
    // Scrolled up between two growths: left there, and offered the way down.
    { name: 'scrolled up', reader: 300, tops: [2100, 300, 300], offered: true },
    // Scrolled a little, still within reach of the end: followed on.
    { name: 'near the bottom', reader: 1990, tops: [2100, 3100, 4100], offered: false },
  ])('$name', async ({ reader, tops, offered }) => {
    const list = await startLive();
    expect(observers).toHaveLength(1);
    const seen: number[] = [];
    await grow(list, 2100);
    seen.push(list.scrollTop);
    if (reader !== null) await scrollTo(list, reader);
    await grow(list, 3100);
    seen.push(list.scrollTop);
    await grow(list, 4100);
    seen.push(list.scrollTop);
    expect(seen).toEqual(tops);
    expect(jump() !== undefined).toBe(offered);
  });

  it('takes the reader back down with "Jump to the latest", and follows on from there', async () => {
    const list = await startLive();
    await grow(list, 2100);
    await scrollTo(list, 500);
    await grow(list, 3100);
    expect(list.scrollTop).toBe(500);
    await click(jump());
    expect(list.scrollTop).toBe(3100);
    expect(jump()).toBeUndefined();
    await grow(list, 4100);
    expect(list.scrollTop).toBe(4100);
  });

  // The follower scrolled; the reader's scroll comes in the same frame, and one scroll is reported for
  // both. The reader stays where they went as the answer grows on, and when it ends.
  it.each([{ then: 'grows' }, { then: 'ends' }])('leaves a reader whose scroll came with the follower\'s where they are as the answer $then', async ({ then }) => {
    const list = await startLive();
    contentHeight = 2100;
    await act(async () => {
      for (const o of [...observers]) o([], {} as ResizeObserver);
    });
    await scrollTo(list, 400);
    if (then === 'grows') await grow(list, 2600);
    else {
      contentHeight = 2600;
      await click(button('Stop'));
      expect(observers).toHaveLength(0);
    }
    await settle();
    expect(list.scrollTop).toBe(400);
    expect(jump() !== undefined).toBe(then === 'grows');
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

describe('first run and long messages', () => {
  it('shows an empty chat the way to a model, and "No model to choose" the same way', async () => {
    const { core } = chatCore({ cloud_connections: () => [], servers_list: () => [] });
    await mount(core);
    expect(screen.host.querySelector('.empty-chat')?.textContent).toContain('connection');
    await click(button('Add a connection'));
    expect(screen.host.querySelector('.connections h1')?.textContent).toBe('Connections');
    await click(button('Connections', screen.host.querySelector('.pages') as ParentNode));
    await act(async () => (screen.host.querySelector('.picker select') as HTMLSelectElement).focus());
    await settle();
    expect(pickerTexts()).toEqual(['No model to choose']);
    expect(screen.host.querySelector('.picker-none')?.textContent).toContain('add a connection');
    await click(button('Local models', screen.host.querySelector('.picker-none') as ParentNode));
    expect(screen.host.querySelector('#models-title')?.textContent).toBe('Models on this computer');
  });

  it('folds a long message of the user behind "Show all", and shows when each message was written', async () => {
    const long = `${'word '.repeat(500)}END`;
    const at = new Date(2026, 0, 5, 14, 30).getTime();
    const { core } = chatCore({
      conversations_list: () => [{ id: 'c1', title: 'Long', updatedAt: at }],
      conversation_messages: () => [
        { seq: 0, role: 'user', display: long, content: long, meta: JSON.stringify({ v: 1, at }) },
        { seq: 1, role: 'assistant', display: 'Short', content: 'Short', meta: JSON.stringify({ v: 1, model: 'm1', connection: custom.id, at }) },
      ],
    });
    await mount(core);
    await click(button('Long'));
    const shown = screen.host.querySelector('.message.user .user-text')?.textContent ?? '';
    expect(shown.endsWith('…')).toBe(true);
    expect(shown).not.toContain('END');
    expect(Array.from(shown).length).toBe(2001);
    await click(button('Show all'));
    expect(screen.host.querySelector('.message.user .user-text')?.textContent).toBe(long);
    expect(button('Show all')).toBeFalsy();
    expect(Array.from(screen.host.querySelectorAll('.message time')).map((t) => t.getAttribute('datetime'))).toEqual([
      new Date(at).toISOString(),
      new Date(at).toISOString(),
    ]);
  });
});
