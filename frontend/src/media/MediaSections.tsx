// The Image generation and Video generation sections of Settings: the makers' models with what each
// needs and how fast it is here, their downloads, the model in use, and for pictures where they are made
// and their usual shape and size.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { accountState } from '../account/state';
import { permissions } from '../chat/permissions';
import { errorText } from '../core/ipc';
import { Confirm, DownloadControls } from '../models/DownloadControls';
import { modelDownloads } from '../models/downloads';
import { sizeText } from '../models/facts';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import type { MediaModel, VideoModel } from './catalogue';
import { mediaMaker, type ImageRow, type VideoRow } from './maker';
import { durationText, imageEstimate, kShapeLabels, kShapes, type SizeChoice } from './sizes';

export const kImageLead =
  'Ask in a chat for a picture (“draw…”, “make an image of…”) and the AI makes it after you allow it. Pictures are saved on this computer.';
export const kVideoLead =
  'Ask in a chat for a short video (“make a video of…”, “animate this picture”) and the AI makes it on this computer, after you allow it. Video is experimental: quality and speed depend on the model and this computer.';
export const kNoCardForVideo = 'This computer has no graphics card the engine can use, so a video would take hours. Video needs a recent Mac or a graphics card.';
export const kSizeLabels: Record<SizeChoice, string> = {
  large: 'Large · about 1 megapixel · best detail',
  medium: 'Medium · about 0.6 megapixels · about twice as fast',
  small: 'Small · about 0.25 megapixels · about 3–4 times as fast',
};
// Above this a picture here is not practical, and no model is recommended.
const kPracticalSeconds = 600;

const budgetText = (gb: number) => (gb < 10 ? (Math.round(gb * 10) / 10).toString() : Math.round(gb).toString());

function useMaker() {
  const maker = mediaMaker();
  return { maker, view: useStore(maker, () => maker.view()) };
}

// The actions of a row: its download, or Use and Delete when installed, or Download.
function RowActions({ model, installed, inUse, canUse, onUse, what }: { model: MediaModel; installed: boolean; inUse: boolean; canUse: boolean; onUse: () => void; what: string }) {
  const maker = mediaMaker();
  const downloads = modelDownloads();
  const download = useStore(downloads, () => downloads.get(model.id));
  const [asking, setAsking] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const run = (action: () => Promise<unknown>) => {
    setError(null);
    action().catch((e) => setError(errorText(e)));
  };
  if (download) return <DownloadControls d={download} name={model.name} />;
  if (installed) {
    return (
      <div>
        {asking ? (
          <Confirm
            text={`Delete the ${what} ${model.name} from this computer? You can download it again later.`}
            yes="Delete"
            no="Keep"
            onYes={() => {
              setAsking(false);
              run(() => downloads.remove(model.id));
            }}
            onNo={() => setAsking(false)}
          />
        ) : (
          <div className="model-actions">
            {!inUse && canUse && (
              <button type="button" className="primary" aria-label={`Use ${model.name}`} onClick={onUse}>
                Use this model
              </button>
            )}
            <button type="button" aria-label={`Delete ${model.name}`} onClick={() => setAsking(true)}>
              Delete
            </button>
          </div>
        )}
        <Problem text={error ?? undefined} />
      </div>
    );
  }
  return (
    <div>
      <div className="model-actions">
        <button type="button" aria-label={`Download ${model.name}`} onClick={() => run(() => maker.download(model))}>
          Download · {sizeText(maker.downloadSize(model))}
        </button>
      </div>
      <Problem text={error ?? undefined} />
    </div>
  );
}

function ImageModelRow({ row, recommended, inUse }: { row: ImageRow; recommended: boolean; inUse: boolean }) {
  const { maker, view } = useMaker();
  const m = row.model;
  const budget = view.machine.imageBudgetGB;
  return (
    <li className="model-row" aria-label={m.name}>
      <p>
        <strong>{m.name}</strong> · {m.maker}
        {recommended && <span className="badge"> Recommended for this computer</span>}
        {row.installed && <span className="badge"> {inUse ? 'In use' : 'Downloaded'}</span>}
        {m.personalOnly && <span className="badge"> Personal, non-commercial use only</span>}
        {!row.fits && <span className="badge"> Too big for this computer</span>}
      </p>
      {!row.fits && (
        <p className="problem">{`Needs about ${m.memoryGB} GB while drawing; this computer has about ${budgetText(budget)} GB for models, so it may fail or slow everything down.`}</p>
      )}
      <p>{m.description}</p>
      <p className="hint">
        {`${sizeText(maker.downloadSize(m))} download · about ${m.memoryGB} GB of memory while drawing · ${durationText(row.estimate)} per picture here${row.measured ? '' : ' (estimate)'} · ${m.licence}`}
      </p>
      <RowActions model={m} installed={row.installed} inUse={inUse} canUse onUse={() => maker.setImageModel(m.id)} what="image model" />
    </li>
  );
}

