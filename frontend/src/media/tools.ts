// The chat's picture and video tools: `create_image` reads the size from the question and the call,
// asks the user (with the shape and, when there is another place, where it is made), has the picture
// maker make it, enlarges it to the size wanted and puts an attached picture on top; `create_video`
// plans a clip from the question and the call and has the video maker make it. Each settles the makers
// when the turn is done, which brings paused chat models back.
import { dataUrlBytes } from '../core/base64';
import { media } from '../core/commands';
import { errorText } from '../core/ipc';
import { chatTools, type AskOption, type ChatTool, type Described, type RunContext, type ToolResult, type TurnInfo } from '../chat/tools';
import type { Json } from '../chat/providers';
import { kNoImageModel, kNoVideoModel, mediaMaker, type MediaMaker, type PicturePlace } from './maker';
import { canvasPictures, kCouldNotAdd, kPositions, overlayOpacityPercent, overlaySizePercent, positionOf, type Overlay, type PictureTools } from './pictures';
import { asksForSeveral, asksPortraitVideo, readPictureQuestion, speaksOfDocuments, videoSecondsIn, type PictureAsk } from './question';
import { durationText, fitSize, kExactLargestSide, kShapeLabels, kShapes, placeSize, planVideo, ratioOf, videoEstimate, type Size } from './sizes';

export const kImageTool = 'create_image';
export const kVideoTool = 'create_video';

export const kImageSystem =
  'You can create pictures with the create_image tool. When the user asks you to draw, generate or make an image, call it with a detailed English description (subject, setting, style, lighting; any text to show in quotes) instead of describing the picture in words. Pass the shape the user wants as aspect_ratio (wallpaper or banner "16:9", phone story "9:16", Instagram post "4:5"), or width and height when they give pixels. create_image reads only your words, so it cannot copy a real person’s face, a photo or a product from attached pictures: when the user asks to put their face (or anyone’s) into a picture, swap faces, or make it look like an attached photo, say plainly in one sentence that this isn’t possible here and ask whether they want a picture made from a description instead; don’t call create_image in that turn. When the user wants an attached picture (a logo) on the image and create_image offers overlay_image, pass it there and keep the prompt about the scene. When several pictures are wanted, request them all in the same turn (several create_image calls together), not one per turn. Never say you cannot create images, and never write image links or Markdown images in your reply (in a document, show a picture you made with the line create_image gave you: ![caption](picture:<id>)).';
export const kNoImageSystem =
  'No image model is downloaded, so pictures cannot be made now. When the user asks for a picture, say so in one sentence: they can download one in Settings → Image generation. Never write a picture link or Markdown image, and never say you made a picture.';
export const kVideoSystem =
  'You can make short video clips with the create_video tool. When the user asks for a video, clip or animation, call it with a detailed English description of the scene and its motion. To bring the latest picture from this chat to life, set animate_last_picture. Never say you cannot make videos, and never write video links yourself.';
export const kNoVideoSystem =
  'No video model is downloaded, so videos cannot be made now. When the user asks for a video, say so in one sentence: they can download one in Settings → Video generation. Never say you made a video.';

export const kNoImagePrompt = 'create_image needs a "prompt" describing the picture.';
export const kNoVideoPrompt = 'create_video needs a "prompt" describing the scene and its motion.';
export const kImageDeclined = 'The user chose not to create the picture. Say so in one short sentence and offer to change the description or size.';
export const kVideoDeclined = 'The user chose not to make the video. Say so in one short sentence and offer to change it (shorter, or a different description).';
export const kNothingToAnimate =
  'There is no picture in this chat to animate yet, or the chosen video model cannot animate pictures. Offer to make the video from a description instead.';
export const kVideoMade = 'The video was made and is shown to the user.';
export const noToolNamed = (name: string) => `There is no tool named "${name}".`;

const kMaxPrompt = 1500;
// The rounds a turn may take when the picture is a step of a longer answer, or one of several.
const kManyRounds = 8;
const kMinArgSide = 16;
const kMaxArgSide = 100_000;

// The first n − 1 characters, white space trimmed at their end, and "…"; shorter texts as they are.
export function cut(text: string, n: number): string {
  const chars = Array.from(text);
  if (chars.length <= n) return text;
  return `${chars.slice(0, n - 1).join('').trimEnd()}…`;
}

// The prompt with runs of white space made one blank, trimmed and cut; null when nothing is left.
export function promptOf(args: Json): string | null {
  const p = typeof args.prompt === 'string' ? cut(args.prompt.replace(/\s+/g, ' ').trim(), kMaxPrompt) : '';
  return p === '' ? null : p;
}

