// @vitest-environment happy-dom
// Files dropped on the window, as the chat takes them into the next message or says why it cannot.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { readMeta } from '../../src/chat/answer';
import { button, click, press, screen, type, useScreen } from '../user';
import { chatCore, dropTarget, file } from './helpers';

useScreen();

// Each waiting file as its chip reads: name, kind and size, then what became of it.
const chipTexts = () =>
  Array.from(screen.host.querySelectorAll('.composer .file-chip')).map((c) =>
    Array.from(c.querySelectorAll('.name, .facts, [role="alert"], [role="status"]'))
      .map((x) => x.textContent)
      .join(' '),
  );

describe('dropped files', () => {
  it('become pictures, attached text or the reason they can not be used', async () => {
    const { core, saved } = chatCore();
    const { box, drop } = await dropTarget(core);
    await drop([
      { ...file, name: 'cat.png', kind: 'image', text: null, image: 'data:image/png;base64,AAAA', error: null },
      { ...file, name: 'notes.txt', kind: 'text', text: 'milk, eggs', image: null, error: null },
      { ...file, name: 'photos', kind: 'text', text: null, image: null, error: "This isn't a file (folders can't be attached yet)." },
    ]);
    expect(chipTexts()).toEqual(['cat.png picture · 3 B', 'notes.txt text · 3 B', "photos text · 3 B This isn't a file (folders can't be attached yet)."]);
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
    expect(chipTexts()).toEqual(['big.log text · 3 B Only the first 10 characters are attached.']);
    await act(async () => type(box, 'Errors?'));
    await press(box, 'Enter');
    expect(saved[0].message.content).toBe('Errors?\n\nFile big.log:\n\nfirst part');
  });
});