// Recommended first, then those that fit, then the rest, each in the catalogue's order.
function ordered<T extends { model: { id: string } }>(rows: T[], first: string | null, fits: (r: T) => boolean): T[] {
  const rank = (r: T) => (r.model.id === first ? 0 : fits(r) ? 1 : 2);
  return rows.map((r, i) => [r, i] as const).sort((a, b) => rank(a[0]) - rank(b[0]) || a[1] - b[1]).map(([r]) => r);
}

export function ImageSection() {
  const { maker, view } = useMaker();
  // The hosted picture models come with the account's usage, read again when the section shows.
  useEffect(() => {
    const account = accountState();
    void account.load().then(() => account.refreshUsage());
  }, []);
  const kept = permissions();
  const allowed = useSyncExternalStore(
    (l) => kept.subscribe(l),
    () => kept.allows('image'),
  );
  const m = view.machine;
  const hostedChosen = view.cloud !== null;
  const rec = view.recommendedImage;
  const recEstimate = imageEstimate(rec, m.onCard ? rec.card : rec.processor, m, maker.imageSpeed(rec.id));
  const practical = recEstimate <= kPracticalSeconds;
  const recRow = view.images.find((r) => r.model.id === rec.id);
  const recommended = recRow?.fits && practical ? rec.id : null;
  const chosen = view.chosenImage;
  const chosenRow = view.images.find((r) => r.model.id === chosen.id);
  const downloaded = view.images.filter((r) => r.installed).length;
  const rows = ordered(view.images, recommended, (r) => r.fits);
  const single = view.hosted.length === 1 ? ` · ${view.hosted[0].name}` : '';
  let note: string | null = null;
  if (!hostedChosen && (!practical || !m.onCard)) {
    note = practical
      ? `This computer makes pictures on its processor, without a graphics card, so each one takes a while (${durationText(recEstimate)} each with ${rec.name}). Small pictures and FLUX.2 klein are the fastest.`
      : `Pictures are very slow on this computer (${durationText(recEstimate)} each with ${rec.name}, the fastest here), so no model is recommended for it. ${view.hosted.length > 0 ? 'Velmoran Cloud (above) makes a picture in seconds.' : ''} Text in pictures (labels in a diagram) often comes out jumbled with these models.`;
  }
  const shapeText =
    'The usual shape for new pictures. Asking in the chat for a shape or size (“16:9”, “portrait”, “1920×1080”) overrides it.' +
    (allowed ? ' Pictures are always allowed (Settings → Permissions), so they start at once with this shape and place.' : ' You can also change it on the card that asks before each picture.') +
    (hostedChosen ? ' Velmoran Cloud pictures are always large (about 1 megapixel).' : '');
  const recommendedSize: SizeChoice = m.onCard ? 'large' : 'small';
  const list = (
    <ul className="model-list" aria-label="Image models">
      {rows.map((r) => (
        <ImageModelRow key={r.model.id} row={r} recommended={r.model.id === recommended} inUse={r.model.id === chosen.id && r.installed && !hostedChosen} />
      ))}
    </ul>
  );
  return (
    <section className="settings-section" aria-labelledby="settings-image-generation">
      <h2 id="settings-image-generation" tabIndex={-1}>
        Image generation
      </h2>
      <p className="hint">{kImageLead}</p>
      {view.hosted.length > 0 && (
        <fieldset>
          <legend>Where pictures are made</legend>
          <label>
            <input type="radio" name="image-place" checked={!hostedChosen} onChange={() => maker.setCloud(null)} /> This computer
            <span className="hint">
              {' '}
              {chosenRow?.installed ? `Free and private · ${durationText(chosenRow.estimate)} a picture with ${chosen.name}` : 'Free and private · needs a one-time model download (below)'}
            </span>
          </label>
          <label>
            <input type="radio" name="image-place" checked={hostedChosen} onChange={() => maker.setCloud(view.hosted[0].id)} /> Velmoran Cloud
            <span className="hint"> {`A few seconds a picture · counts toward your plan's limits · the description is sent to our servers${single}`}</span>
          </label>
          {hostedChosen && view.hosted.length > 1 && (
            <label>
              Model{' '}
              <select value={view.cloud ?? ''} onChange={(e) => maker.setCloud(e.target.value)}>
                {view.hosted.map((h) => (
                  <option key={h.id} value={h.id}>
                    {h.name}
                  </option>
                ))}
              </select>
            </label>
          )}
        </fieldset>
      )}
      {note && <p className="note">{note}</p>}
      <h3>Picture shape and size</h3>
      <p className="hint">{shapeText}</p>
      <div className="model-actions" role="group" aria-label="Picture shape">
        {kShapes.map((s) => (
          <button key={s} type="button" aria-pressed={view.shape === s} onClick={() => maker.setShape(s)}>
            {kShapeLabels[s]}
          </button>
        ))}
      </div>
      <label>
        {hostedChosen ? 'Detail on this computer' : 'Detail'}{' '}
        <select value={view.size} onChange={(e) => maker.setSize(e.target.value as SizeChoice)}>
          {(['large', 'medium', 'small'] as const).map((s) => (
            <option key={s} value={s}>
              {kSizeLabels[s]}
              {s === recommendedSize ? ' (recommended)' : ''}
            </option>
          ))}
        </select>
      </label>
      {hostedChosen ? (
        <details>
          <summary>{`Models on this computer (${downloaded} downloaded), used when This computer is chosen`}</summary>
          {list}
        </details>
      ) : (
        <>
          <h3>Models on this computer</h3>
          <p className="hint">The model pictures are made with here. Each is a one-time download.</p>
          {list}
        </>
      )}
      <Problem text={view.error ?? undefined} />
    </section>
  );
}

