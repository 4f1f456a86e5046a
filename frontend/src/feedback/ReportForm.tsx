// The crash banner, the "Report a problem" form and the notice after sending; they render the one
// report store.
import { useEffect, useRef, type ClipboardEvent } from 'react';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { kMaxPictures } from './pictures';
import { kCrashBanner, kCrashGoesAlong, kLogSwitch, kMaxReportChars, kPicturesWarning, reports } from './report';

export function CrashBanner() {
  const store = reports();
  const crash = useStore(store, () => store.view().crash);
  if (crash === null) return null;
  return (
    <div className="banner crash-banner" role="status">
      <span>{kCrashBanner}</span>{' '}
      <button type="button" onClick={() => void store.reportCrash()}>
        Report it
      </button>{' '}
      <button type="button" onClick={() => store.dismissCrash()}>
        Dismiss
      </button>
    </div>
  );
}

export function ReportNotice() {
  const store = reports();
  const notice = useStore(store, () => store.view().notice);
  if (!notice) return null;
  return (
    <p className="notice report-notice" role="status" onClick={() => store.closeNotice()}>
      {notice}
    </p>
  );
}

export function ReportForm() {
  const store = reports();
  const form = useStore(store, () => store.view().form);
  const picker = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  const open = form !== null;
  useEffect(() => {
    if (open) box.current?.focus();
  }, [open]);
  if (!form) return null;

  const onPaste = (e: ClipboardEvent<HTMLTextAreaElement>) => {
    const files = Array.from(e.clipboardData.items)
      .filter((i) => i.kind === 'file' && i.type.startsWith('image/'))
      .map((i) => i.getAsFile())
      .filter((f): f is File => f !== null);
    if (files.length === 0) return;
    e.preventDefault();
    void store.addPictures(files);
  };

  return (
    <div className="dialog-backdrop">
      <form
        className="dialog report-form"
        role="dialog"
        aria-label="Report a problem"
        onSubmit={(e) => {
          e.preventDefault();
          void store.send();
        }}
        onKeyDown={(e) => {
          if (e.key === 'Escape') store.cancel();
        }}
      >
        <h2>Report a problem</h2>
        {form.crash !== null && <p className="hint">{kCrashGoesAlong}</p>}
        <label htmlFor="report-text">What happened?</label>
        <textarea id="report-text" ref={box} rows={6} maxLength={kMaxReportChars} value={form.text} onChange={(e) => store.setText(e.target.value)} onPaste={onPaste} />
        <ul className="report-pictures" aria-label="Pictures">
          {form.images.map((src, i) => (
            <li key={`${i}-${src.length}`}>
              <img src={src} alt={`Picture ${i + 1}`} />
              <button type="button" aria-label={`Remove picture ${i + 1}`} onClick={() => store.removePicture(i)}>
                Remove
              </button>
            </li>
          ))}
        </ul>
        {form.images.length < kMaxPictures && (
          <>
            <button type="button" onClick={() => picker.current?.click()}>
              Add image
            </button>
            <input
              ref={picker}
              type="file"
              accept="image/*"
              multiple
              hidden
              onChange={(e) => {
                const files = Array.from(e.target.files ?? []);
                e.target.value = '';
                void store.addPictures(files);
              }}
            />
          </>
        )}
        <p className="hint">{kPicturesWarning}</p>
        <p className="report-logs">
          <label>
            <input type="checkbox" checked={form.includeLogs} onChange={(e) => store.setIncludeLogs(e.target.checked)} /> {kLogSwitch}
          </label>{' '}
          {form.logs === null ? (
            <button type="button" className="link" onClick={() => void store.showLogs()}>
              View
            </button>
          ) : (
            <button type="button" className="link" onClick={() => store.hideLogs()}>
              Hide
            </button>
          )}
        </p>
        {form.logs !== null && <pre className="report-log-text">{form.logs}</pre>}
        <Problem text={form.logsError} />
        <Problem text={form.error} />
        <p className="dialog-actions">
          <button type="submit" className="primary" disabled={!store.canSend()}>
            {form.sending ? 'Sending…' : 'Send report'}
          </button>{' '}
          <button type="button" disabled={form.sending} onClick={() => store.cancel()}>
            Cancel
          </button>
        </p>
      </form>
    </div>
  );
}
