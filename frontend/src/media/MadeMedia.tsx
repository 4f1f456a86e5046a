// The pictures and videos an answer made, read from the core's stored files, each with a Save button.
import { useEffect, useState } from 'react';
import { media } from '../core/commands';
import { errorText } from '../core/ipc';
import { Problem } from '../ui/Problem';

function useStoredFile(id: string, read: (id: string) => Promise<ArrayBuffer>, type: string): { url: string | null; error: string | null } {
  const [state, setState] = useState<{ url: string | null; error: string | null }>({ url: null, error: null });
  useEffect(() => {
    let url: string | null = null;
    let gone = false;
    read(id).then(
      (bytes) => {
        if (gone) return;
        url = URL.createObjectURL(new Blob([bytes], { type }));
        setState({ url, error: null });
      },
      (e) => !gone && setState({ url: null, error: errorText(e) }),
    );
    return () => {
      gone = true;
      if (url) URL.revokeObjectURL(url);
    };
  }, [id, read, type]);
  return state;
}

function Made({ id, kind }: { id: string; kind: 'picture' | 'video' }) {
  const { url, error } = useStoredFile(id, kind === 'picture' ? media.picture : media.video, kind === 'picture' ? 'image/png' : 'video/webm');
  const [saveError, setSaveError] = useState<string | null>(null);
  const save = () => {
    setSaveError(null);
    (kind === 'picture' ? media.savePicture(id, 'picture') : media.saveVideo(id, 'video')).catch((e) => setSaveError(errorText(e)));
  };
  return (
    <figure className="made" data-id={id}>
      {url && (kind === 'picture' ? <img src={url} alt="Picture made for this answer" /> : <video src={url} controls aria-label="Video made for this answer" />)}
      <button type="button" onClick={save}>
        Save…
      </button>
      <Problem text={error ?? saveError ?? undefined} />
    </figure>
  );
}

export function MadeMedia({ pictures, videos }: { pictures: string[]; videos: string[] }) {
  if (pictures.length + videos.length === 0) return null;
  return (
    <div className="made-media">
      {pictures.map((id) => (
        <Made key={id} id={id} kind="picture" />
      ))}
      {videos.map((id) => (
        <Made key={id} id={id} kind="video" />
      ))}
    </div>
  );
}
