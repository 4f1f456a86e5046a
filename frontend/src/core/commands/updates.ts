// Updates of the app: the Linux package check, its download and install, the framework's updater (and
// the macOS bundle swap behind it), and the restart that ends an update. Arguments to commands are
// built in this folder and nowhere else (see index.ts).
import { channel, invoke } from '../ipc';

// What `package_update` answers: the kind of installation and, for a .deb or .rpm copy with a newer
// package, its version, download address and advice.
export interface PackageUpdateInfo {
  kind: 'deb' | 'rpm' | 'appimage' | 'other';
  version: string | null;
  url: string | null;
  notes: string | null;
}

// The `onProgress` message of the package and bundle downloads.
export interface DownloadProgress {
  done: number;
  total: number | null;
}

// What the framework's updater found: the description's handle and the description itself.
export interface UpdaterFound {
  rid: number;
  update: { version?: unknown; body?: unknown; notes?: unknown; [key: string]: unknown };
}

// The updater's own download events.
export type UpdaterEvent = { event: 'Started'; data: { contentLength?: number | null } } | { event: 'Progress'; data: { chunkLength: number } } | { event: 'Finished' };

export const updates = {
  packageUpdate: () => invoke<PackageUpdateInfo>('package_update'),
  linuxDownload: (onProgress: (p: DownloadProgress) => void) => invoke<null>('linux_update_download', { onProgress: channel(onProgress) }),
  linuxInstall: () => invoke<null>('linux_update_install'),
  // The limit is the updater's own, in milliseconds.
  check: (timeoutMs: number) => invoke<UpdaterFound | null>('plugin:updater|check', { timeout: timeoutMs }),
  updaterDownload: (rid: number, onEvent: (e: UpdaterEvent) => void) => invoke<null>('plugin:updater|download', { rid, onEvent: channel(onEvent) }),
  updaterInstall: (rid: number) => invoke<null>('plugin:updater|install', { rid }),
  macDownload: (rid: number, onProgress: (p: DownloadProgress) => void) => invoke<null>('mac_update_download', { rid, onProgress: channel(onProgress) }),
  macInstall: () => invoke<null>('mac_update_install'),
  restart: () => invoke<null>('plugin:process|restart'),
};

// System notifications.
export const notifications = {
  granted: () => invoke<boolean>('plugin:notification|is_permission_granted'),
  requestPermission: () => invoke<'granted' | 'denied' | 'default'>('plugin:notification|request_permission'),
  notify: (title: string, body: string) => invoke<null>('plugin:notification|notify', { options: { title, body } }),
};
