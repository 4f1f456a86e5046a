// A refusal or failure as the core worded it, announced when it appears and scrolled into view, so a
// form's error below the fold is not missed.
import { useEffect, useRef } from 'react';

export function Problem({ text }: { text: string | null | undefined }) {
  const el = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (text) el.current?.scrollIntoView?.({ block: 'nearest' });
  }, [text]);
  if (!text) return null;
  return (
    <p className="problem" role="alert" ref={el}>
      {text}
    </p>
  );
}
