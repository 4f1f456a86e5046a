// A refusal or failure as the core worded it, announced when it appears and scrolled into view, so a
// form's error below the fold is not missed. A sentence that names a place of the app ("Settings →
// Account", "the Account page") gets a button that opens it.
import { useEffect, useRef } from 'react';
import { openPlace, placeIn } from './places';

export function PlaceButton({ sentence }: { sentence: string }) {
  const place = placeIn(sentence);
  if (!place) return null;
  return (
    <button type="button" className="place" onClick={() => openPlace(place)}>
      Open {place} settings
    </button>
  );
}

export function Problem({ text }: { text: string | null | undefined }) {
  const el = useRef<HTMLParagraphElement>(null);
  useEffect(() => {
    if (text) el.current?.scrollIntoView?.({ block: 'nearest' });
  }, [text]);
  if (!text) return null;
  return (
    <div className="problem-line">
      <p className="problem" role="alert" ref={el}>
        {text}
      </p>
      <PlaceButton sentence={text} />
    </div>
  );
}
