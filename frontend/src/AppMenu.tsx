// The app menu of the window's side bar: what concerns the app itself rather than a chat.
import { useState, type ReactNode } from 'react';
import { reports } from './feedback/report';

export function AppMenu({ children }: { children?: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <div className="app-menu">
      <button type="button" className="nav" aria-expanded={open} aria-haspopup="menu" onClick={() => setOpen(!open)}>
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
