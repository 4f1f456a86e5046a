// The projects: the list, the one open project with its guide, its folders as far as the user opened
// them, its git state, and which chats belong to which project. The Projects page, the chat's project
// tools and the chat store share one store; the folders follow the core's file-change events.
import { git, kFilesChangedEvent, projectApps, projects, type FilesChanged, type GitStatus, type ListEntry, type Project, type ProjectChanges } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';

export const kMaxInstructions = 20_000;
export const kMaxChecks = 10;
export const kTruncatedNote = 'Only the first 2,000 entries are shown.';
export const removeQuestion = (name: string) => `Remove ${name} from the list? Its files stay on disk; its apps and terminals stop.`;
export const kTooLongInstructions = `The instructions may be at most ${kMaxInstructions.toLocaleString('en-US')} characters long.`;
export const kTooManyChecks = `At most ${kMaxChecks} checks, one a line.`;

export interface Folder {
  entries: ListEntry[] | null;
  truncated: boolean;
  error: string | null;
}

export interface GitView {
  status: GitStatus | null;
  error: string | null;
  busy: boolean;
}

export interface ProjectsView {
  projects: Project[];
  loaded: boolean;
  listError: string | null;
  openId: string | null;
  // The guide file's name and text (cut by the core), or null.
  guide: [string, string] | null;
  // The open folders of the open project, by path ('' is the project folder).
  folders: Record<string, Folder>;
  git: GitView;
  notes: string[];
}

// The settings as the form holds them: checks one a line.
export interface SettingsForm {
  name: string;
  instructions: string;
  checks: string;
  verify: boolean;
}

export const checksOf = (text: string) =>
  text
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '');

