// The "Browser" panel beside the chat: the address bar with its history buttons, the pane's place (the
// native pane is drawn over the placeholder) and the splitter between the chat and the panel.
import { useEffect, useLayoutEffect, useRef, useState, type FormEvent, type KeyboardEvent, type PointerEvent } from 'react';
import { Icon } from '../ui/Icon';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { coveringOverlays } from './cover';
import { browserPane, kMinPanelWidth, pageZoom, paneBounds } from './pane';

// The button in the chat's header that opens and closes the panel.
export function BrowserButton() {
  const pane = browserPane();
  const open = useStore(pane, () => pane.view().open);
  return (
    <button type="button" className="browser-toggle" aria-pressed={open} onClick={() => void pane.toggle()}>
      Browser
    </button>
  );
}

// A keyboard step of the splitter, in CSS pixels.
const kSplitterStep = 24;

function Splitter() {
  const pane = browserPane();
  const drag = useRef<{ x: number; width: number } | null>(null);
  const onPointerDown = (e: PointerEvent<HTMLDivElement>) => {
    // From the width the panel has on screen: the layout may hold it narrower than asked.
    const shown = e.currentTarget.nextElementSibling?.getBoundingClientRect().width;
    drag.current = { x: e.clientX, width: shown || pane.view().width };
    e.currentTarget.setPointerCapture?.(e.pointerId);
    e.preventDefault();
  };
  const onPointerMove = (e: PointerEvent<HTMLDivElement>) => {
    if (!drag.current) return;
    // The panel is right of the splitter: dragging left widens it.
    pane.setWidth(drag.current.width + drag.current.x - e.clientX);
    pane.moved();
  };
  const onPointerUp = () => {
    drag.current = null;
  };
  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    const step = e.key === 'ArrowLeft' ? kSplitterStep : e.key === 'ArrowRight' ? -kSplitterStep : 0;
    if (!step) return;
    e.preventDefault();
    pane.setWidth(pane.view().width + step);
    pane.moved();
  };
  const width = useStore(pane, () => pane.view().width);
  return (
    <div
      className="browser-splitter"
      role="separator"
      aria-orientation="vertical"
      aria-label="Resize the browser"
      aria-valuenow={width}
      aria-valuemin={kMinPanelWidth}
      tabIndex={0}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerUp}
      onPointerCancel={onPointerUp}
      onKeyDown={onKeyDown}
    />
  );
}

function AddressBar() {
  const pane = browserPane();
  const v = useStore(pane, () => pane.view());
  // What the user typed, shown instead of the pane's address until a load replaces it; never replaced
  // while the user is typing.
  const [draft, setDraft] = useState<string | null>(null);
  const typing = useRef(false);
  useEffect(() => {
    if (!typing.current) setDraft(null);
  }, [v.url, v.loading]);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    typing.current = false;
    void pane.go(draft ?? v.url ?? '');
  };
  return (
    <>
      <form className="browser-bar" onSubmit={submit} role="search" aria-label="Address bar">
        <button type="button" aria-label="Back" onClick={() => void pane.history('back')}>
          ‹
        </button>
        <button type="button" aria-label="Reload" onClick={() => void pane.history('reload')}>
          <Icon name="refresh" />
        </button>
        <button type="button" aria-label="Forward" onClick={() => void pane.history('forward')}>
          ›
        </button>
        <label className="visually-hidden" htmlFor="browser-address">
          Address
        </label>
        <input
          id="browser-address"
          type="text"
          spellCheck={false}
          autoComplete="off"
          placeholder="Address or search"
          value={draft ?? v.url ?? ''}
          onChange={(e) => {
            typing.current = true;
            setDraft(e.target.value);
          }}
          onKeyDown={(e) => {
            // Escape gives the field back to the page's address.
            if (e.key !== 'Escape') return;
            typing.current = false;
            setDraft(null);
          }}
          onBlur={() => {
            typing.current = false;
          }}
        />
        {v.loading && (
          <span className="spin" role="status" aria-label="Loading">
            <Icon name="refresh" />
          </span>
        )}
      </form>
      <Problem text={v.problem} />
    </>
  );
}

export function BrowserPanel() {
  const pane = browserPane();
  const v = useStore(pane, () => pane.view());
  const panel = useRef<HTMLElement>(null);
  const place = useRef<HTMLDivElement>(null);

  useLayoutEffect(() => {
    if (!v.open) return;
    const el = place.current;
    const own = panel.current;
    if (!el || !own) return;
    pane.track(() => {
      const rect = el.getBoundingClientRect();
      return coveringOverlays(rect, own).length > 0 ? null : paneBounds(rect, pageZoom());
    });
    const moved = () => pane.moved();
    const resize = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(moved);
    resize?.observe(el);
    // Menus, dialogs and toasts come and go anywhere in the page.
    const changes = typeof MutationObserver === 'undefined' ? null : new MutationObserver(moved);
    changes?.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden', 'open', 'class', 'style'] });
    window.addEventListener('resize', moved);
    return () => {
      resize?.disconnect();
      changes?.disconnect();
      window.removeEventListener('resize', moved);
      pane.track(null);
    };
  }, [v.open, pane]);

  if (!v.open) return null;
  return (
    <>
      <Splitter />
      <section className="browser-panel" ref={panel} aria-labelledby="browser-title" style={{ width: v.width }}>
        <header className="browser-head">
          <h2 className="browser-title" id="browser-title" title={v.title ?? undefined}>
            {v.title || 'Browser'}
          </h2>
          {v.url && (
            <button type="button" onClick={() => void pane.openOutside()}>
              Open in your browser
            </button>
          )}
          <button type="button" aria-label="Close the browser" onClick={() => pane.close()}>
            <Icon name="remove" />
          </button>
        </header>
        <AddressBar />
        <div className="browser-place" ref={place} data-testid="browser-place" />
      </section>
    </>
  );
}
