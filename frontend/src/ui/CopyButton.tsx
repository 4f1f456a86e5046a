// A Copy button: puts its text on the clipboard and says "Copied" until the focus leaves it.
import { useState } from 'react';
import { errorText } from '../core/ipc';

export function CopyButton({ text, label }: { text: string; label: string }) {
  const [shown, setShown] = useState('Copy');
  const copy = () =>
    navigator.clipboard.writeText(text).then(
      () => setShown('Copied'),
      (e) => setShown(`Copy failed: ${errorText(e)}`),
    );
  return (
    <button type="button" aria-label={label} onClick={() => void copy()} onBlur={() => setShown('Copy')}>
      {shown}
    </button>
  );
}