const sameList = (a: string[], b: string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

// Only what differs from the project as stored; an emptied text or list is a change like any other.
export function changedFields(project: Project, form: SettingsForm): ProjectChanges {
  const out: ProjectChanges = {};
  if (form.name.trim() !== project.name) out.name = form.name.trim();
  if (form.instructions !== project.instructions) out.instructions = form.instructions;
  const checks = checksOf(form.checks);
  if (!sameList(checks, project.checks)) out.checks = checks;
  if (form.verify !== project.verify) out.verify = form.verify;
  return out;
}

// The sentence that keeps the form from being sent, or null.
export function formProblem(form: SettingsForm): string | null {
  if ([...form.instructions].length > kMaxInstructions) return kTooLongInstructions;
  if (checksOf(form.checks).length > kMaxChecks) return kTooManyChecks;
  return null;
}

// The folder a path is listed in.
export const parentOf = (path: string) => {
  const i = path.lastIndexOf('/');
  return i < 0 ? '' : path.slice(0, i);
};

const kNoGit: GitView = { status: null, error: null, busy: false };

export class ProjectsStore extends LoadedStore {
  private current: ProjectsView = { projects: [], loaded: false, listError: null, openId: null, guide: null, folders: {}, git: kNoGit, notes: [] };
  private chats = new Map<string, string>();
  // Each project's guide as last read, for the chat's prompt.
  private guides = new Map<string, [string, string] | null>();
  // Bumped on every open, so answers for a project opened before are dropped.
  private generation = 0;

  view(): ProjectsView {
    return this.current;
  }

  project(id: string | null | undefined): Project | undefined {
    return this.current.projects.find((p) => p.id === id);
  }

  open(): Project | undefined {
    return this.project(this.current.openId);
  }

  protected async init(): Promise<void> {
    this.unlisten.push(await listen<FilesChanged>(kFilesChangedEvent, (e) => void this.filesChanged(e)));
    await this.refresh();
  }

  async refresh(): Promise<void> {
    try {
      this.update({ projects: await projects.list(), loaded: true, listError: null });
    } catch (e) {
      this.update({ loaded: true, listError: errorText(e) });
    }
  }

  // The chats of a project, as the conversation list tells them; a chat started in the open project.
  noteChats(list: { id: string; projectId?: string }[]): void {
    for (const c of list) if (c.projectId) this.chats.set(c.id, c.projectId);
  }

  startedIn(chatId: string, projectId: string): void {
    this.chats.set(chatId, projectId);
  }

  guideOf(id: string): [string, string] | null {
    return this.guides.get(id) ?? null;
  }

  // Reads the guide of a project not opened in this run yet (for a chat of it); one that can't be read
  // is none.
  async readGuide(id: string): Promise<void> {
    if (this.guides.has(id)) return;
    try {
      this.guides.set(id, await projects.guide(id));
    } catch {
      this.guides.set(id, null);
    }
  }

  projectOfChat(chatId: string): string | null {
    return this.chats.get(chatId) ?? null;
  }

  async pick(): Promise<void> {
    await this.added(() => projects.pick());
  }

  async create(name: string): Promise<void> {
    await this.added(() => projects.create(name));
  }

  // Opens the project: marks it used, watches its folder, reads its guide and its top folder.
  async openProject(id: string): Promise<void> {
    await this.load();
    const generation = ++this.generation;
    this.update({ openId: id, guide: null, folders: {}, git: kNoGit, notes: [] });
    const notes: string[] = [];
    const step = async <T,>(work: () => Promise<T>): Promise<T | null> => {
      try {
        return await work();
      } catch (e) {
        notes.push(errorText(e));
        return null;
      }
    };
    await step(() => projects.touch(id));
    await step(() => projectApps.watch(id));
    const guide = await step(() => projects.guide(id));
    this.guides.set(id, guide);
    if (generation !== this.generation) return;
    this.update({ guide, notes });
    await Promise.all([this.openFolder(''), this.refreshGit()]);
  }

  close(): void {
    this.generation++;
    this.update({ openId: null, guide: null, folders: {}, git: kNoGit, notes: [] });
  }

  async save(id: string, form: SettingsForm): Promise<string | null> {
    const project = this.project(id);
    if (!project) return null;
    const problem = formProblem(form);
    if (problem) return problem;
    const changes = changedFields(project, form);
    if (Object.keys(changes).length === 0) return null;
    try {
      const saved = await projects.update(id, changes);
      this.update({ projects: this.current.projects.map((p) => (p.id === id ? saved : p)) });
      return null;
    } catch (e) {
      return errorText(e);
    }
  }

  async remove(id: string): Promise<void> {
    try {
      await projectApps.remove(id);
      if (this.current.openId === id) this.close();
      this.update({ projects: this.current.projects.filter((p) => p.id !== id) });
    } catch (e) {
      this.update({ notes: [errorText(e)] });
    }
  }

  // Lists one folder of the open project (again, when it is open already).
  async openFolder(path: string): Promise<void> {
    const id = this.current.openId;
    if (!id) return;
    const generation = this.generation;
    let folder: Folder;
    try {
      const listing = await projects.listFolder(id, path);
      folder = { entries: listing.entries, truncated: listing.truncated, error: null };
    } catch (e) {
      folder = { entries: null, truncated: false, error: errorText(e) };
    }
    if (generation !== this.generation) return;
    this.update({ folders: { ...this.current.folders, [path]: folder } });
  }

  closeFolder(path: string): void {
    const folders = { ...this.current.folders };
    for (const p of Object.keys(folders)) if (p === path || p.startsWith(`${path}/`)) delete folders[p];
    this.update({ folders });
  }

  // The state of the open project's repository, as the panel lists it.
  async refreshGit(): Promise<void> {
    const id = this.current.openId;
    if (!id) return;
    const status = await this.gitOp(() => git.status(id));
    if (status && id === this.current.openId) this.update({ git: { ...this.current.git, status } });
  }

  // Runs one git operation of the open project and gives its answer (null when it failed: the panel
  // shows the sentence). Only "status" answers the whole state; the others answer what they did.
  async gitOp(op: () => Promise<GitStatus>): Promise<GitStatus | null> {
    const generation = this.generation;
    this.update({ git: { ...this.current.git, busy: true } });
    try {
      const answer = await op();
      if (generation === this.generation) this.update({ git: { ...this.current.git, error: null, busy: false } });
      return answer;
    } catch (e) {
      if (generation === this.generation) this.update({ git: { ...this.current.git, error: errorText(e), busy: false } });
      return null;
    }
  }

  // Reloads only the open folders that hold a changed path (all of them when the core had more to say).
  private async filesChanged(e: FilesChanged): Promise<void> {
    if (e.id !== this.current.openId) return;
    const open = Object.keys(this.current.folders);
    const touched = e.more ? open : open.filter((f) => e.paths.some((p) => parentOf(p) === f || p === f));
    const work: Promise<void>[] = touched.map((f) => this.openFolder(f));
    if (e.git) work.push(this.refreshGit());
    await Promise.all(work);
  }

  private async added(ask: () => Promise<Project | null>): Promise<void> {
    try {
      const project = await ask();
      // Null: the user closed the dialog.
      if (!project) return;
      this.update({ projects: [project, ...this.current.projects.filter((p) => p.id !== project.id)] });
      await this.openProject(project.id);
    } catch (e) {
      this.update({ notes: [errorText(e)] });
    }
  }

  private update(change: Partial<ProjectsView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new ProjectsStore());

export const projectsStore = (): ProjectsStore => shared.get();

// Tests start each case with a store of its own.
export const resetProjectsStore = (): Promise<void> => shared.reset();
