// @vitest-environment happy-dom
// Dictation on a fake core: the microphone button's states from click to written text, the offer and
// download of the larger model, the Speech section of Settings, and where the text goes in the box.
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { kCouldntWrite, kNoteMs, kNothingHeard, kSpeechReady, kTip, kTipShownKey, clockText, ringWidth, writeInto } from '../../src/speech/dictation';
import { kSpeechDidntDownload, kSpeechModelBytes, kSpeechModelFile, kSpeechModelId } from '../../src/speech/model';
import { kOfferLead, offerText } from '../../src/speech/MicButton';
import { betterText, kBuiltInText, kCancelQuestion, kCouldntCheck, kDidntWork, kRemoveQuestion, kSpeechLead } from '../../src/speech/SpeechSection';
import { sizeText } from '../../src/models/facts';
import { deferred, type FakeCore, type Handler } from '../fake-core';
import { chatCore, startChat, waitingAnswer } from '../chat/helpers';
import { alerts, button, click, mount, press, screen, settle, texts, typeIn } from '../user';
import { useScreen } from '../user';

useScreen();

const ready = { modelReady: true, using: 'builtIn', better: false, recording: false };

function speechCore(extra: Record<string, Handler> = {}) {
  return chatCore({
    speech_status: () => ready,
    speech_start: () => null,
    speech_stop: () => 'hello',
    speech_cancel: () => null,
    models_scan: () => [],
    mlx_supported: () => false,
    hardware_probe: () => Promise.reject('no probe here'),
    account_has_token: () => false,
    servers_list: () => [],
    model_save_info: () => null,
    model_download: () => null,
    model_cancel: () => null,
    model_delete: () => null,
    'plugin:app|identifier': () => 'com.velmoran.app',
    ...extra,
  }).core;
}

const mic = () => screen.host.querySelector('button.mic') as HTMLButtonElement;
const box = () => screen.host.querySelector('#composer-text') as HTMLTextAreaElement;
const event = async (core: FakeCore, name: string, payload: unknown) => {
  await act(async () => core.event(name, payload));
  await settle();
};

async function dictate(core: FakeCore) {
  await click(mic());
  expect(mic().getAttribute('aria-label')).toBe('Stop and write it down (Esc cancels)');
  await click(mic());
}

