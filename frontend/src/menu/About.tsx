// Help → About Velmoran: the app's name and version, in a dialog of the page.
import { useEffect, useRef } from 'react';
import { app } from '../core/commands';
import { useLoaded } from '../ui/useAsync';

export function About({ onClose }: { onClose: () => void }) {
  const version = useLoaded(() => app.version());
  const close = useRef<HTMLButtonElement>(null);
  useEffect(() => close.current?.focus(), []);
  return (
    <div className="dialog-backdrop" onClick={onClose}>
      <div
        role="dialog"
        aria-modal="true"
        aria-labelledby="about-title"
        className="dialog about"
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => e.key === 'Escape' && onClose()}
      >
        <h2 id="about-title">Velmoran</h2>
        <p>A desktop AI assistant.</p>
        <p className="about-version">{version.error ? `Version unknown: ${version.error}` : version.value ? `Version ${version.value}` : 'Version …'}</p>
        <button type="button" ref={close} onClick={onClose}>
          Close
        </button>
      </div>
    </div>
  );
}
