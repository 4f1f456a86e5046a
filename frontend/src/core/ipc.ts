// Typed access to the core: invoke, per-call channels and events. Every rejection becomes a CommandError
// whose message is the core's own sentence, unchanged, so screens show exactly what the core said.
import { parseExact } from './exactJson';
import { windowBridge, type Bridge, type BridgeChannel, type BridgeEvent } from './bridge';

export class CommandError extends Error {
  readonly command: string;
  constructor(command: string, sentence: string) {
    super(sentence);
    this.name = 'CommandError';
    this.command = command;
  }
}

// The core rejects with one JSON string; anything else means the transport itself failed.
function sentenceOf(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

let bridgeOverride: Bridge | null = null;

// Tests and tools put their own bridge in place of the window's.
export function useBridge(bridge: Bridge | null): void {
  bridgeOverride = bridge;
}

function bridge(): Bridge {
  return bridgeOverride ?? windowBridge();
}

export async function invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return await bridge().invoke<T>(command, args ?? {});
  } catch (reason) {
    throw new CommandError(command, sentenceOf(reason));
  }
}

// A call whose good reply comes as the JSON text the core wrote, for a reader of the caller's.
export async function invokeText(command: string, args?: Record<string, unknown>): Promise<string> {
  try {
    return await bridge().invoke<string>(command, args ?? {}, { text: true });
  } catch (reason) {
    throw new CommandError(command, sentenceOf(reason));
  }
}

// A call whose reply may hold 64-bit integers: read with those beyond a number's exact range kept as
// their decimal text.
export async function invokeExact<T>(command: string, args?: Record<string, unknown>): Promise<T> {
  return parseExact(await invokeText(command, args)) as T;
}

// A call whose body is bytes rather than JSON arguments; what the call needs besides goes in headers.
export async function invokeRaw<T>(command: string, body: Uint8Array, headers: Record<string, string>): Promise<T> {
  try {
    return await bridge().invoke<T>(command, body, { headers });
  } catch (reason) {
    throw new CommandError(command, sentenceOf(reason));
  }
}

export type Channel<T> = BridgeChannel<T>;

export function channel<T>(onmessage: (message: T) => void): Channel<T> {
  const B = bridge().Channel;
  return new B<T>(onmessage);
}

export type Unlisten = () => Promise<void>;

export function listen<T>(event: string, handler: (payload: T, event: BridgeEvent<T>) => void): Promise<Unlisten> {
  return bridge().listen<T>(event, (e) => handler(e.payload, e));
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return bridge().emit(event, payload);
}

// The text to show for any failure: a CommandError is already the core's sentence.
export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : sentenceOf(e);
}

// A failure under the subject of what failed: "Couldn't send the report: {the core's sentence}".
export const underSubject = (subject: string, reason: string) => (reason.trim() ? `${subject}: ${reason}` : subject);