describe('the microphone button', () => {
  afterEach(() => vi.useRealTimers());

  it('offers the model without one, and a click on the button or "Not now" closes the offer', async () => {
    const core = speechCore({ speech_status: () => ({ ...ready, modelReady: false, using: null }) });
    await mount(core);
    expect(mic().getAttribute('aria-label')).toBe('Speak your message');
    expect(mic().title).toBe('Speak your message');
    await click(mic());
    expect(screen.host.textContent).toContain(kOfferLead + offerText(kSpeechModelBytes));
    expect(screen.host.textContent).toContain('(574 MB)');
    await click(mic());
    expect(screen.host.textContent).not.toContain(kOfferLead);
    await click(mic());
    await click(button('Not now'));
    expect(screen.host.textContent).not.toContain(kOfferLead);
    expect(core.called('speech_start')).toHaveLength(0);
  });

  it('starts one recording for a second click made while the first still asks for the status', async () => {
    const status = deferred<typeof ready>();
    const core = speechCore({ speech_status: () => status.promise });
    await mount(core);
    await click(mic());
    await click(mic());
    await act(async () => status.resolve(ready));
    await settle();
    expect(core.called('speech_status')).toHaveLength(1);
    expect(core.called('speech_start')).toHaveLength(1);
    expect(mic().getAttribute('aria-label')).toBe('Stop and write it down (Esc cancels)');
  });

  it('writes the transcript where the caret is, with one blank on each side, and gives the box the focus', async () => {
    const core = speechCore({ speech_stop: () => '  hello \n' });
    await mount(core);
    await typeIn(box(), 'Hithere');
    await act(async () => box().setSelectionRange(2, 2));
    await dictate(core);
    expect(box().value).toBe('Hi hello there');
    expect(document.activeElement).toBe(box());
    expect(box().selectionStart).toBe('Hi hello '.length);
  });

  it.each([
    ['silence', () => '   ', kNothingHeard],
    ['a failure without text', () => Promise.reject(''), kCouldntWrite],
    ['a failure with text', () => Promise.reject('The microphone went away.'), 'The microphone went away.'],
  ])('ends %s with its sentence and writes nothing', async (_, stop, sentence) => {
    const core = speechCore({ speech_stop: stop });
    await mount(core);
    await typeIn(box(), 'Keep me');
    await dictate(core);
    expect(alerts()).toContain(sentence);
    expect(box().value).toBe('Keep me');
  });

  it('shows the tip once, after the first dictation with the built-in model', async () => {
    const core = speechCore();
    await mount(core);
    await dictate(core);
    expect(texts('.mic-panel')[0]).toContain(kTip);
    expect(localStorage.getItem(kTipShownKey)).toBe('1');
    await click(screen.host.querySelector('.mic-panel'));
    expect(screen.host.querySelector('.mic-panel')).toBeNull();
    await dictate(core);
    expect(screen.host.querySelector('.mic-panel')).toBeNull();
    expect(box().value).toBe('hello hello');
  });

  it('does not show the tip after a dictation with the better model', async () => {
    const core = speechCore({ speech_status: () => ({ ...ready, using: 'better', better: true }) });
    await mount(core);
    await dictate(core);
    expect(screen.host.querySelector('.mic-panel')).toBeNull();
    expect(localStorage.getItem(kTipShownKey)).toBeNull();
  });

  it('cancels on Escape only while recording', async () => {
    const stop = deferred<string>();
    const core = speechCore({ speech_stop: () => stop.promise });
    await mount(core);
    await click(mic());
    await press(box(), 'Escape');
    expect(core.called('speech_cancel')).toHaveLength(1);
    expect(mic().getAttribute('aria-label')).toBe('Speak your message');
    await click(mic());
    await click(mic());
    expect(mic().getAttribute('aria-label')).toBe('Writing down what you said…');
    expect(mic().disabled).toBe(true);
    await press(box(), 'Escape');
    expect(core.called('speech_cancel')).toHaveLength(1);
    await act(async () => stop.resolve('done'));
    await settle();
    expect(box().value).toBe('done');
  });

  it("leaves an answer being written alone when Escape cancels a recording", async () => {
    const core = speechCore(waitingAnswer('So far'));
    await startChat(core, 'Go on');
    await click(mic());
    expect(mic().getAttribute('aria-label')).toBe('Stop and write it down (Esc cancels)');
    await press(box(), 'Escape');
    expect(core.called('speech_cancel')).toHaveLength(1);
    expect(core.called('cloud_chat_cancel')).toHaveLength(0);
    // Without a recording, Escape stops the answer as before.
    await press(box(), 'Escape');
    expect(core.called('cloud_chat_cancel')).toHaveLength(1);
  });

  it('follows the level only while recording, as a clock and a ring', async () => {
    const core = speechCore();
    await mount(core);
    await event(core, 'speech-level', { seconds: 3, level: 0.5 });
    expect(screen.host.querySelector('.mic-clock')).toBeNull();
    await click(mic());
    expect(texts('.mic-clock')).toEqual(['0:00']);
    await event(core, 'speech-level', { seconds: 75.4, level: 0.1 });
    expect(texts('.mic-clock')).toEqual(['1:15']);
    expect(mic().style.getPropertyValue('--ring')).toBe(`${2 + Math.round(0.3 * 6)}px`);
  });

  it('cancels a running recording and stops listening when the box goes away', async () => {
    const core = speechCore();
    await mount(core);
    await click(mic());
    const root = screen.root!;
    await act(async () => root.unmount());
    screen.root = null;
    await settle();
    expect(core.called('speech_cancel')).toHaveLength(1);
    expect(core.listeners.get('speech-level')?.size ?? 0).toBe(0);
  });

  // Only the test flavour reads a source a test put into the page.
  it.each([
    ['without release data', undefined],
    ['with a source injected outside the test flavour', { url: 'https://127.0.0.1:9/whisper.bin', sha256: 'ab'.repeat(32) }],
  ])('refuses the download at once %s', async (_, injected) => {
    (window as any).__velmoranSpeechModel = injected;
    try {
      const core = speechCore({ speech_status: () => ({ ...ready, modelReady: false, using: null }) });
      await mount(core);
      await click(mic());
      await click(button('Download'));
      expect(alerts()).toContain(kSpeechDidntDownload);
      expect(core.called('model_download')).toHaveLength(0);
    } finally {
      delete (window as any).__velmoranSpeechModel;
    }
  });

  it('downloads from the source a test flavour injects, and follows the download to its end', async () => {
    const sha = 'ab'.repeat(32);
    (window as any).__velmoranSpeechModel = { url: 'https://127.0.0.1:9/whisper.bin', sha256: sha };
    try {
      const core = speechCore({ speech_status: () => ({ ...ready, modelReady: false, using: null }), 'plugin:app|identifier': () => 'com.velmoran.app.test' });
      await mount(core);
      await click(mic());
      await click(button('Download'));
      expect(core.called('model_save_info')[0]).toEqual({ modelId: kSpeechModelId, info: expect.objectContaining({ kind: 'speech', id: kSpeechModelId, name: 'Whisper large-v3-turbo' }) });
      expect(core.called('model_download')).toEqual([
        { request: { modelId: kSpeechModelId, files: [{ url: 'https://127.0.0.1:9/whisper.bin', name: kSpeechModelFile, sizeBytes: 574_041_195, sha256: sha }], sha256: null } },
      ]);
      expect(texts('.mic-panel')).toEqual(['Downloading the speech model… 0 bytes of 574 MB']);
      await event(core, 'download-progress', { modelId: kSpeechModelId, state: 'downloading', receivedBytes: 100_000_000, totalBytes: 0 });
      expect(texts('.mic-panel')).toEqual(['Downloading the speech model… 100 MB of 574 MB']);
      expect(mic().disabled).toBe(true);
      // Another model's events are not this one's.
      await event(core, 'download-progress', { modelId: 'qwen', state: 'done', receivedBytes: 1, totalBytes: 1 });
      expect(texts('.mic-panel')).toEqual(['Downloading the speech model… 100 MB of 574 MB']);
      vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
      await act(async () => core.event('download-progress', { modelId: kSpeechModelId, state: 'done', receivedBytes: 574_041_195, totalBytes: 574_041_195 }));
      expect(texts('.mic-panel')[0]).toContain(kSpeechReady);
      await act(async () => void vi.advanceTimersByTime(kNoteMs));
      expect(screen.host.querySelector('.mic-panel')).toBeNull();
      vi.useRealTimers();
    } finally {
      delete (window as any).__velmoranSpeechModel;
    }
  });

  it('moves to an error for a failed or cancelled download', async () => {
    const core = speechCore();
    await mount(core);
    await event(core, 'download-progress', { modelId: kSpeechModelId, state: 'failed', receivedBytes: 1, totalBytes: 2, error: 'The file did not match its checksum.' });
    expect(alerts()).toContain('The file did not match its checksum.');
    await event(core, 'download-progress', { modelId: kSpeechModelId, state: 'cancelled', receivedBytes: 0, totalBytes: 0 });
    expect(alerts()).toContain(kSpeechDidntDownload);
  });
});

