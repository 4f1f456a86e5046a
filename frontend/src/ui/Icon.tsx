// Small line icons drawn inline, for buttons that show a picture instead of a word. They are drawn
// rather than typed because a symbol character (a pencil, a bin) is missing from the bundled font and
// from many systems' fonts, and then shows as an empty box. The button that holds one carries the
// label: the drawing itself is hidden from assistive technology.

export type IconName = 'edit' | 'delete' | 'remove' | 'pin' | 'mic' | 'stop' | 'refresh';

// Paths on a 24-unit grid, stroked in the text colour so they follow the theme and a disabled button.
const paths: Record<IconName, string[]> = {
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13 7l4 4'],
  delete: ['M4 7h16', 'M9 7V4h6v3', 'M6 7l1 13h10l1-13', 'M10 11v6', 'M14 11v6'],
  remove: ['M6 6l12 12', 'M18 6L6 18'],
  pin: ['M9 3h6l-1 6 3 3v2H7v-2l3-3z', 'M12 14v7'],
  mic: ['M9 5a3 3 0 0 1 6 0v6a3 3 0 0 1-6 0z', 'M5 11a7 7 0 0 0 14 0', 'M12 18v3'],
  stop: ['M7 7h10v10H7z'],
  refresh: ['M20 12a8 8 0 1 1-2.3-5.6', 'M20 4v5h-5'],
};

export function Icon({ name }: { name: IconName }) {
  return (
    <svg className="icon" viewBox="0 0 24 24" width="1em" height="1em" aria-hidden="true" focusable="false">
      {paths[name].map((d) => (
        <path key={d} d={d} />
      ))}
    </svg>
  );
}
