// Reading the user's question: several sizes or shapes, exact sizes, named resolutions, ratios and
// words, a video's length and shape, and when a picture is one step of a longer answer.
import { describe, expect, it } from 'vitest';
import { asksForSeveral, asksPortraitVideo, readPictureQuestion, speaksOfDocuments, videoSecondsIn } from '../../src/media/question';

describe('the picture question', () => {
  it('reads sizes, resolutions, ratios and words', () => {
    const cases: [string, ReturnType<typeof readPictureQuestion>][] = [
      ['a 4k wallpaper of mountains', { several: false, exact: { width: 3840, height: 2160 }, turnable: true, ratio: null }],
      ['a 4K phone wallpaper', { several: false, exact: { width: 2160, height: 3840 }, turnable: false, ratio: null }],
      ['a wide UHD banner', { several: false, exact: { width: 3840, height: 2160 }, turnable: false, ratio: null }],
      ['a full hd picture', { several: false, exact: { width: 1920, height: 1080 }, turnable: true, ratio: null }],
      ['a Full-HD picture', { several: false, exact: { width: 1920, height: 1080 }, turnable: true, ratio: null }],
      ['in 1440p', { several: false, exact: { width: 2560, height: 1440 }, turnable: true, ratio: null }],
      ['an hd picture', { several: false, exact: { width: 1280, height: 720 }, turnable: true, ratio: null }],
      // "hdr" is not "hd", "phones" is not "phone".
      ['an hdr photo of phones', { several: false, exact: null, turnable: false, ratio: null }],
      ['a logo 1920x1080 please', { several: false, exact: { width: 1920, height: 1080 }, turnable: false, ratio: null }],
      ['800 by 600', { several: false, exact: { width: 800, height: 600 }, turnable: false, ratio: null }],
      ['1200*1200 and 1000×1000', { several: false, exact: { width: 1200, height: 1200 }, turnable: false, ratio: null }],
      ['a 10x10 icon', { several: false, exact: null, turnable: false, ratio: null }],
      ['a 16:9 poster', { several: false, exact: null, turnable: false, ratio: 16 / 9 }],
      ['a 9:16 story', { several: false, exact: null, turnable: false, ratio: 9 / 16 }],
      ['at 7:5', { several: false, exact: null, turnable: false, ratio: null }],
      ['a PORTRAIT of a cat', { several: false, exact: null, turnable: false, ratio: 2 / 3 }],
      ['a widescreen scene', { several: false, exact: null, turnable: false, ratio: 3 / 2 }],
      ['a square logo', { several: false, exact: null, turnable: false, ratio: 1 }],
      ['two logos, one 1:1 and one 16:9', { several: true, exact: null, turnable: false, ratio: null }],
      ['1920x1080 and 16:9', { several: false, exact: { width: 1920, height: 1080 }, turnable: false, ratio: null }],
      ['a wide one and a tall one', { several: true, exact: null, turnable: false, ratio: null }],
      ['a cat', { several: false, exact: null, turnable: false, ratio: null }],
    ];
    for (const [q, want] of cases) expect(readPictureQuestion(q), q).toEqual(want);
  });

  it('knows when the picture is a step of a longer answer, or one of several', () => {
    const cases: [string, boolean, boolean][] = [
      ['a report about whales with pictures', true, false],
      ['Explain photosynthesis with a drawing', true, false],
      ['make 3 logos', false, true],
      ['make three funny images', false, true],
      ['make 12 pictures', false, true],
      ['make 1 picture', false, false],
      ['make three very funny images', false, false],
      ['a photo of the reporter', false, false],
    ];
    for (const [q, documents, several] of cases) {
      expect(speaksOfDocuments(q), q).toBe(documents);
      expect(asksForSeveral(q), q).toBe(several);
    }
  });
});

describe('the video question', () => {
  it('reads the length and the shape', () => {
    const cases: [string, number | null, boolean][] = [
      ['a 5 second clip of waves', 5, false],
      ['a 5-second clip', 5, false],
      ['make it 2.5s long', 2.5, false],
      ['10 secs for my reel', 10, true],
      ['a vertical video', null, true],
      ['a 9:16 video', null, true],
      ['videos for phones', null, false],
      ['a 123 second clip', null, false],
      ['a clip of 5 sheep', null, false],
    ];
    for (const [q, seconds, portrait] of cases) {
      expect(videoSecondsIn(q), q).toBe(seconds);
      expect(asksPortraitVideo(q), q).toBe(portrait);
    }
  });
});
