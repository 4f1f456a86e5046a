// @vitest-environment happy-dom
// A chat's files driven as a user would, against a fake core: the attach button and its chips, what a
// sent file becomes in each provider's request, what a reopened conversation shows, stored documents,
// and the order in which a deleted conversation takes its files along.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { replay, storedUser } from '../../src/chat/answer';
import { chatFilesOf, documentRef } from '../../src/chat/files';
import { prepareChat, type ChatTarget } from '../../src/chat/providers';
import { alerts, button, click, mount, press, screen, settle, settleUntil, type, useScreen } from '../user';
import { chatCore, file } from './helpers';

useScreen();

const kPicture = 'data:image/png;base64,iVBORw0KGgo=';
const kTooLarge = 'Too large (30 MB); the limit is 25 MB.';
const picked = [
  { ...file, name: 'notes.txt', kind: 'text', size: 10, text: 'milk, eggs', image: null, error: null },
  { ...file, name: 'shot.png', kind: 'image', size: 8, text: null, image: kPicture, error: null },
  { ...file, name: 'movie.txt', kind: 'text', size: 31457280, text: null, image: null, error: kTooLarge },
  { ...file, name: 'q3.csv', kind: 'text', size: 6, text: 'a,b\n1,2', image: null, error: null, fileId: 'c'.repeat(24) },
];

// A handler that refuses with the core's sentence.
const refuse = (sentence: string) => () => {
  throw sentence;
};

const chips = () =>
  Array.from(screen.host.querySelectorAll('.composer .file-chip')).map((c) =>
    Array.from(c.querySelectorAll('.name, .facts, [role="alert"]'))
      .map((x) => x.textContent)
      .join(' '),
  );

async function composer(extra = {}) {
  const { core, saved } = chatCore({ attachments_pick: () => picked, ...extra });
  await mount(core);
  const box = screen.host.querySelector('textarea') as HTMLTextAreaElement;
  await act(async () => box.focus());
  await settle();
  return { core, saved, box };
}

describe('the attach button', () => {
  it('shows each chosen file as a chip, refusals with the core sentence, and sends only what may go', async () => {
    const { core, saved, box } = await composer();
    await click(button('Attach files'));
    await settleUntil(() => chips().length === 4);
    expect(core.called('attachments_pick')).toEqual([{}]);
    expect(chips()).toEqual(['notes.txt text · 10 B', 'shot.png picture · 8 B', `movie.txt text · 30.0 MB ${kTooLarge}`, 'q3.csv text · 6 B']);
    await click(button('Remove q3.csv'));
    expect(chips()).toHaveLength(3);
    await act(async () => type(box, 'Shopping?'));
    await press(box, 'Enter');
    await settleUntil(() => core.called('cloud_chat').length > 0);
    expect(saved[0].message.content).toBe('Shopping?\n\nFile notes.txt:\n\nmilk, eggs');
    expect(core.called('cloud_chat')[0].body.messages[0].content).toEqual([
      { type: 'text', text: 'Shopping?\n\nFile notes.txt:\n\nmilk, eggs' },
      { type: 'image_url', image_url: { url: kPicture } },
    ]);
    // The refused file stays in the composer; the sent ones are gone from it.
    expect(chips()).toEqual([`movie.txt text · 30.0 MB ${kTooLarge}`]);
  });

  it('keeps the chips when the core did not take the message', async () => {
    const { box } = await composer({ conversation_save_message: refuse('storage is unavailable') });
    await click(button('Attach files'));
    await settleUntil(() => chips().length === 4);
    await act(async () => type(box, 'Hi'));
    await press(box, 'Enter');
    await settle();
    expect(alerts()).toContain('storage is unavailable');
    expect(chips()).toHaveLength(4);
  });

  it('shows the dialog failure as the core sentence', async () => {
    await composer({ attachments_pick: refuse('The file dialog could not be shown') });
    await click(button('Attach files'));
    await settle();
    expect(alerts()).toContain('The file dialog could not be shown');
  });
});

