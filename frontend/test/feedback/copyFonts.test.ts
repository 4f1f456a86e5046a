// @vitest-environment happy-dom
// The fonts a capture's copy carries: the faces of the families and styles it shows, one format each,
// each read once, and a face that could not be read tried again the next time.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { addFontUse, fontCss, pickSource, type FontUse } from '../../src/feedback/copyFonts';

describe('the source a face is taken from', () => {
  it.each([
    ['the WOFF2 one among others', 'url("/a.woff") format("woff"), url(/a.woff2) format("woff2")', '/a.woff2', 'font/woff2'],
    ['the first known format in order of preference', "url('/a.ttf') format('truetype'), url(/a.woff) format(\"woff\")", '/a.woff', 'font/woff'],
    ['the first address when no format is named, typed by its name', 'url(/fonts/a.otf?v=2), url(/b.woff2)', '/fonts/a.otf?v=2', 'font/otf'],
  ])('%s', (_, src, url, type) => {
    expect(pickSource(src)).toMatchObject({ url, type });
  });

  it('is none without an address (a face named only by local())', () => {
    expect(pickSource('local("Inter")')).toBeNull();
  });
});

describe('the faces the copy carries', () => {
  afterEach(() => {
    document.head.innerHTML = '';
    vi.unstubAllGlobals();
  });

  // Fonts served as bytes named after their file; `broken` files fail once.
  function serve(failing = new Set<string>()) {
    const asked: string[] = [];
    vi.stubGlobal('fetch', async (url: string) => {
      const name = new URL(url).pathname;
      asked.push(name);
      if (failing.delete(name)) return new Response('', { status: 503 });
      return new Response(new TextEncoder().encode(name));
    });
    return asked;
  }

  function faces(css: string) {
    const style = document.createElement('style');
    style.textContent = css;
    document.head.appendChild(style);
  }

  const face = (family: string, style: string, file: string) =>
    `@font-face { font-family: "${family}"; font-style: ${style}; font-weight: 400; src: url(/f/${file}.woff2) format("woff2"), url(/f/${file}.ttf) format("truetype"); }`;

  const use = (...pairs: [string, string][]): FontUse => {
    const u: FontUse = new Map();
    for (const [families, style] of pairs) addFontUse(u, families, style);
    return u;
  };

  const inlined = (css: string) => [...css.matchAll(/data:font\/woff2;base64,([A-Za-z0-9+/=]+)/g)].map((m) => atob(m[1]));

  it('takes the faces of the families in use, the slanted ones only where a slanted style is shown', async () => {
    serve();
    faces([face('Inter', 'normal', 'inter'), face('Inter', 'italic', 'inter-italic'), face('KaTeX_Main', 'normal', 'katex'), face('KaTeX_Main', 'italic', 'katex-italic'), face('Unused', 'normal', 'unused')].join('\n'));
    const css = await fontCss(use(['"Inter", sans-serif', 'normal'], ['KaTeX_Main, serif', 'italic']));
    expect(inlined(css).sort()).toEqual(['/f/inter.woff2', '/f/katex-italic.woff2', '/f/katex.woff2']);
    // One format each, and the face's other descriptors kept.
    expect(css).not.toContain('.ttf');
    expect(css).toMatch(/font-family: "?Inter"?;/);
    expect(css).toContain('format("woff2")');
  });

  it('reads each face once, and again after it could not be read', async () => {
    const asked = serve(new Set(['/f/retry-me.woff2']));
    faces([face('Once', 'normal', 'once'), face('Retry', 'normal', 'retry-me')].join('\n'));
    const wanted = use(['Once, Retry', 'normal']);
    expect(inlined(await fontCss(wanted))).toEqual(['/f/once.woff2']);
    expect(inlined(await fontCss(wanted)).sort()).toEqual(['/f/once.woff2', '/f/retry-me.woff2']);
    await fontCss(wanted);
    expect(asked.sort()).toEqual(['/f/once.woff2', '/f/retry-me.woff2', '/f/retry-me.woff2']);
  });
});
