// Command runs, running apps and page checks of the projects, kept while the app runs so a run goes on
// (and its output stays) when its screen closes. Screens render the store; output is kept as it came,
// carriage returns and all, for a terminal view to draw.
import { pageChecks, projectApps, projectRuns, type PageCheck, type RunResult, type RunningApp } from '../core/commands';
import { errorText } from '../core/ipc';
import { requestId } from '../core/ids';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';

export const kAppWaitSecs = 10;

export interface Run {
  requestId: string;
  projectId: string;
  command: string;
  // Every piece of output so far, joined as it came.
  output: string;
  // Set once the command's answer came, which is after its last piece.
  result: RunResult | null;
  error: string | null;
}

// The line under a finished run.
export function resultLine(r: RunResult): string {
  const parts = [r.timedOut ? 'timed out' : r.stopped ? 'stopped' : r.exitCode === null ? 'no exit code' : `exit code ${r.exitCode}`];
  if (r.cut) parts.push('output cut');
  parts.push(`${r.seconds.toFixed(1)} s`);
  return parts.join(' · ');
}

// What a page check looks at: a page an app serves on this computer, or an HTML file of a project.
export type PageTarget = { address: string } | { projectId: string; path: string };

export const pageKey = (t: PageTarget) => ('address' in t ? `address:${t.address}` : `file:${t.projectId}:${t.path}`);

export interface PageCheckState {
  busy: boolean;
  result: PageCheck | null;
  // The core's sentence, as it words it.
  error: string | null;
}

export const kPageLoaded = 'The page loaded.';
export const kPageNotLoaded = "The page didn't finish loading.";
export const kNoPageErrors = 'No errors.';

// A page check's answer as lines of text, for the chat's tool.
export function pageCheckText(r: PageCheck): string {
  const lines = [`${r.url}: ${r.loaded ? kPageLoaded : kPageNotLoaded}`];
  if (r.errors.length === 0) lines.push(kNoPageErrors);
  else lines.push(`Errors (${r.errors.length}):`, ...r.errors);
  return lines.join('\n');
}

// Runs the check a target names; the project form without staged changes.
export const checkPageOf = (t: PageTarget): Promise<PageCheck> => ('address' in t ? pageChecks.address(t.address) : pageChecks.project(t.projectId, t.path));

export interface RunsView {
  runs: Run[];
  apps: RunningApp[];
  appError: string | null;
  // An app's output as last read, by app id.
  appOutput: Record<string, string>;
  // The last page check of each target, by `pageKey`.
  pageChecks: Record<string, PageCheckState>;
}

export class RunsStore extends LoadedStore {
  private current: RunsView = { runs: [], apps: [], appError: null, appOutput: {}, pageChecks: {} };

  view(): RunsView {
    return this.current;
  }

  protected async init(): Promise<void> {}

  // Starts a command line; resolves with the run once the core answered.
  async run(projectId: string, command: string): Promise<Run> {
    const id = requestId();
    const run: Run = { requestId: id, projectId, command, output: '', result: null, error: null };
    this.put(run);
    try {
      const result = await projectRuns.run(projectId, id, command, (piece) => this.change(id, (r) => ({ output: r.output + piece })));
      this.change(id, () => ({ result }));
    } catch (e) {
      this.change(id, () => ({ error: errorText(e) }));
    }
    return this.current.runs.find((r) => r.requestId === id) as Run;
  }

  async stop(requestIdOfRun: string): Promise<void> {
    try {
      await projectRuns.cancel(requestIdOfRun);
    } catch (e) {
      this.change(requestIdOfRun, () => ({ error: errorText(e) }));
    }
  }

  forget(requestIdOfRun: string): void {
    this.update({ runs: this.current.runs.filter((r) => r.requestId !== requestIdOfRun || (!r.result && !r.error)) });
  }

  async refreshApps(projectId: string): Promise<void> {
    try {
      this.update({ apps: await projectApps.list(projectId), appError: null });
    } catch (e) {
      this.update({ appError: errorText(e) });
    }
  }

  // The core's refusals (the app limit among them) are shown as it words them.
  async startApp(projectId: string, command: string): Promise<RunningApp | null> {
    try {
      const app = await projectApps.start(projectId, command, kAppWaitSecs);
      await this.refreshApps(projectId);
      return app;
    } catch (e) {
      this.update({ appError: errorText(e) });
      return null;
    }
  }

  async stopApp(projectId: string, appId: string): Promise<void> {
    try {
      await projectApps.stop(appId);
      await this.refreshApps(projectId);
    } catch (e) {
      this.update({ appError: errorText(e) });
    }
  }

  async readOutput(appId: string): Promise<void> {
    try {
      this.update({ appOutput: { ...this.current.appOutput, [appId]: await projectApps.output(appId) } });
    } catch (e) {
      this.update({ appError: errorText(e) });
    }
  }

  // Loads the page in the core's hidden view; the answer, or the core's refusal, replaces the last one.
  async checkPage(target: PageTarget): Promise<void> {
    const key = pageKey(target);
    if (this.current.pageChecks[key]?.busy) return;
    const set = (state: PageCheckState) => this.update({ pageChecks: { ...this.current.pageChecks, [key]: state } });
    set({ busy: true, result: null, error: null });
    try {
      set({ busy: false, result: await checkPageOf(target), error: null });
    } catch (e) {
      set({ busy: false, result: null, error: errorText(e) });
    }
  }

  private put(run: Run): void {
    this.update({ runs: [...this.current.runs, run] });
  }

  private change(id: string, f: (r: Run) => Partial<Run>): void {
    this.update({ runs: this.current.runs.map((r) => (r.requestId === id ? { ...r, ...f(r) } : r)) });
  }

  private update(change: Partial<RunsView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new RunsStore());

export const projectRunsStore = (): RunsStore => shared.get();

export const resetProjectRuns = (): Promise<void> => shared.reset();
