// Answers the requests that the local API's server relays to the page: one handling per request, all of
// them at once. Each handling sends its lines to the core strictly in order, each after the previous send
// finished, and always ends its request, whatever happened; "local-api-cancel" aborts it.
import { localApi, type FirstLine, type LocalApiRequest } from '../core/commands';
import { listen, type Unlisten } from '../core/ipc';
import { answerAssistant } from '../assistant/localApi';
import { answer } from './answers';
import { apiErrorOf, type ApiError } from './names';
import type { LocalApiSettings } from './settings';

type Item = { first: FirstLine } | { data: string };

// One request's way back: its lines, its cancel handle and whether anything went yet.
export class Reply {
  readonly id: string;
  private readonly abort = new AbortController();
  private stopAction: (() => unknown) | null = null;
  private queue: Item[] = [];
  private sending: Promise<void> | null = null;
  private anything = false;
  private progressOpen = false;

  constructor(id: string) {
    this.id = id;
  }

  get signal(): AbortSignal {
    return this.abort.signal;
  }

  // Whether a line was sent (or queued): after that a failure can no longer be the first line.
  get started(): boolean {
    return this.anything;
  }

  first(line: FirstLine): void {
    this.push({ first: line });
  }

  data(text: string): void {
    this.push({ data: text });
  }

  // A stream of JSON lines: the head goes once, before its first line.
  progress(value: unknown): void {
    this.openProgress();
    this.data(`${JSON.stringify(value)}\n`);
  }

  openProgress(): void {
    if (this.progressOpen) return;
    this.progressOpen = true;
    this.first({ head: { status: 200, type: 'application/x-ndjson' } });
  }

  get inProgressStream(): boolean {
    return this.progressOpen;
  }

  progressError(e: ApiError): void {
    this.progress(e.code ? { error: e.message, code: e.code } : { error: e.message });
  }

  // What a running chat does when the request is cancelled.
  onStop(action: (() => unknown) | null): void {
    this.stopAction = action;
  }

  cancel(): void {
    this.abort.abort();
    const stop = this.stopAction;
    if (stop) {
      try {
        void Promise.resolve(stop()).catch(() => {});
      } catch {
        // a stop that fails leaves the request to end on its own
      }
    }
  }

  // Settles once every queued line was sent.
  async drained(): Promise<void> {
    while (this.sending) await this.sending;
  }

  private push(item: Item): void {
    this.anything = true;
    this.queue.push(item);
    this.sending ??= this.pump();
  }

  private async pump(): Promise<void> {
    while (this.queue.length > 0) {
      const item = this.queue.shift() as Item;
      try {
        if ('first' in item) {
          await localApi.sendFirst(this.id, item.first);
        } else {
          // Pieces that queued up while a send was out go as one line: the same bytes.
          let text = item.data;
          while (this.queue.length > 0 && 'data' in this.queue[0]) text += (this.queue.shift() as { data: string }).data;
          await localApi.sendData(this.id, text);
        }
      } catch {
        // A line the core did not take is lost; the rest still go in order.
      }
    }
    this.sending = null;
  }
}

export type SettingsReader = () => LocalApiSettings;

async function handle(request: LocalApiRequest, reply: Reply, settings: SettingsReader, handlings: Map<string, Reply>): Promise<void> {
  try {
    if (request.kind === 'assistant') await answerAssistant(request.body, reply, settings);
    else await answer(request.kind, request.body, reply, settings);
  } catch (e) {
    const error = apiErrorOf(e);
    if (!reply.started) reply.first({ error: { status: error.status, message: error.message, code: error.code } });
    else if (reply.inProgressStream) reply.progressError(error);
  } finally {
    if (handlings.get(reply.id) === reply) handlings.delete(reply.id);
    await reply.drained();
    try {
      await localApi.end(reply.id);
    } catch {
      // the core's end has no failure of its own
    }
  }
}

// Follows the relayed requests and their cancels; what it returns stops following them.
export async function listenForRequests(settings: SettingsReader): Promise<Unlisten> {
  const handlings = new Map<string, Reply>();
  const offRequests = await listen<LocalApiRequest>('local-api-request', (request) => {
    if (typeof request?.id !== 'string') return;
    const reply = new Reply(request.id);
    handlings.set(request.id, reply);
    void handle(request, reply, settings, handlings);
  });
  const offCancels = await listen<string>('local-api-cancel', (id) => handlings.get(id)?.cancel());
  return async () => {
    await offRequests();
    await offCancels();
  };
}
