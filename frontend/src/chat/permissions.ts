// What the user allowed tools to do without asking ("Always allow"), kept per key in the page's local
// storage so that it outlives a restart, and listed on the Settings page where each can be taken back.
export const kPermissionsKey = 'vm.permissions';

export interface Allowed {
  key: string;
  // What was allowed, in the words of the question's "Always allow" choice.
  label: string;
  // When (milliseconds since 1970).
  at: number;
}

export interface PermissionsView {
  allowed: Allowed[];
  // Why the choices could not be kept, when the page's storage refused them.
  error: string | null;
}

function read(): Allowed[] {
  let v: unknown;
  try {
    v = JSON.parse(globalThis.localStorage?.getItem(kPermissionsKey) ?? '{}');
  } catch {
    return [];
  }
  if (typeof v !== 'object' || v === null || Array.isArray(v)) return [];
  const out: Allowed[] = [];
  for (const [key, value] of Object.entries(v as Record<string, unknown>)) {
    if (typeof value !== 'object' || value === null) continue;
    const { label, at } = value as { label?: unknown; at?: unknown };
    if (typeof label === 'string') out.push({ key, label, at: typeof at === 'number' && Number.isFinite(at) ? at : 0 });
  }
  return out;
}

export class Permissions {
  private state: PermissionsView = { allowed: read(), error: null };
  private listeners = new Set<() => void>();

  view(): PermissionsView {
    return this.state;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  allows(key: string): boolean {
    return this.state.allowed.some((a) => a.key === key);
  }

  allow(key: string, label: string, at = Date.now()): void {
    this.set([...this.state.allowed.filter((a) => a.key !== key), { key, label, at }]);
  }

  revoke(key: string): void {
    this.set(this.state.allowed.filter((a) => a.key !== key));
  }

  private set(allowed: Allowed[]): void {
    let error: string | null = null;
    try {
      globalThis.localStorage?.setItem(kPermissionsKey, JSON.stringify(Object.fromEntries(allowed.map((a) => [a.key, { label: a.label, at: a.at }]))));
    } catch (e) {
      error = `The choice holds until the app closes: it could not be kept (${e instanceof Error ? e.message : String(e)}).`;
    }
    this.state = { allowed, error };
    for (const l of [...this.listeners]) l();
  }
}

let shared: Permissions | null = null;

export function permissions(): Permissions {
  shared ??= new Permissions();
  return shared;
}

// Tests start each case reading the storage afresh.
export function resetPermissions(): void {
  shared = null;
}
