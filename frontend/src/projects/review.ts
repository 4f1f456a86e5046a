// The review of the changes the assistant proposes: each change as a card (a diff of the file as it is
// when the review opens against the new text, a new file whole, a folder, a move, a delete), the
// syntax check of each written text, the user's choice of cards, the checks on a copy first when the
// project asks for it, then the apply with its checkpoint, and later its undo. Nothing is applied
// before the user clicks "Apply"; the assistant's call waits for what the user did.
import { structuredPatch, type StructuredPatchHunk } from 'diff';
import { readMeta } from '../chat/answer';
import { projectRuns, projects, type StoredMessage, type Change, type Conflict, type RunResult, type SyntaxProblem, type UndoResult } from '../core/commands';
import { errorText } from '../core/ipc';
import { requestId } from '../core/ids';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { readHashes } from './expected';
import { projectsStore } from './store';

export const kChecksFailed = 'The checks failed. Apply anyway?';
export const kRejected = 'rejected';
export const appliedAs = (checkpoint: string) => `applied as checkpoint ${checkpoint}`;

export interface Card {
  change: Change;
  // For a write over an existing file: the file's text when the review opened.
  before: string | null;
  hunks: StructuredPatchHunk[] | null;
  problems: SyntaxProblem[];
  // Why the file could not be read for the diff (then the new text shows whole).
  note: string | null;
  chosen: boolean;
}

export type ReviewState =
  | { kind: 'open' }
  | { kind: 'checking'; output: string; requestId: string }
  | { kind: 'checksFailed'; output: string; results: RunResult[] }
  | { kind: 'applying' }
  | { kind: 'conflicts'; conflicts: Conflict[] }
  | { kind: 'applied'; checkpoint: string; paths: string[]; undo: UndoResult | null; undoError: string | null }
  | { kind: 'rejected' }
  | { kind: 'failed'; error: string };

export interface Review {
  key: number;
  chatId: string;
  projectId: string;
  cards: Card[];
  state: ReviewState;
}

export const changedPaths = (changes: Change[]) => changes.flatMap((c) => (c.kind === 'move' ? [c.from, c.to] : [c.path]));

// What the assistant's call gets back once the user acted.
export function outcomeText(state: ReviewState): string {
  switch (state.kind) {
    case 'applied':
      return `${appliedAs(state.checkpoint)}: ${state.paths.join(', ')}`;
    case 'conflicts':
      return `Nothing was applied. Conflicts:\n${state.conflicts.map((c) => `${c.path}: ${c.reason}`).join('\n')}`;
    case 'failed':
      return state.error;
    default:
      return kRejected;
  }
}

// The sets a conversation's stored answers applied, from their tool rounds: the checkpoint and the
// paths, as the call's result recorded them.
export function appliedSets(messages: StoredMessage[]): { checkpoint: string; paths: string[] }[] {
  const out: { checkpoint: string; paths: string[] }[] = [];
  const pattern = /^applied as checkpoint (\S+): (.*)$/;
  for (const m of messages) {
    if (m.role !== 'assistant') continue;
    for (const round of readMeta(m.meta).rounds ?? []) {
      for (const call of round.calls) {
        if (call.name !== 'propose_changes') continue;
        const found = pattern.exec(round.results.find((r) => r.id === call.id)?.text ?? '');
        if (found) out.push({ checkpoint: found[1], paths: found[2].split(', ') });
      }
    }
  }
  return out;
}

const settledStates = new Set(['applied', 'conflicts', 'rejected', 'failed']);

export class ReviewStore extends LoadedStore {
  private reviews: Review[] = [];
  private waiting = new Map<number, (text: string) => void>();
  private nextKey = 1;

  protected async init(): Promise<void> {}

  // Every review, the same array until one changes.
  all(): Review[] {
    return this.reviews;
  }

  // Opens the review and resolves with what the user did.
  async propose(projectId: string, chatId: string, changes: Change[], signal?: AbortSignal): Promise<string> {
    const cards = await Promise.all(changes.map((c) => this.cardOf(projectId, c)));
    const key = this.nextKey++;
    this.reviews = [...this.reviews, { key, chatId, projectId, cards, state: { kind: 'open' } }];
    this.notify();
    return new Promise<string>((resolve) => {
      this.waiting.set(key, resolve);
      if (signal?.aborted) this.reject(key);
      signal?.addEventListener('abort', () => this.reject(key), { once: true });
    });
  }