describe('what dictation shows', () => {
  it.each([
    // value, selection, text, written, caret
    ['Hithere', [2, 2], 'hello', 'Hi hello there', 9],
    ['', [0, 0], 'hello', 'hello', 5],
    ['Hi ', [3, 3], 'hello', 'Hi hello', 8],
    ['Hi  there', [3, 3], 'hello', 'Hi hello there', 8],
    ['Hi there', [3, 8], 'you', 'Hi you', 6],
    ['Hi\n', [null, null], 'hello', 'Hi\nhello', 8],
    ['Hi', [null, null], 'hello', 'Hi hello', 8],
  ] as const)('%j at %j', (value, [start, end], text, written, caret) => {
    expect(writeInto(value, start, end, text)).toEqual({ value: written, caret });
  });

  it('writes the clock, the ring and the sizes', () => {
    expect([0, 9.9, 60, 605].map(clockText)).toEqual(['0:00', '0:09', '1:00', '10:05']);
    expect([0, 0.05, 0.2, 0.25, 1].map(ringWidth)).toEqual([2, 3, 6, 7, 8]);
    expect([574_041_195, 1_500_000_000, 12_400_000_000, 999, 4_200].map(sizeText)).toEqual(['574 MB', '1.5 GB', '12 GB', '999 bytes', '4 KB']);
  });
});