describe('a sent message', () => {
  it('keeps its files, so a reopened conversation shows them and sends them again', async () => {
    const { core, saved, box } = await composer();
    await click(button('Attach files'));
    await settleUntil(() => chips().length === 4);
    await act(async () => type(box, 'Look'));
    await press(box, 'Enter');
    await settleUntil(() => saved.length > 0);
    const stored = saved[0].message;

    const { core: again } = chatCore({
      conversations_list: () => [{ id: 'e'.repeat(24), title: 'Look', updatedAt: 1 }],
      conversation_messages: () => [stored, { seq: 1, role: 'assistant', display: 'Seen', content: 'Seen', meta: JSON.stringify({ v: 2, model: 'm1', connection: 'custom-1a2b3c4d' }) }],
    });
    await mount(again);
    await click(button('Look'));
    await settleUntil(() => screen.host.querySelector('.message.user .file-chip') !== null);
    const shown = Array.from(screen.host.querySelectorAll('.message.user .file-chip .name')).map((n) => n.textContent);
    expect(shown).toEqual(['notes.txt', 'shot.png', 'q3.csv']);
    expect(screen.host.querySelector('.message.user img')?.getAttribute('src')).toBe(kPicture);
    expect(chatFilesOf([stored]).attachments).toEqual(['c'.repeat(24)]);
    await settleUntil(() => button('Regenerate answer') !== null && !(button('Regenerate answer') as HTMLButtonElement).disabled);
    await click(button('Regenerate answer'));
    await settleUntil(() => again.called('cloud_chat').length > 0);
    expect(again.called('cloud_chat')[0].body.messages[0].content).toEqual(core.called('cloud_chat')[0].body.messages[0].content);
  });
});

// What a message with a picture and a document becomes in each kind of provider's request.
describe('the request bodies', () => {
  const message = storedUser(0, 'Compare', [kPicture], [{ name: 'q3.csv', text: 'a,b' }], 0, []);
  const text = 'Compare\n\nFile q3.csv:\n\na,b';
  const cloud = (connectionKind: string, model: string, extra = {}) => ({ kind: 'cloud', connectionId: connectionKind, connectionKind, model, ...extra }) as ChatTarget;
  const cases: [string, ChatTarget, unknown][] = [
    ['openai', cloud('openai', 'gpt-4o'), [{ type: 'text', text }, { type: 'image_url', image_url: { url: kPicture } }]],
    ['anthropic', cloud('anthropic', 'claude-sonnet-4-5'), [{ type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } }, { type: 'text', text }]],
    ['bedrock', cloud('bedrock', 'anthropic.claude-3'), [{ text }, { image: { format: 'png', source: { bytes: 'iVBORw0KGgo=' } } }]],
  ];
  it.each(cases)('%s', (_, target, content) => {
    const body = prepareChat(target, { model: 'm', messages: replay([message]), stream: true, maxTokens: 64 }).call.args.body as any;
    const user = (body.messages as any[]).find((m) => m.role === 'user');
    expect(user.content).toEqual(content);
  });

  it('ollama', () => {
    const body = prepareChat(cloud('custom', 'llava', { server: 'ollama', context: 8192 }), { model: 'm', messages: replay([message]), stream: true, maxTokens: 64 }).call.args.body as any;
    expect(body.messages[0]).toMatchObject({ role: 'user', content: text, images: ['iVBORw0KGgo='] });
  });
});

