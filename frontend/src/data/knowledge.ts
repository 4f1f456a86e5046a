// The Knowledge base: the datasets as the core lists them (newest first, read again after every change),
// the picked files waiting to be imported with the user's choices for each, the imports running with
// their progress, and the note that can still be brought back. Screens and the chat share one store.
import { data, type Dataset, type DatasetNote, type ImportProgress, type PendingData, type SheetChoice, type SheetInfo } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';

// The core keeps a picked file this long; after it the file must be picked again.
export const kPendingLifeMs = 2 * 60 * 60 * 1000;
export const kPickAgain = 'Pick the file again';

// What the user changed of one sheet; what is not here stays as the import reads it.
export interface SheetEdit {
  include?: boolean;
  headerRow?: number;
  kinds?: string[];
  dayFirst?: boolean;
  label?: string;
}

export interface PendingCard {
  pending: PendingData;
  // By sheet index.
  edits: Record<number, SheetEdit>;
  // An existing dataset to add to; null makes a new one named `name`.
  into: number | null;
  name: string;
  pickedAt: number;
  importing: boolean;
  // Rows written so far by the import running.
  rows: number;
  error: string | null;
  // The core no longer holds the file: only picking it again helps.
  expired: boolean;
}

export interface KnowledgeView {
  datasets: Dataset[];
  loading: boolean;
  listError: string | null;
  cards: PendingCard[];
  picking: boolean;
  pickError: string | null;
  // The dataset on screen.
  opened: number | null;
  // Why the last change failed.
  actionError: string | null;
  // The note just deleted, for "Undo".
  deletedNote: DatasetNote | null;
}

// The file's name without its last extension.
export function stemOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

const sameList = (a: readonly string[], b: readonly string[]) => a.length === b.length && a.every((x, i) => x === b[i]);

// The choices sent for a file's sheets: every sheet by its index, and of the rest only what the user
// changed to something else than the preview showed (a sent `kinds` replaces every guess).
export function sheetChoices(sheets: SheetInfo[], edits: Record<number, SheetEdit>): SheetChoice[] {
  return sheets.map((s) => {
    const e = edits[s.index] ?? {};
    const guessed = s.columns.map((c) => c.kind);
    return {
      index: s.index,
      include: e.include ?? true,
      headerRow: e.headerRow !== undefined && e.headerRow !== s.headerRow ? e.headerRow : null,
      kinds: e.kinds !== undefined && !sameList(e.kinds, guessed) ? [...e.kinds] : null,
      dayFirst: e.dayFirst !== undefined && e.dayFirst !== s.dayFirst ? e.dayFirst : null,
      label: e.label !== undefined && e.label !== s.label ? e.label : null,
    };
  });
}

// The rows an import of the card writes in all: those of the sheets it includes.
export function importTotal(card: PendingCard): number {
  return card.pending.sheets.filter((s) => card.edits[s.index]?.include ?? true).reduce((n, s) => n + s.rows, 0);
}

export class KnowledgeBase extends LoadedStore {
  private current: KnowledgeView = {
    datasets: [],
    loading: false,
    listError: null,
    cards: [],
    picking: false,
    pickError: null,
    opened: null,
    actionError: null,
    deletedNote: null,
  };
  private reads = 0;

  constructor(private readonly now: () => number = Date.now) {
    super();
  }

  view(): KnowledgeView {
    return this.current;
  }

  dataset(id: number | null): Dataset | undefined {
    return this.current.datasets.find((d) => d.id === id);
  }

  // Reads the list again; a read that an older one overtakes is dropped.
  async refresh(): Promise<void> {
    const read = ++this.reads;
    this.update({ loading: true });
    try {
      const datasets = await data.list();
      if (read !== this.reads) return;
      const opened = this.current.opened !== null && !datasets.some((d) => d.id === this.current.opened) ? null : this.current.opened;
      this.update({ datasets, loading: false, listError: null, opened });
    } catch (e) {
      if (read === this.reads) this.update({ loading: false, listError: errorText(e) });
    }
  }

  open(id: number | null): void {
    this.update({ opened: id, actionError: null, deletedNote: null });
  }

  // ---- files on their way in ----------------------------------------------------------------------

  async pick(): Promise<void> {
    if (this.current.picking) return;
    this.update({ picking: true, pickError: null });
    try {
      const picked = await data.pick();
      this.addCards(picked);
      this.update({ picking: false });
    } catch (e) {
      this.update({ picking: false, pickError: errorText(e) });
    }
  }

  // A chat attachment's kept copy, as one more card.
  async addAttachment(fileId: string, name: string): Promise<void> {
    this.update({ pickError: null });
    try {
      this.addCards([await data.previewAttachment(fileId, name)]);
    } catch (e) {
      this.update({ pickError: errorText(e) });
    }
  }

  edit(token: string, change: Partial<Pick<PendingCard, 'into' | 'name'>>): void {
    this.changeCard(token, (c) => ({ ...c, ...change }));
  }

  editSheet(token: string, index: number, change: SheetEdit): void {
    this.changeCard(token, (c) => ({ ...c, edits: { ...c.edits, [index]: { ...c.edits[index], ...change } } }));
  }

  // One column's kind; the others keep what they show.
  setKind(token: string, index: number, column: number, kind: string): void {
    const card = this.card(token);
    const sheet = card?.pending.sheets.find((s) => s.index === index);
    if (!card || !sheet) return;
    const kinds = [...(card.edits[index]?.kinds ?? sheet.columns.map((c) => c.kind))];
    kinds[column] = kind;
    this.editSheet(token, index, { kinds });
  }

