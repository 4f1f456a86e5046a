// What every page shows of a model download, and its buttons: the line with a bar; Pause and Cancel while
// it downloads or checks; Resume (or Retry after a failure) and Cancel while it stands; Cancel asks first.
import { useState } from 'react';
import { errorText } from '../core/ipc';
import { useStore } from '../ui/useStore';
import { downloadLineText } from './downloadLine';
import { modelDownloads, type Download } from './downloads';

export function useDownloads(): Download[] {
  const service = modelDownloads();
  return useStore(service, () => service.view());
}

export function Confirm({ text, yes, no, onYes, onNo }: { text: string; yes: string; no: string; onYes: () => void; onNo: () => void }) {
  return (
    <div className="confirm" role="alertdialog" aria-label={text}>
      <p>{text}</p>
      <div className="model-actions">
        <button type="button" className="danger" onClick={onYes}>
          {yes}
        </button>
        <button type="button" onClick={onNo}>
          {no}
        </button>
      </div>
    </div>
  );
}

export function DownloadControls({ d, name }: { d: Download; name: string }) {
  const service = modelDownloads();
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = (action: () => Promise<unknown>) => {
    setError(null);
    action().catch((e) => setError(errorText(e)));
  };
  const moving = d.state === 'downloading' || d.state === 'verifying';
  const line = downloadLineText(d);
  return (
    <div className="download">
      <p className={d.state === 'failed' ? 'problem download-line' : 'model-state download-line'} role="status" aria-label={`Download of ${name}`}>
        {line}
      </p>
      {d.state !== 'failed' &&
        (d.totalBytes > 0 ? (
          <progress aria-label={`Download of ${name}`} max={d.totalBytes} value={Math.min(d.receivedBytes, d.totalBytes)} />
        ) : (
          <progress aria-label={`Download of ${name}`} />
        ))}
      {error && <p className="problem">{error}</p>}
      {asking ? (
        <Confirm
          text={`Cancel the download of ${name}? What has downloaded so far is deleted.`}
          yes="Cancel download"
          no="Keep downloading"
          onYes={() => {
            setAsking(false);
            run(() => service.cancel(d.modelId));
          }}
          onNo={() => setAsking(false)}
        />
      ) : (
        <div className="model-actions">
          {moving ? (
            <button type="button" aria-label={`Pause the download of ${name}`} onClick={() => run(() => service.pause(d.modelId))}>
              Pause
            </button>
          ) : (
            <button type="button" className="primary" aria-label={`${d.state === 'failed' ? 'Retry' : 'Resume'} the download of ${name}`} onClick={() => run(() => service.resume(d.modelId))}>
              {d.state === 'failed' ? 'Retry' : 'Resume'}
            </button>
          )}
          <button type="button" aria-label={`Cancel the download of ${name}`} onClick={() => setAsking(true)}>
            Cancel
          </button>
        </div>
      )}
    </div>
  );
}