function sideOf(v: unknown): number | null {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  if (!Number.isFinite(n) || n < kMinArgSide || n > kMaxArgSide) return null;
  return Math.round(n);
}

const sameSize = (a: Size, b: Size) => a.width === b.width && a.height === b.height;

// The size a call wants at a place: the question's exact size or named resolution, else the call's
// width and height (both with no pixel limit, up to 4096 on a side); else the question's ratio, the
// call's, the stored shape's, or a square, at the place's usual size.
export function wantedSize(args: Json, ask: PictureAsk, place: PicturePlace, storedRatio: number): Size {
  const w = sideOf(args.width);
  const h = sideOf(args.height);
  const exactArgs = w !== null && h !== null ? { width: w, height: h } : null;
  let argRatio: number | null = exactArgs ? exactArgs.width / exactArgs.height : (ratioOf(args.aspect_ratio) ?? ratioOf(args.shape));
  // A square asked by the call alone is the model's default, not the user's: the stored shape wins.
  if (!exactArgs && !ask.several && typeof args.aspect_ratio === 'string' && args.aspect_ratio.trim() === '1:1') argRatio = null;
  let exact = ask.exact ?? exactArgs;
  if (exact && ask.exact && ask.turnable && argRatio !== null && argRatio < 1 && exact.width > exact.height) exact = { width: exact.height, height: exact.width };
  if (exact) return fitSize(exact, { side: place.place.side, limit: Infinity, largest: kExactLargestSide });
  return placeSize(ask.ratio ?? argRatio ?? storedRatio ?? 1, place.place);
}

const capital = (t: string) => t.charAt(0).toUpperCase() + t.slice(1);
const placeWords = (p: PicturePlace, size: Size) => (p.hosted ? 'a few seconds on Velmoran Cloud' : `${durationText(p.estimate(fitSize(size, p.place)))} on this computer`);

function localModelOf(turn: TurnInfo): string | null {
  return turn.target?.kind === 'local' ? turn.target.modelId : null;
}


const quoted = (names: string[]) => names.map((n) => `“${n}”`).join(', ');

