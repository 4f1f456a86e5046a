// The app itself, and what its window hands the page: the version, and the files dropped on the
// window. Arguments to commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface AttachedFile {
  name: string;
  kind: 'image' | 'text';
  size: number;
  text: string | null;
  image: string | null;
  truncated: boolean;
  error: string | null;
  fileId: string | null;
  pages: number | null;
}

export const app = {
  version: () => invoke<string>('plugin:app|version'),
  // The identifier in effect, with its flavour (".dev", ".test") when it has one.
  identifier: () => invoke<string>('plugin:app|identifier'),
  // Opens an address in the system's browser.
  openUrl: (url: string) => invoke<null>('plugin:opener|open_url', { url }),
};
