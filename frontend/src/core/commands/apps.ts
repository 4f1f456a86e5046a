// A project's running apps (development servers and the like), watching its folder for changes, and
// removing the project with everything that still runs for it.
// Arguments to commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

// Keys without a value are left out by the core: `address` until the app printed one, `exitCode` unless
// the app ended by itself.
export interface RunningApp {
  id: string;
  projectId: string;
  command: string;
  startedAt: number;
  address?: string;
  running: boolean;
  exitCode?: number;
}

// The payload of the event `kFilesChangedEvent`: at most 50 project-relative paths, `more` when there
// were more, `git` when the branch state changed.
export interface FilesChanged {
  id: string;
  paths: string[];
  more: boolean;
  git: boolean;
}

export const kFilesChangedEvent = 'project-files-changed';

export const projectApps = {
  // With `waitSecs` (at most 30 count) the answer waits for the app's address or its end.
  start: (id: string, command: string, waitSecs?: number) =>
    invoke<RunningApp>('project_app_start', waitSecs === undefined ? { id, command } : { id, command, waitSecs }),
  list: (id: string) => invoke<RunningApp[]>('project_apps', { id }),
  stop: (appId: string) => invoke<null>('project_app_stop', { appId }),
  output: (appId: string) => invoke<string>('project_app_output', { appId }),
  // Changes then arrive as `kFilesChangedEvent`; watching a watched project again changes nothing.
  watch: (id: string) => invoke<null>('project_watch', { id }),
  // Forgets the project and stops its apps, terminals and watch; its folder stays as it is.
  remove: (id: string) => invoke<null>('project_remove', { id }),
};