export function imageTool(turn: TurnInfo, maker: MediaMaker = mediaMaker(), pictures: PictureTools = canvasPictures): ChatTool {
  const attached = turn.pictures ?? [];
  const ask = readPictureQuestion(turn.question);
  const canMake = maker.picturePlace() !== null;
  const overlayOf = (args: Json) => {
    const name = typeof args.overlay_image === 'string' ? args.overlay_image : null;
    if (name === null) return null;
    const found = attached.find((p) => p.name === name) ?? (attached.length === 1 ? attached[0] : null);
    return { asked: name, found };
  };
  const properties: Record<string, unknown> = {
    prompt: { type: 'string', description: 'A detailed description in English: subject, setting, style, lighting and colours; any text to show goes in quotes.' },
    aspect_ratio: { type: 'string', description: 'Width:height, only when the user asks for a shape; e.g. "16:9" wide, "9:16" tall/phone, "4:5", "21:9".' },
    width: { type: 'integer', description: 'Only when the user gives an exact size in pixels.' },
    height: { type: 'integer', description: 'Only when the user gives an exact size in pixels.' },
  };
  if (attached.length > 0) {
    Object.assign(properties, {
      overlay_image: {
        type: 'string',
        enum: attached.map((p) => p.name),
        description:
          'An attached picture (the user\'s logo, a photo) to place on top of the created picture exactly as it is: a watermark, a logo in the corner. The image model cannot see attachments, so never describe it in the prompt; use this instead.',
      },
      overlay_position: { type: 'string', enum: [...kPositions], description: 'Where it goes; default "bottom-right".' },
      overlay_size: { type: 'number', description: "Its width as a percent of the picture's width, 5–60; default 15 (a small logo), 40+ for a centre watermark." },
      overlay_opacity: { type: 'number', description: 'Percent, 10–100; default 100. About 40 for a subtle watermark.' },
    });
  }
  const rounds = canMake && (speaksOfDocuments(turn.question) || asksForSeveral(turn.question)) ? kManyRounds : 1;

  const describe = (args: Json, name: string): Described => {
    if (name !== kImageTool) return { kind: 'refuse', text: noToolNamed(name) };
    const place = maker.picturePlace();
    if (!place) return { kind: 'refuse', text: kNoImageModel };
    const prompt = promptOf(args);
    if (!prompt) return { kind: 'refuse', text: kNoImagePrompt };
    const wanted = wantedSize(args, ask, place, maker.storedRatio());
    const overlay = overlayOf(args);
    const on = overlay?.found ? `, with “${overlay.found.name}” on top (${positionOf(args.overlay_position).replace(/-/g, ' ')})` : '';
    const offered = kShapes.find((s) => sameSize(placeSize(ratioOf(s) as number, place.place), wanted));
    const shapes: AskOption = {
      key: 'shape',
      label: 'Shape',
      value: offered ?? 'asked',
      choices: [...(offered ? [] : [{ value: 'asked', label: `${wanted.width}×${wanted.height}` }]), ...kShapes.map((s) => ({ value: s, label: kShapeLabels[s] }))],
    };
    const options = [shapes];
    const other = maker.otherPlace();
    if (other) {
      options.push({
        key: 'where',
        label: 'Where',
        value: 'here',
        choices: [
          { value: 'here', label: capital(placeWords(place, wanted)) },
          { value: 'elsewhere', label: capital(placeWords(other, wanted)) },
        ],
      });
    }
    return {
      kind: 'ask',
      question: `Create an image${on} (${placeWords(place, wanted)}): “${cut(prompt, 200)}”`,
      always: { key: 'image', label: 'Always allow pictures' },
      declined: kImageDeclined,
      options,
    };
  };

  const run = async (args: Json, context: RunContext): Promise<ToolResult> => {
    const prompt = promptOf(args) ?? '';
    const elsewhere = context.chosen.where === 'elsewhere';
    const place = maker.picturePlace(elsewhere);
    if (!place) return { text: kNoImageModel };
    const shape = context.chosen.shape;
    const wanted = shape && shape !== 'asked' && ratioOf(shape) !== null ? placeSize(ratioOf(shape) as number, place.place) : wantedSize(args, ask, place, maker.storedRatio());
    const serving = localModelOf(turn);
    const made = await maker.makePicture({ prompt, size: wanted, elsewhere, signal: context.signal, onNote: (t, p) => context.note(t, p), servingModel: serving });
    let size: Size = { width: made.width, height: made.height };
    let enlargeNote = '';
    let needsMore = false;
    let overlayNote = '';
    let onTop: string | null = null;
    const overlay = overlayOf(args);
    const enlarge = !sameSize(size, wanted);
    const position = positionOf(args.overlay_position);
    const top: Overlay | null = overlay?.found
      ? { bytes: dataUrlBytes(overlay.found.dataUrl), sizePercent: overlaySizePercent(args.overlay_size), position, opacityPercent: overlayOpacityPercent(args.overlay_opacity) }
      : null;
    const drawn = (e: unknown) => (e instanceof Error && e.message.startsWith('Could not') ? e : new Error(kCouldNotAdd));
    const store = async (to: Size | null, on: Overlay | null) => media.replacePicture(made.id, await pictures.draw(new Uint8Array(await media.picture(made.id)), to, on));
    if (enlarge) context.note(`Enlarging it to ${wanted.width}×${wanted.height}…`);
    if (top) context.note(`Adding “${overlay?.found?.name}”…`);
    // Both at once when they go through: one picture drawn and stored, the logo on the enlarged one.
    let together = false;
    if (enlarge && top) together = await store(wanted, top).then(() => true, () => false);
    if (enlarge) {
      try {
        if (!together) await store(wanted, null);
        size = wanted;
      } catch (e) {
        enlargeNote = ` It could not be enlarged to ${wanted.width}×${wanted.height} (${errorText(e)}), so it is ${size.width}×${size.height}; tell the user in one sentence.`;
        needsMore = true;
      }
    }
    if (top && overlay?.found) {
      const { name } = overlay.found;
      try {
        if (!together) await store(null, top).catch((e) => Promise.reject(drawn(e)));
        overlayNote = ` “${name}” was placed on it (${position}) exactly as attached.`;
        onTop = name;
      } catch (e) {
        overlayNote = ` “${name}” could not be placed on it (${errorText(e)}); tell the user in one sentence.`;
        needsMore = true;
      }
    } else if (overlay) {
      overlayNote = ` No attached picture is called “${overlay.asked}” (attached: ${quoted(attached.map((p) => p.name))}), so nothing was placed on it; tell the user in one sentence.`;
      needsMore = true;
    }
    context.step(`Created an image${onTop ? ` with “${onTop}” on top` : ''}: “${cut(prompt, 120)}”`);
    const endsTurn = !needsMore && !speaksOfDocuments(turn.question);
    // The turn goes on: the chat's own model, paused for the picture, must answer it.
    if (!endsTurn && serving && maker.pausedModels().includes(serving)) await maker.settle({ wait: true });
    return {
      text: `The picture (${size.width}×${size.height}) was created and is shown to the user.${enlargeNote}${overlayNote} Its id is ${made.id}; to show it in a document, put this line in the document: ![short caption](picture:${made.id})`,
      pictures: [made.id],
      endsTurn,
    };
  };

  return {
    name: kImageTool,
    description: 'Create a picture (photo, illustration, logo, poster…) on this computer from a description. Use it when the user asks to draw, generate, create or make an image or picture.',
    parameters: { type: 'object', properties, required: ['prompt'] },
    system: canMake ? kImageSystem : kNoImageSystem,
    rounds,
    describe: (args, call) => describe(args, call.name),
    run,
    settle: () => maker.settle(),
  };
}