describe('a stored document', () => {
  const doc = { id: 'd'.repeat(24), name: 'Q3 report.pdf' };
  const answer = (files: string[]) => ({ seq: 1, role: 'assistant', display: 'Here it is', content: 'Here it is', meta: JSON.stringify({ v: 2, model: 'm1', connection: 'custom-1a2b3c4d', shown: { pictures: [], videos: [], files } }) });
  async function open(handlers: Record<string, any>) {
    const { core } = chatCore({
      conversations_list: () => [{ id: 'e'.repeat(24), title: 'Report', updatedAt: 1 }],
      conversation_messages: () => [{ seq: 0, role: 'user', display: 'Make a report', content: 'Make a report', meta: '{"v":2}' }, answer([documentRef(doc)])],
      ...handlers,
    });
    await mount(core);
    await click(button('Report'));
    await settleUntil(() => screen.host.querySelector('.file-card') !== null);
    await settle();
    return core;
  }

  it('shows its size and opens, shows and saves it', async () => {
    const core = await open({ document_size: () => 2048, document_open: () => null, document_reveal: () => null, document_save: () => true });
    expect(screen.host.querySelector('.file-card')?.textContent).toContain('Q3 report.pdf2 KB');
    await click(button('Open'));
    await click(button('Show in folder'));
    await click(button('Save as…'));
    await settle();
    for (const c of ['document_size', 'document_open', 'document_reveal', 'document_save']) expect(core.called(c)).toEqual([doc]);
    expect(screen.host.querySelector('.file-card [role="status"]')?.textContent).toBe('Saved.');
  });

  it('says when it is gone, and shows a failed save as the core sentence', async () => {
    await open({ document_size: () => null });
    expect(screen.host.querySelector('.file-card [role="alert"]')?.textContent).toBe('This document is no longer on this computer.');
    expect(button('Open')).toBeFalsy();
    screen.root?.unmount();
    await open({ document_size: () => 10, document_save: refuse('Could not save the document: No space left on device') });
    await click(button('Save as…'));
    await settle();
    expect(alerts()).toContain('Could not save the document: No space left on device');
  });
});

describe('deleting a conversation', () => {
  const id = 'a'.repeat(24);
  const messages = [
    { seq: 0, role: 'user', display: 'Q', content: 'Q', meta: JSON.stringify({ v: 2, attachments: [{ name: 'q3.csv', kind: 'text', size: 6, fileId: 'c'.repeat(24) }, { name: 'n.txt', kind: 'text', size: 1, fileId: null }] }) },
    { seq: 1, role: 'assistant', display: 'A', content: 'A', meta: JSON.stringify({ v: 2, shown: { pictures: ['1'.repeat(24)], videos: ['2'.repeat(24)], files: [documentRef({ id: 'd'.repeat(24), name: 'r.pdf' }), 'plain name.txt'] } }) },
  ];
  async function remove(deleteFiles: () => unknown) {
    const order: string[] = [];
    const { core } = chatCore({
      conversations_list: () => [{ id, title: 'Tax questions', updatedAt: 1 }],
      conversation_messages: () => (order.push('read'), messages),
      conversation_delete: () => (order.push('delete'), null),
      chat_files_delete: () => (order.push('files'), deleteFiles()),
    });
    await mount(core);
    await click(button('Delete Tax questions'));
    await click(button('Delete'));
    await settle();
    return { core, order };
  }

  it('removes the conversation first, then every file it names', async () => {
    const { core, order } = await remove(() => null);
    expect(order).toEqual(['read', 'delete', 'files']);
    expect(core.called('chat_files_delete')).toEqual([{ files: { images: ['1'.repeat(24)], videos: ['2'.repeat(24)], documents: ['d'.repeat(24)], attachments: ['c'.repeat(24)] } }]);
    expect(alerts()).toEqual([]);
  });

  it('still deletes when the files can not be removed, and says so once', async () => {
    const warn = console.warn;
    const warned: string[] = [];
    console.warn = (t: string) => warned.push(t);
    try {
      const { order } = await remove(refuse('the removal job was lost'));
      expect(order).toEqual(['read', 'delete', 'files']);
      expect(alerts()).toEqual(['The conversation is deleted, but its files could not be removed: the removal job was lost']);
      expect(warned).toHaveLength(1);
    } finally {
      console.warn = warn;
    }
  });
});
