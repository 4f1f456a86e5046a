// One answer: the request goes out through the core, each piece through the route's parser, and the
// events to the caller. A caller that did not ask for streaming gets the events at the end, at once.
import { cancelStream, startStream } from '../core/commands';
import { requestId } from '../core/ids';
import { prepareChat, type ChatEvent, type ChatRequest, type ChatTarget } from './providers';

export interface RunningChat {
  // Settles when the core's call has settled: null after the last piece, or the core's sentence.
  done: Promise<void>;
  stop(): Promise<void>;
}

export function runChat(target: ChatTarget, request: ChatRequest, onEvents: (events: ChatEvent[]) => void): RunningChat {
  const prepared = prepareChat(target, request);
  const parser = prepared.parser();
  const id = requestId();
  const held: ChatEvent[] = [];
  const deliver = (events: ChatEvent[]) => {
    if (events.length === 0) return;
    if (request.stream === false) held.push(...events);
    else onEvents(events);
  };
  const done = startStream(prepared.call, id, (piece) => deliver(parser.push(piece))).then(() => {
    deliver(parser.end());
    if (held.length > 0) onEvents(held.splice(0));
  });
  return {
    done,
    stop: async () => {
      await cancelStream(prepared.call, id);
    },
  };
}
