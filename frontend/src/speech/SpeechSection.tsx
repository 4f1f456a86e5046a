// The Speech section of Settings: which speech model dictation uses, and the larger model's download,
// cancel and removal through the app's downloads service.
import { useCallback, useEffect, useState } from 'react';
import { speech, type SpeechStatus } from '../core/commands';
import { errorText } from '../core/ipc';
import { modelDownloads } from '../models/downloads';
import { sizeText } from '../models/facts';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { kSpeechModelBytes, kSpeechModelId, kSpeechModelName, startSpeechModelDownload } from './model';

export const kSpeechLead =
  'Click the microphone next to Send, speak, and click it again: your words appear in the message box. Speech is turned into text on this computer; nothing you say is sent anywhere.';
export const kBuiltInText = 'Comes with the app. Fast; good for clear speech in English and common languages.';
export const betterText = () =>
  `${kSpeechModelName}, ${sizeText(kSpeechModelBytes)} download. Better with names, accents, noise and other languages (about 99, detected automatically). Used instead of the built-in one once downloaded.`;
export const kCancelQuestion = 'Cancel the download of the better speech model? What has downloaded so far is deleted.';
export const kRemoveQuestion = 'Remove the better speech model? Dictation goes back to the built-in one; you can download it again later.';
export const kCouldntCheck = "Couldn't check speech to text";
export const kDidntWork = "That didn't work";
export const kDownloadFailed = 'The download failed';

type Asking = 'cancel' | 'remove' | null;

export function SpeechSection() {
  const downloads = modelDownloads();
  const download = useStore(downloads, () => downloads.get(kSpeechModelId));
  const [status, setStatus] = useState<SpeechStatus | null>(null);
  const [statusError, setStatusError] = useState<string | null>(null);
  const [actionError, setActionError] = useState<string | null>(null);
  const [acting, setActing] = useState(false);
  const [asking, setAsking] = useState<Asking>(null);

  const check = useCallback(async () => {
    try {
      setStatus(await speech.status());
      setStatusError(null);
    } catch (e) {
      setStatusError(errorText(e) || kCouldntCheck);
    }
  }, []);
  const running = download?.state === 'downloading' || download?.state === 'verifying';
  // Asked when the page opens, and again when a download ended one way or another.
  const ended = download === undefined ? 'none' : running ? 'running' : download.state;
  useEffect(() => {
    if (ended !== 'running') void check();
  }, [ended, check]);

  const act = async (action: () => Promise<unknown>) => {
    setAsking(null);
    setActing(true);
    setActionError(null);
    try {
      await action();
    } catch (e) {
      setActionError(errorText(e) || kDidntWork);
    } finally {
      setActing(false);
      await check();
    }
  };

  let button;
  if (running)
    button = (
      <button type="button" disabled={acting} onClick={() => setAsking('cancel')}>
        Cancel
      </button>
    );
  else if (status?.better)
    button = (
      <button type="button" disabled={acting} onClick={() => setAsking('remove')}>
        Remove
      </button>
    );
  else
    button = (
      <button type="button" disabled={status === null || acting} onClick={() => void act(() => startSpeechModelDownload((d, r) => downloads.start(d, r)))}>
        {acting ? 'Starting…' : 'Download'}
      </button>
    );

  return (
    <section className="settings-section" aria-labelledby="settings-speech">
      <h2 id="settings-speech" tabIndex={-1}>
        Speech
      </h2>
      <p className="hint">{kSpeechLead}</p>
      <div className="speech-row">
        <div>
          <p>
            <strong>Built-in</strong> {status?.using === 'builtIn' && <span className="badge">In use</span>}
          </p>
          <p className="hint">{kBuiltInText}</p>
        </div>
      </div>
      <div className="speech-row">
        <div>
          <p>
            <strong>Better accuracy</strong> {status?.using === 'better' && <span className="badge">In use</span>}
          </p>
          <p className="hint">{betterText()}</p>
          {running && download && (
            <p>
              <progress max={download.totalBytes || kSpeechModelBytes} value={download.receivedBytes} /> {`${sizeText(download.receivedBytes)} of ${sizeText(download.totalBytes || kSpeechModelBytes)}`}
            </p>
          )}
          {download?.state === 'failed' && <Problem text={download.error || kDownloadFailed} />}
        </div>
        <div>{button}</div>
      </div>
      {asking && (
        <div className="confirm" role="alertdialog" aria-label={asking === 'cancel' ? 'Cancel download' : 'Remove'}>
          <p>{asking === 'cancel' ? kCancelQuestion : kRemoveQuestion}</p>
          <button type="button" autoFocus onClick={() => void act(() => (asking === 'cancel' ? downloads.cancel(kSpeechModelId) : downloads.remove(kSpeechModelId)))}>
            {asking === 'cancel' ? 'Cancel download' : 'Remove'}
          </button>{' '}
          <button type="button" onClick={() => setAsking(null)}>
            {asking === 'cancel' ? 'Keep downloading' : 'Keep'}
          </button>
        </div>
      )}
      <Problem text={statusError} />
      <Problem text={actionError} />
    </section>
  );
}
