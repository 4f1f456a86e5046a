// @vitest-environment happy-dom
// The crash banner, the report form and the page's error logging, on a fake core: what is sent, which
// pictures go, when the pending crash is forgotten, and how errors are described without their texts.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { describeError, installErrorLogging, kindOf, linkFailed } from '../../src/feedback/errors';
import { isKeptPicture } from '../../src/feedback/pictures';
import { kCaptureLimitMs, kCouldntSend, kCrashBanner, kCrashGoesAlong, kNoticeMs, kNothingLogged, kPicturesWarning, kSent, reports } from '../../src/feedback/report';
import { useBridge } from '../../src/core/ipc';
import { FakeCore, type Handler } from '../fake-core';
import { alerts, button, click, field, mount, screen, settle, texts, typeIn, useScreen } from '../user';

const kShot = 'data:image/jpeg;base64,/9j/c2hvdA==';
const kPng = 'data:image/png;base64,iVBORw0KGgo=';

function core(handlers: Record<string, Handler> = {}) {
  return new FakeCore({
    'plugin:app|version': () => '0.3.0',
    'plugin:app|identifier': () => 'com.velmoran.app',
    conversations_list: () => [],
    account_has_token: () => false,
    feedback_pending_crash: () => null,
    feedback_forget_crash: () => null,
    feedback_logs: () => '',
    feedback_send: () => null,
    feedback_log_error: () => null,
    ...handlers,
  });
}

// What the window does, put in by the test: the capture answers `shot` (or fails), and anything that
// isn't a PNG or JPEG turns into a JPEG of its own.
function windowDeps(shot: string | Error = kShot) {
  const converted: string[] = [];
  reports().configure({
    frames: async () => {},
    capture: async () => {
      if (shot instanceof Error) throw shot;
      return shot;
    },
    convert: async (url) => {
      if (url.includes('broken')) throw new Error('unreadable');
      converted.push(url);
      return `data:image/jpeg;base64,${btoa(url.slice(0, 12))}`;
    },
  });
  return converted;
}

const picture = (type: string, body: string) => new File([body], `p.${type.split('/')[1]}`, { type });
const sent = (c: FakeCore) => c.called('feedback_send').map((a) => a.report);