  // Imports the card's file; the new (or grown) dataset opens. Gives whether it was imported.
  async import(token: string): Promise<boolean> {
    const card = this.card(token);
    if (!card || card.importing || card.pending.error) return false;
    if (card.expired || this.now() - card.pickedAt >= kPendingLifeMs) {
      this.changeCard(token, (c) => ({ ...c, expired: true, error: kPickAgain }));
      return false;
    }
    this.changeCard(token, (c) => ({ ...c, importing: true, rows: 0, error: null }));
    const name = card.into === null ? card.name.trim() || stemOf(card.pending.name) : card.name;
    try {
      const made = await data.import(token, card.into, name, sheetChoices(card.pending.sheets, card.edits));
      this.update({ cards: this.current.cards.filter((c) => c.pending.token !== token), opened: made.id });
      await this.refresh();
      return true;
    } catch (e) {
      const text = errorText(e);
      this.changeCard(token, (c) => ({ ...c, importing: false, error: text, expired: text.includes(kPickAgain) }));
      return false;
    }
  }

  // The card goes, and the core lets go of its file.
  async remove(token: string): Promise<void> {
    const card = this.card(token);
    if (!card || card.importing) return;
    this.update({ cards: this.current.cards.filter((c) => c !== card) });
    await this.forget([token]);
  }

  // Leaving the page: every card not being imported goes.
  async leave(): Promise<void> {
    const going = this.current.cards.filter((c) => !c.importing);
    if (going.length === 0) return;
    this.update({ cards: this.current.cards.filter((c) => c.importing) });
    await this.forget(going.map((c) => c.pending.token));
  }

  // Picks again for an expired card, which goes.
  async pickAgain(token: string): Promise<void> {
    await this.remove(token);
    await this.pick();
  }

  // ---- changes to what is stored ------------------------------------------------------------------

  rename = (id: number, name: string) => this.change(() => data.rename(id, name));
  setLocalOnly = (id: number, on: boolean) => this.change(() => data.setLocalOnly(id, on));
  removeTable = (tableId: number) => this.change(() => data.removeTable(tableId));
  describeColumn = (tableId: number, position: number, description: string) =>
    this.change(() => data.describeColumn(tableId, position, description.trim() === '' ? null : description));
  removeDocument = (documentId: number) => this.change(() => data.removeDocument(documentId));
  pinDocument = (documentId: number, on: boolean) => this.change(() => data.pinDocument(documentId, on));
  describePicture = (documentId: number, text: string) => this.change(() => data.describePicture(documentId, text));
  addNote = (datasetId: number, text: string) => this.change(() => data.addNote(datasetId, text, 'user'));
  updateNote = (id: number, text: string) => this.change(() => data.updateNote(id, text));
  removeModel = (id: number) => this.change(() => data.removeModel(id));

  async removeDataset(id: number): Promise<string | null> {
    const failed = await this.change(() => data.remove(id));
    if (!failed && this.current.opened === id) this.update({ opened: null });
    return failed;
  }

  async removeNote(note: DatasetNote): Promise<string | null> {
    const failed = await this.change(() => data.removeNote(note.id));
    if (!failed) this.update({ deletedNote: note });
    return failed;
  }

  // The deleted note back, under its own id, with its text and origin.
  async undoNote(): Promise<string | null> {
    const note = this.current.deletedNote;
    if (!note) return null;
    const failed = await this.change(() => data.restoreNote(note));
    if (!failed) this.update({ deletedNote: null });
    return failed;
  }

  protected async init(): Promise<void> {
    this.unlisten.push(await listen<ImportProgress>('data-import-progress', (p) => this.onProgress(p)));
    await this.refresh();
  }

  // Runs one change, then reads the list again; gives the core's sentence when it failed.
  private async change(run: () => Promise<unknown>): Promise<string | null> {
    this.update({ actionError: null });
    try {
      await run();
    } catch (e) {
      const text = errorText(e);
      this.update({ actionError: text });
      await this.refresh();
      return text;
    }
    await this.refresh();
    return null;
  }

  private onProgress(p: ImportProgress): void {
    this.changeCard(p.token, (c) => (c.importing ? { ...c, rows: Math.max(c.rows, p.rows) } : c));
  }

  private addCards(list: PendingData[]): void {
    const at = this.now();
    const cards = list.map((pending): PendingCard => ({
      pending,
      edits: {},
      into: null,
      name: stemOf(pending.name),
      pickedAt: at,
      importing: false,
      rows: 0,
      error: null,
      expired: false,
    }));
    this.update({ cards: [...this.current.cards, ...cards] });
  }

  private async forget(tokens: string[]): Promise<void> {
    try {
      await data.forget(tokens);
    } catch (e) {
      // The core drops its files after two hours anyway; the user is told, nothing waits on it.
      this.update({ actionError: errorText(e) });
    }
  }

  private card(token: string): PendingCard | undefined {
    return this.current.cards.find((c) => c.pending.token === token);
  }

  private changeCard(token: string, change: (c: PendingCard) => PendingCard): void {
    const cards = this.current.cards.map((c) => (c.pending.token === token ? change(c) : c));
    this.update({ cards });
  }

  private update(change: Partial<KnowledgeView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new KnowledgeBase());

export const knowledgeBase = (): KnowledgeBase => shared.get();

// Tests start each case with a store of their own.
export const resetKnowledgeBase = (): Promise<void> => shared.reset();