export function videoTool(turn: TurnInfo, maker: MediaMaker = mediaMaker()): ChatTool {
  const canMake = maker.videoFor('text') !== null || maker.videoFor('picture') !== null;
  const request = (args: Json) => {
    const animate = args.animate_last_picture === true;
    const asked = typeof args.seconds === 'number' && Number.isFinite(args.seconds) && args.seconds > 0 ? args.seconds : null;
    const seconds = videoSecondsIn(turn.question) ?? asked;
    const shape: 'landscape' | 'portrait' = asksPortraitVideo(turn.question) || args.shape === 'portrait' ? 'portrait' : 'landscape';
    return { animate, seconds, shape };
  };
  const modelFor = (animate: boolean) => maker.videoFor(animate ? 'picture' : 'text') ?? maker.videoFor(animate ? 'text' : 'picture');

  return {
    name: kVideoTool,
    description:
      'Make a short video clip (a few seconds, no sound unless the model has it) on this computer from a description, or animate the latest picture made in this chat. Use it when the user asks for a video, clip or animation.',
    parameters: {
      type: 'object',
      properties: {
        prompt: { type: 'string', description: 'A detailed English description of the scene and its motion: subject, action, camera movement, setting, lighting, style.' },
        seconds: { type: 'number', description: 'Length in seconds, only if the user asked; default 2.' },
        shape: { type: 'string', enum: ['landscape', 'portrait'], description: 'Default landscape; portrait for phone or vertical videos.' },
        animate_last_picture: { type: 'boolean', description: 'True when the user wants the latest picture made in this chat brought to life.' },
      },
      required: ['prompt'],
    },
    system: canMake ? kVideoSystem : kNoVideoSystem,
    describe: (args, call): Described => {
      if (call.name !== kVideoTool) return { kind: 'refuse', text: noToolNamed(call.name) };
      if (!canMake) return { kind: 'refuse', text: kNoVideoModel };
      const prompt = promptOf(args);
      if (!prompt) return { kind: 'refuse', text: kNoVideoPrompt };
      const r = request(args);
      if (r.animate && (!turn.lastPicture || !maker.videoFor('picture'))) return { kind: 'refuse', text: kNothingToAnimate };
      const model = modelFor(r.animate);
      if (!model) return { kind: 'refuse', text: kNoVideoModel };
      const m = maker.machine();
      const plan = planVideo(model, m.videoBudgetGB, r.shape, r.seconds);
      const n = Math.round(((plan.frames - 1) / plan.fps) * 10) / 10;
      const what = r.animate && turn.lastPicture ? `Animate the picture “${cut(turn.lastPicture.prompt, 80)}”` : 'Make a video';
      const estimate = videoEstimate(model, plan, m, maker.videoSpeedOf(model.id));
      return {
        kind: 'ask',
        question: `${what}: ${n} ${n === 1 ? 'second' : 'seconds'}, ${plan.width}×${plan.height} (${durationText(estimate)} on this computer): “${cut(prompt, 200)}”`,
        always: { key: 'video', label: 'Always allow videos' },
        declined: kVideoDeclined,
      };
    },
    run: async (args, context) => {
      const prompt = promptOf(args) ?? '';
      const r = request(args);
      const made = await maker.makeVideo({
        prompt,
        shape: r.shape,
        seconds: r.seconds,
        fromPicture: r.animate ? (turn.lastPicture?.id ?? null) : null,
        signal: context.signal,
        onNote: (t, p) => context.note(t, p),
        servingModel: localModelOf(turn),
      });
      context.step(`Made a video: “${cut(prompt, 120)}”`);
      return { text: kVideoMade, videos: [made.id], endsTurn: true };
    },
    settle: () => maker.settle(),
  };
}

// Offers both tools in every turn; gives the way to take them out again.
export function registerMediaTools(): () => void {
  // Tools are made without waiting, so the maker reads its models and choices from the start.
  void mediaMaker().load();
  const out = [chatTools().register((turn) => imageTool(turn)), chatTools().register((turn) => videoTool(turn))];
  return () => out.forEach((f) => f());
}