  // Applied sets of a conversation opened again keep their Undo; a set already shown is left as it is.
  restore(chatId: string, projectId: string, sets: { checkpoint: string; paths: string[] }[]): void {
    const known = new Set(this.reviews.flatMap((r) => (r.state.kind === 'applied' ? [r.state.checkpoint] : [])));
    const added: Review[] = sets
      .filter((x) => !known.has(x.checkpoint))
      .map((x) => ({ key: this.nextKey++, chatId, projectId, cards: [], state: { kind: 'applied', checkpoint: x.checkpoint, paths: x.paths, undo: null, undoError: null } }));
    if (added.length === 0) return;
    this.reviews = [...this.reviews, ...added];
    this.notify();
  }

  choose(key: number, index: number, chosen: boolean): void {
    this.change(key, (r) => ({ cards: r.cards.map((c, i) => (i === index ? { ...c, chosen } : c)) }));
  }

  reject(key: number): void {
    const r = this.find(key);
    if (!r) return;
    if (r.state.kind === 'checking') void projectRuns.cancel(r.state.requestId).catch(() => {});
    if (!settledStates.has(r.state.kind)) this.settle(key, { kind: 'rejected' });
  }

  // Applies the chosen cards; with the project's verify on and checks set, they run on a copy first.
  async apply(key: number, anyway = false): Promise<void> {
    const r = this.find(key);
    if (!r || (r.state.kind !== 'open' && r.state.kind !== 'checksFailed')) return;
    const chosen = r.cards.filter((c) => c.chosen).map((c) => c.change);
    if (chosen.length === 0) return;
    const project = projectsStore().project(r.projectId);
    if (!anyway && project?.verify && project.checks.length > 0) {
      const id = requestId();
      this.change(key, () => ({ state: { kind: 'checking', output: '', requestId: id } }));
      let results: RunResult[];
      try {
        results = await projectRuns.runStaged(r.projectId, id, project.checks, chosen, (piece) =>
          this.change(key, (now) => (now.state.kind === 'checking' ? { state: { ...now.state, output: now.state.output + piece } } : {})),
        );
      } catch (e) {
        if (this.find(key)?.state.kind === 'checking') this.settle(key, { kind: 'failed', error: errorText(e) });
        return;
      }
      const now = this.find(key);
      if (now?.state.kind !== 'checking') return;
      if (results.some((x) => x.exitCode !== 0)) {
        this.change(key, () => ({ state: { kind: 'checksFailed', output: now.state.kind === 'checking' ? now.state.output : '', results } }));
        return;
      }
    }
    this.change(key, () => ({ state: { kind: 'applying' } }));
    try {
      const applied = await projects.apply(r.projectId, chosen);
      if (applied.conflicts.length > 0 || !applied.checkpoint) return this.settle(key, { kind: 'conflicts', conflicts: applied.conflicts });
      const paths = changedPaths(chosen);
      for (const p of paths) readHashes().forget(r.chatId, p);
      this.settle(key, { kind: 'applied', checkpoint: applied.checkpoint, paths, undo: null, undoError: null });
    } catch (e) {
      this.settle(key, { kind: 'failed', error: errorText(e) });
    }
  }

  async undo(key: number, force = false): Promise<void> {
    const r = this.find(key);
    if (r?.state.kind !== 'applied') return;
    const state = r.state;
    try {
      const undo = await projects.undo(r.projectId, state.checkpoint, force);
      this.change(key, () => ({ state: { ...state, undo, undoError: null } }));
    } catch (e) {
      this.change(key, () => ({ state: { ...state, undoError: errorText(e) } }));
    }
  }

  private async cardOf(projectId: string, change: Change): Promise<Card> {
    const card: Card = { change, before: null, hunks: null, problems: [], note: null, chosen: true };
    if (change.kind !== 'write') return card;
    // The diff is of the file as it is now, read here, not of what the assistant once saw.
    if (change.expected !== undefined && change.expected !== 'folder') {
      try {
        const now = await projects.read(projectId, change.path, false);
        card.before = now.text;
        card.hunks = structuredPatch(change.path, change.path, now.text, change.text, undefined, undefined, { context: 3 }).hunks;
      } catch (e) {
        card.note = errorText(e);
      }
    }
    try {
      card.problems = await projects.syntax(change.path, change.text);
    } catch {
      // the check is a warning only: without it the card shows no problems
    }
    return card;
  }

  private find(key: number): Review | undefined {
    return this.reviews.find((r) => r.key === key);
  }

  private settle(key: number, state: ReviewState): void {
    this.change(key, () => ({ state }));
    const resolve = this.waiting.get(key);
    this.waiting.delete(key);
    resolve?.(outcomeText(state));
  }

  private change(key: number, f: (r: Review) => Partial<Review>): void {
    this.reviews = this.reviews.map((r) => (r.key === key ? { ...r, ...f(r) } : r));
    this.notify();
  }
}

const shared = appShared(() => new ReviewStore());

export const reviewStore = (): ReviewStore => shared.get();

export const resetReviews = (): Promise<void> => shared.reset();