function VideoModelRow({ row, recommended, inUse }: { row: VideoRow; recommended: boolean; inUse: boolean }) {
  const { maker } = useMaker();
  const m: VideoModel = row.model;
  const does = [m.fromText ? 'from a description' : null, m.fromPicture ? 'animates pictures' : null, m.sound ? 'with sound' : null].filter((x): x is string => x !== null).join(' · ');
  const line =
    `${does} · ${sizeText(maker.downloadSize(m))} download · ${row.plan.width}×${row.plan.height}` +
    (row.misfit === null ? ` · ${durationText(row.estimate)} here` : '') +
    ` · ${m.licence}${m.licenceNote ? ` (${m.licenceNote})` : ''}`;
  return (
    <li className="model-row" aria-label={m.name}>
      <p>
        <strong>{m.name}</strong> · {m.maker}
        {recommended && <span className="badge"> Recommended for this computer</span>}
        {inUse && <span className="badge"> In use</span>}
        {!m.tested && <span className="badge"> Not yet tested on real hardware</span>}
        {row.misfit !== null && <span className="badge"> Too big for this computer</span>}
      </p>
      <p>{m.description}</p>
      <p className="hint">{line}</p>
      {row.misfit !== null ? (
        <p className="problem">{`${row.misfit}.`}</p>
      ) : (
        <RowActions model={m} installed={row.installed} inUse={inUse} canUse={m.fromText} onUse={() => maker.setVideoModel(m.id)} what="video model" />
      )}
    </li>
  );
}

export function VideoSection() {
  const { view } = useMaker();
  const m = view.machine;
  const recommended = view.recommendedVideo?.id ?? null;
  const rows = ordered(view.videos, recommended, (r) => r.misfit === null);
  return (
    <section className="settings-section" aria-labelledby="settings-video-generation">
      <h2 id="settings-video-generation" tabIndex={-1}>
        Video generation
      </h2>
      <p className="hint">{kVideoLead}</p>
      {!m.onCard && <p className="note">{kNoCardForVideo}</p>}
      <h3>Model</h3>
      <p className="hint">{`The app picks each model’s own size and settings, and how to decode, from this computer’s memory (about ${Math.floor(m.videoBudgetGB)} GB for models). Times are for a 2-second clip, measured on this computer after its first video.`}</p>
      <ul className="model-list" aria-label="Video models">
        {rows.map((r) => (
          <VideoModelRow key={r.model.id} row={r} recommended={r.model.id === recommended} inUse={view.chosenVideo?.id === r.model.id && r.installed} />
        ))}
      </ul>
      <Problem text={view.error ?? undefined} />
    </section>
  );
}

