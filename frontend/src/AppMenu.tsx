// The app menu of the window's side bar: what concerns the app itself rather than a chat.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { reports } from './feedback/report';

export function AppMenu({ children }: { children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  const menu = useRef<HTMLDivElement>(null);
  // A click elsewhere or Escape closes it, as a menu does.
  useEffect(() => {
    if (!open) return;
    const onPointer = (e: PointerEvent) => {
      if (!menu.current?.contains(e.target as Node)) setOpen(false);
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') setOpen(false);
    };
    document.addEventListener('pointerdown', onPointer);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPointer);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
  return (
    <div className="app-menu" ref={menu}>
      <button
        type="button"
        className="nav"
        aria-expanded={open}
        aria-haspopup="menu"
        onClick={() => {
          // The report form's capture of the window is readied while the user picks an item.
          if (!open) reports().prepareCapture();
          setOpen(!open);
        }}
      >
        Velmoran
      </button>
      {open && (
        <div className="app-menu-items" role="menu" aria-label="Velmoran">
          {children}
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              setOpen(false);
              void reports().open();
            }}
          >
            Report a problem
          </button>
        </div>
      )}
    </div>
  );
}