describe('the report form', () => {
  useScreen();

  async function openForm(c: FakeCore, shot: string | Error = kShot) {
    await mount(c);
    windowDeps(shot);
    await click(button('Velmoran'));
    await click(button('Report a problem'));
    await settle();
  }

  it('shows the banner for a pending crash; Dismiss forgets it', async () => {
    const c = core({ feedback_pending_crash: () => 'panicked at main.cpp' });
    await mount(c);
    expect(screen.host.textContent).toContain(kCrashBanner);
    await click(button('Dismiss'));
    expect(screen.host.textContent).not.toContain(kCrashBanner);
    expect(c.called('feedback_forget_crash')).toHaveLength(1);
  });

  it('sends the crash with a report from the banner and forgets it only when the sending worked', async () => {
    let fail = true;
    const c = core({
      feedback_pending_crash: () => 'panicked at main.cpp',
      feedback_send: () => {
        if (fail) throw 'The account website could not be reached.';
        return null;
      },
    });
    await mount(c);
    windowDeps();
    await click(button('Report it'));
    expect(screen.host.textContent).toContain(kCrashGoesAlong);
    expect(screen.host.textContent).not.toContain(kCrashBanner);
    await typeIn(field('What happened?'), '  It closed by itself  ');
    await click(button('Send report'));
    expect(alerts()).toContain(`${kCouldntSend}: The account website could not be reached.`);
    expect(c.called('feedback_forget_crash')).toHaveLength(0);
    expect(screen.host.querySelector('[role="dialog"]')).not.toBeNull();

    fail = false;
    await click(button('Send report'));
    expect(sent(c)[1]).toEqual({ text: 'It closed by itself', images: [kShot], model: null, includeLogs: true, crash: 'panicked at main.cpp' });
    expect(c.called('feedback_forget_crash')).toHaveLength(1);
    expect(screen.host.querySelector('[role="dialog"]')).toBeNull();
    expect(texts('.report-notice')).toEqual([kSent]);
  });

  it('closes the app menu on a click elsewhere and on Escape', async () => {
    await mount(core());
    await click(button('Velmoran'));
    expect(button('Report a problem')).toBeDefined();
    await act(async () => void document.body.dispatchEvent(new Event('pointerdown', { bubbles: true })));
    expect(button('Report a problem')).toBeUndefined();
    await click(button('Velmoran'));
    await act(async () => void document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
    expect(button('Report a problem')).toBeUndefined();
  });

  it('readies the capture as the app menu opens, and opens the menu when that fails', async () => {
    await mount(core());
    let prepared = 0;
    reports().configure({
      prepare: async () => {
        prepared++;
        throw new Error('no fonts');
      },
    });
    await click(button('Velmoran'));
    expect(prepared).toBe(1);
    expect(button('Report a problem')).toBeDefined();
    // Closing it readies nothing.
    await click(button('Velmoran'));
    expect(prepared).toBe(1);
  });

  it('opens one form at a time, without a picture when the capture fails', async () => {
    const c = core();
    await openForm(c, new Error('tainted'));
    expect(screen.host.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    expect(screen.host.querySelectorAll('.report-pictures img')).toHaveLength(0);
    await act(async () => void (await reports().open({ text: 'second' })));
    expect(screen.host.querySelectorAll('[role="dialog"]')).toHaveLength(1);
    expect((field('What happened?') as HTMLTextAreaElement).value).toBe('');
    expect(screen.host.textContent).toContain(kPicturesWarning);
    expect(screen.host.textContent).not.toContain(kCrashGoesAlong);
  });

  it('opens without the capture when it takes longer than its limit', async () => {
    const c = core();
    await mount(c);
    reports().configure({ frames: async () => {}, capture: () => new Promise(() => {}) });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const opening = reports().open();
      // The limit starts once the two frames have passed.
      await act(async () => {
        for (let i = 0; i < 5; i++) await Promise.resolve();
      });
      await act(async () => void vi.advanceTimersByTime(kCaptureLimitMs - 1));
      expect(reports().view()).toMatchObject({ opening: true, form: null });
      await act(async () => void vi.advanceTimersByTime(1));
      await act(() => opening);
      expect(reports().view().form?.images).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it('keeps at most three pictures, sends a pasted GIF as a JPEG, skips unreadable ones', async () => {
    const c = core();
    await openForm(c);
    const store = reports();
    await act(() => store.addPictures([picture('image/gif', 'GIF89a'), picture('image/x-broken', 'broken'), picture('image/png', 'png')]));
    const images = store.view().form!.images;
    expect(images).toHaveLength(3);
    expect(images[0]).toBe(kShot);
    expect(images.every(isKeptPicture)).toBe(true);
    expect(images[1]).toMatch(/^data:image\/jpeg;base64,/);
    // The PNG file stays a PNG.
    expect(images[2]).toMatch(/^data:image\/png;base64,/);
    expect(button('Add image')).toBeUndefined();
    // A fourth is refused.
    await act(() => store.addPictures([picture('image/png', 'more')]));
    expect(store.view().form!.images).toHaveLength(3);
    await click(button('Remove picture 1'));
    expect(store.view().form!.images).toEqual(images.slice(1));
    expect(button('Add image')).toBeDefined();
  });

  it('sends includeLogs false with the switch off; View and Hide show the log tail', async () => {
    const c = core();
    await openForm(c);
    await click(button('View'));
    expect(screen.host.textContent).toContain(kNothingLogged);
    await click(button('Hide'));
    expect(screen.host.textContent).not.toContain(kNothingLogged);
    const box = screen.host.querySelector('.report-logs input') as HTMLInputElement;
    await click(box);
    expect(button('Send report')?.disabled).toBe(true);
    await typeIn(field('What happened?'), '   ');
    expect(button('Send report')?.disabled).toBe(true);
    await typeIn(field('What happened?'), 'x'.repeat(6000));
    await click(button('Send report'));
    expect(sent(c)).toHaveLength(1);
    expect(sent(c)[0].includeLogs).toBe(false);
    expect(sent(c)[0].text).toHaveLength(5000);
    expect(sent(c)[0].crash).toBeNull();
    expect(c.called('feedback_forget_crash')).toHaveLength(0);
  });

  it('lets the notice close by a click or after 8 seconds, and Cancel close the form', async () => {
    const c = core();
    await openForm(c);
    await click(button('Cancel'));
    expect(screen.host.querySelector('[role="dialog"]')).toBeNull();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      await act(async () => void (await reports().open({ text: 'It froze' })));
      await act(() => reports().send());
      expect(texts('.report-notice')).toEqual([kSent]);
      await act(async () => void vi.advanceTimersByTime(kNoticeMs - 1));
      expect(texts('.report-notice')).toEqual([kSent]);
      await act(async () => void vi.advanceTimersByTime(1));
      expect(texts('.report-notice')).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });
});

// Stacks as WebKit writes them: "name@url:line:column", an empty name for code at the top of a
// file, native frames without a place.
const kWebKitStack = [
  'handleClick@app://localhost/assets/index-Bx1.js:40:18027',
  'dispatch@app://localhost/assets/index-Bx1.js:9:1234',
  'dispatchEvent@[native code]',
  '@app://localhost/assets/index-Bx1.js:1:50',
  'module code@app://localhost/assets/index-Bx1.js:1:2',
  'promiseReactionJob@[native code]',
  'last@app://localhost/assets/index-Bx1.js:7:7',
].join('\n');

describe('the description of an error', () => {
  afterEach(() => useBridge(null));

  it.each([
    ['a TypeError with a WebKit stack', Object.assign(new TypeError('the key sk-secret'), { stack: kWebKitStack }), null,
      'TypeError at app://localhost/assets/index-Bx1.js:40:18027 at app://localhost/assets/index-Bx1.js:9:1234 at app://localhost/assets/index-Bx1.js:1:50 at app://localhost/assets/index-Bx1.js:1:2 at app://localhost/assets/index-Bx1.js:7:7'],
    ['a stack with no place gets the event\'s', Object.assign(new RangeError('x'), { stack: 'f@[native code]' }), 'app://localhost/a.js:3:4', 'RangeError at app://localhost/a.js:3:4'],
    ['a V8 stack keeps its message line out', Object.assign(new Error('see http://h/x.js:1:2'), { stack: 'Error: see http://h/x.js:1:2\n    at f (app://localhost/a.js:5:6)' }), null, 'Error at app://localhost/a.js:5:6'],
    ['a thrown string', 'the chat text', 'app://localhost/a.js:1:1', 'string at app://localhost/a.js:1:1'],
    ['a thrown null', null, null, 'null'],
    ['a custom name', Object.assign(new Error('m'), { name: 'CommandError', stack: '' }), null, 'CommandError'],
  ])('%s', (_, value, place, expected) => {
    expect(describeError(value, place)).toBe(expected);
    expect(expected).not.toContain('secret');
  });

  it('logs uncaught errors, unhandled rejections and failed links, and lets a failed call go', async () => {
    const c = core({
      feedback_log_error: (a) => {
        if (a.message.startsWith('unhandled')) throw 'log is full';
        return null;
      },
    });
    useBridge(c.bridge());
    const stop = installErrorLogging(window);
    const error = Object.assign(new TypeError('secret text'), { stack: 'f@app://localhost/a.js:2:3' });
    window.dispatchEvent(new ErrorEvent('error', { error, message: 'secret text', filename: 'app://localhost/a.js', lineno: 9, colno: 9 }));
    const rejection = new Event('unhandledrejection') as Event & { reason: unknown };
    rejection.reason = 'secret text';
    window.dispatchEvent(rejection);
    linkFailed(new Error('no browser'));
    await settle();
    stop();
    expect(c.called('feedback_log_error').map((a) => a.message)).toEqual([
      'TypeError at app://localhost/a.js:2:3',
      'unhandled string',
      'opening a link in the browser failed (Error)',
    ]);
    expect(kindOf(new DOMException('x', 'AbortError'))).toBe('AbortError');
  });

  it('logs nothing outside the window', async () => {
    useBridge(null);
    expect(() => linkFailed(new Error('x'))).not.toThrow();
    await settle();
  });
});
