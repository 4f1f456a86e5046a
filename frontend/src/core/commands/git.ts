// Git in a project: status, diff, log, commit, branches, remotes and push, one operation per call.
// Arguments to commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export type GitOp =
  | { op: 'status' }
  | { op: 'diff'; path?: string | null }
  | { op: 'log'; count?: number | null }
  | { op: 'commit'; message: string; paths: string[] }
  | { op: 'newBranch'; name: string }
  | { op: 'remote' }
  | { op: 'push' }
  | { op: 'init' }
  | { op: 'addRemote'; url: string };

// Keys without a value are left out by the core; `repo` is false only outside a repository.
export interface GitStatus {
  repo: boolean;
  branch?: string;
  changed?: string[];
  text?: string;
  note?: string;
  remote?: string;
  remoteUrl?: string;
  upstream?: string;
  ahead?: number;
}

const run = (id: string, op: GitOp) => invoke<GitStatus>('project_git', { id, op });

export const git = {
  status: (id: string) => run(id, { op: 'status' }),
  init: (id: string) => run(id, { op: 'init' }),
  remote: (id: string) => run(id, { op: 'remote' }),
  push: (id: string) => run(id, { op: 'push' }),
  diff: (id: string, path?: string) => run(id, path === undefined ? { op: 'diff' } : { op: 'diff', path }),
  log: (id: string, count?: number) => run(id, count === undefined ? { op: 'log' } : { op: 'log', count }),
  commit: (id: string, message: string, paths: string[] = []) => run(id, { op: 'commit', message, paths }),
  newBranch: (id: string, name: string) => run(id, { op: 'newBranch', name }),
  addRemote: (id: string, url: string) => run(id, { op: 'addRemote', url }),
};
