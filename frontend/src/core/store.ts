// The shape of the app's stores: loaded once on first use (following the core's events from then on),
// read by screens that subscribe, and disposed of by tests between cases.
export abstract class LoadedStore {
  private listeners = new Set<() => void>();
  private loading: Promise<void> | null = null;
  // What init() started listening to; dispose() stops it.
  protected readonly unlisten: (() => void | Promise<void>)[] = [];

  load(): Promise<void> {
    this.loading ??= this.init();
    return this.loading;
  }

  async dispose(): Promise<void> {
    const unlisten = this.unlisten.splice(0);
    await Promise.all(unlisten.map((u) => u()));
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  protected notify(): void {
    for (const l of [...this.listeners]) l();
  }

  protected abstract init(): Promise<void>;
}