describe('the Speech section of Settings', () => {
  async function openSpeech(core: FakeCore) {
    await mount(core);
    await click(button('Settings'));
  }
  const section = () => screen.host.querySelector('[aria-labelledby="settings-speech"]') as HTMLElement;

  it('shows the two models with the one in use, and downloads with the release data or says why not', async () => {
    const core = speechCore();
    await openSpeech(core);
    expect(section().textContent).toContain(kSpeechLead);
    expect(section().textContent).toContain(kBuiltInText);
    expect(section().textContent).toContain(betterText());
    expect(betterText()).toContain('Whisper large-v3-turbo, 574 MB download.');
    expect(texts('.badge', section())).toEqual(['In use']);
    expect(section().querySelector('.speech-row .badge')?.closest('.speech-row')?.textContent).toContain('Built-in');
    await click(button('Download', section()));
    expect(alerts(section())).toContain(kSpeechDidntDownload);
  });

  it('keeps Download disabled until the status is known, and says when it cannot be checked', async () => {
    const status = deferred<unknown>();
    const core = speechCore({ speech_status: () => status.promise });
    await openSpeech(core);
    expect(button('Download', section())?.disabled).toBe(true);
    await act(async () => status.reject(''));
    await settle();
    expect(alerts(section())).toContain(kCouldntCheck);
  });

  it('removes the better model after asking, and cancels its download after asking', async () => {
    let better = true;
    const core = speechCore({
      speech_status: () => ({ ...ready, using: better ? 'better' : 'builtIn', better }),
      model_delete: () => {
        better = false;
        return null;
      },
    });
    await openSpeech(core);
    await click(button('Remove', section()));
    expect(section().textContent).toContain(kRemoveQuestion);
    await click(button('Keep', section()));
    expect(core.called('model_delete')).toHaveLength(0);
    await click(button('Remove', section()));
    await click(Array.from(section().querySelectorAll('[role="alertdialog"] button')).find((b) => b.textContent === 'Remove'));
    expect(core.called('model_delete')).toEqual([{ modelId: kSpeechModelId }]);
    expect(button('Download', section())).toBeDefined();

    await event(core, 'download-progress', { modelId: kSpeechModelId, state: 'downloading', receivedBytes: 287_000_000, totalBytes: kSpeechModelBytes });
    expect(section().querySelector('progress')?.getAttribute('value')).toBe('287000000');
    expect(section().textContent).toContain('287 MB of 574 MB');
    await click(button('Cancel', section()));
    expect(section().textContent).toContain(kCancelQuestion);
    await click(button('Keep downloading', section()));
    await click(button('Cancel', section()));
    await click(button('Cancel download', section()));
    expect(core.called('model_cancel')).toEqual([{ modelId: kSpeechModelId }]);
  });

  it('shows a failed download and a failed action', async () => {
    const core = speechCore({ model_delete: () => Promise.reject(''), speech_status: () => ({ ...ready, using: 'better', better: true }) });
    await openSpeech(core);
    await click(button('Remove', section()));
    await click(Array.from(section().querySelectorAll('[role="alertdialog"] button')).find((b) => b.textContent === 'Remove'));
    expect(alerts(section())).toContain(kDidntWork);
    await event(core, 'download-progress', { modelId: kSpeechModelId, state: 'failed', receivedBytes: 5, totalBytes: kSpeechModelBytes, error: null });
    expect(alerts(section())).toContain('The download failed');
  });
});
