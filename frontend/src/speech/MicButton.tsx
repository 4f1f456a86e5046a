// The microphone button beside Send, with what it shows under the message box: the offer of the speech
// model, the model's download, a note or an error. It renders its box's dictation controller.
import { useEffect, useState, type CSSProperties } from 'react';
import { sizeText } from '../models/facts';
import { Icon } from '../ui/Icon';
import { PlaceButton } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { clockText, Dictation, ringWidth, type MicState } from './dictation';
import { kSpeechModelBytes } from './model';

export const kOfferLead = 'Speak instead of typing.';
export const offerText = (bytes: number) => ` This needs a speech model (${sizeText(bytes)}), downloaded once. After that it works offline and nothing you say leaves this computer.`;

function label(s: MicState): string {
  if (s.kind === 'recording') return 'Stop and write it down (Esc cancels)';
  if (s.kind === 'transcribing') return 'Writing down what you said…';
  return 'Speak your message';
}

// What shows under the box for a state, or null.
export function MicPanel({ dictation, state }: { dictation: Dictation; state: MicState }) {
  if (state.kind === 'needsModel')
    return (
      <div className="mic-panel" role="dialog" aria-label="Speech model">
        <p>
          <strong>{kOfferLead}</strong>
          {offerText(kSpeechModelBytes)}
        </p>
        <button type="button" className="primary" onClick={() => void dictation.download()}>
          Download
        </button>{' '}
        <button type="button" onClick={() => dictation.close()}>
          Not now
        </button>
      </div>
    );
  if (state.kind === 'downloading')
    return (
      <div className="mic-panel" role="status">
        <p>{`Downloading the speech model… ${sizeText(state.received)} of ${sizeText(state.total)}`}</p>
        <progress max={state.total} value={state.received} />
      </div>
    );
  if (state.kind === 'error')
    return (
      <p className="mic-panel problem" role="alert" onClick={() => dictation.close()}>
        {state.message}
      </p>
    );
  if (state.kind === 'idle' && state.note !== null)
    return (
      <p className="mic-panel notice" role="status" onClick={() => dictation.close()}>
        {state.note} <PlaceButton sentence={state.note} />
      </p>
    );
  return null;
}

// The button and its panel; `write` puts the transcript into the box.
export function useDictation(write: (text: string) => void): Dictation {
  const [dictation] = useState(() => new Dictation(write));
  useEffect(() => {
    void dictation.load();
    return () => void dictation.dispose();
  }, [dictation]);
  return dictation;
}

export function MicButton({ dictation, disabled = false }: { dictation: Dictation; disabled?: boolean }) {
  const state = useStore(dictation, () => dictation.view());
  const recording = state.kind === 'recording';
  useEffect(() => {
    if (!recording) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      void dictation.cancel();
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [dictation, recording]);
  const text = label(state);
  const spinning = state.kind === 'starting' || state.kind === 'transcribing';
  const style = recording ? ({ '--ring': `${ringWidth(state.level)}px` } as CSSProperties) : undefined;
  return (
    <button
      type="button"
      className={recording ? 'mic recording' : 'mic'}
      aria-label={text}
      title={text}
      aria-pressed={recording}
      disabled={disabled || dictation.busy()}
      style={style}
      onClick={() => void dictation.click()}
    >
      {spinning ? <span className="spin" aria-hidden="true"><Icon name="refresh" /></span> : <Icon name={recording ? 'stop' : 'mic'} />}
      {recording && <span className="mic-clock">{clockText(state.seconds)}</span>}
    </button>
  );
}
