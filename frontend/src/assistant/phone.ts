// Assistant calls from the paired phone. The core's bridge hands each request over as "bridge-request"
// {id, body}; its call runs exactly as a local program's, and every answer object goes back as one
// compact JSON line through `bridge_send` ({"ok":true} when the call sends nothing, a failure as the
// error line {error, code}); `bridge_end` ends every request, whatever happened. "bridge-cancel" stops
// the call of that id.
//
// The bridge polls only while this computer counts as signed in to the account (once the core has said
// whether it holds a token) and the user has not
// turned off "Answer requests from my phone" (Settings → Permissions); that is applied at start and on
// every change.
import { accountState } from '../account/state';
import { phoneBridge, type PhoneRequest } from '../core/commands';
import { listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { localApiStore } from '../localApi/settings';
import { errorLine, runAssistantCall } from './run';

export const kPhoneKey = 'vm.phone';

// On unless the user turned it off (stored as exactly false).
function readAnswering(): boolean {
  try {
    return globalThis.localStorage?.getItem(kPhoneKey) !== 'false';
  } catch {
    return true;
  }
}

// One phone request's answer: its lines go in order, each after the previous send finished.
class PhoneReply {
  private readonly abort = new AbortController();
  private sending: Promise<void> = Promise.resolve();
  // A later request of the same id took over: the core's entry is its, so nothing more goes from here.
  private replaced = false;

  constructor(readonly id: string) {}

  get signal(): AbortSignal {
    return this.abort.signal;
  }

  cancel(): void {
    this.abort.abort();
  }

  replace(): void {
    this.replaced = true;
    this.abort.abort();
  }

  line(text: string): void {
    if (this.replaced) return;
    this.sending = this.sending.then(() =>
      phoneBridge.send(this.id, text).then(
        () => {},
        // A line the core did not take is lost; the rest still go in order.
        () => {},
      ),
    );
  }

  // Ends the request once every line went.
  async end(): Promise<void> {
    await this.sending;
    if (this.replaced) return;
    try {
      await phoneBridge.end(this.id);
    } catch {
      // the core's end has no failure of its own
    }
  }
}

async function handle(request: PhoneRequest, reply: PhoneReply, handlings: Map<string, PhoneReply>): Promise<void> {
  try {
    const result = await runAssistantCall(request.body, { signal: reply.signal, begin: () => {}, line: (text) => reply.line(text) }, () => localApiStore().view().settings);
    if (!result.sent) reply.line(JSON.stringify({ ok: true }));
  } catch (e) {
    reply.line(JSON.stringify(errorLine(e)));
  } finally {
    if (handlings.get(reply.id) === reply) handlings.delete(reply.id);
    await reply.end();
  }
}

export interface PhoneView {
  // "Answer requests from my phone".
  answering: boolean;
  // What the bridge was last told (null before the first time).
  enabled: boolean | null;
}

export class PhoneStore extends LoadedStore {
  private current: PhoneView = { answering: readAnswering(), enabled: null };
  private queue: Promise<void> = Promise.resolve();

  view(): PhoneView {
    return this.current;
  }

  setAnswering(on: boolean): Promise<void> {
    try {
      globalThis.localStorage?.setItem(kPhoneKey, on ? 'true' : 'false');
    } catch {
      // A page that can't store keeps the choice for this run.
    }
    this.set({ answering: on });
    return this.apply();
  }

  // Waits for the switches asked for so far.
  settled(): Promise<void> {
    return this.queue;
  }

  protected async init(): Promise<void> {
    const handlings = new Map<string, PhoneReply>();
    this.unlisten.push(
      await listen<PhoneRequest>('bridge-request', (request) => {
        if (typeof request?.id !== 'string') return;
        const reply = new PhoneReply(request.id);
        // A request of the same id replaces the one before it (the core has dropped its answer).
        handlings.get(request.id)?.replace();
        handlings.set(request.id, reply);
        void handle(request, reply, handlings);
      }),
      await listen<string>('bridge-cancel', (id) => handlings.get(id)?.cancel()),
    );
    this.unlisten.push(accountState().subscribe(() => void this.apply()));
    void accountState().load();
    await this.apply();
  }

  // The bridge is told whenever what it should do differs from what it was told last.
  private apply(): Promise<void> {
    this.queue = this.queue.then(async () => {
      const account = accountState();
      // Only once the core has said whether it holds a token, so a signed-out start never polls.
      const wanted = this.current.answering && account.view().tokenRead && account.countsAsSignedIn();
      if (wanted === this.current.enabled) return;
      try {
        await phoneBridge.enable(wanted);
        this.set({ enabled: wanted });
      } catch {
        // The core's switch has no failure of its own; the next change tries again.
      }
    });
    return this.queue;
  }

  private set(change: Partial<PhoneView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new PhoneStore());

export const phoneStore = (): PhoneStore => shared.get();

// Tests start each case with a store of their own.
export const resetPhoneStore = (): Promise<void> => shared.reset();
