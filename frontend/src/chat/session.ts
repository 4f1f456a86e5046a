// One answer: the request goes out through the core, each piece through the route's parser, and the
// events to the caller. A caller that did not ask for streaming gets the events at the end, at once.
// Every request passes the data guard first, which keeps data stored for this computer alone from
// cloud models; there is no other way out for a chat request.
import { cancelStream, startStream, type StreamCall } from '../core/commands';
import { requestId } from '../core/ids';
import { latch } from '../core/latch';
import { guardRequest } from '../data/privacy';
import { prepareChat, type ChatEvent, type ChatRequest, type ChatTarget } from './providers';

export interface RunningChat {
  // Settles when the core's call has settled: null after the last piece, or the core's sentence.
  done: Promise<void>;
  // Settles once the request has been handed to the core, or once it is known that none will be.
  sent: Promise<void>;
  stop(): Promise<void>;
}

export function runChat(target: ChatTarget, request: ChatRequest, onEvents: (events: ChatEvent[]) => void): RunningChat {
  const id = requestId();
  const held: ChatEvent[] = [];
  let call: StreamCall | null = null;
  let stopped = false;
  const deliver = (events: ChatEvent[]) => {
    if (events.length === 0) return;
    if (request.stream === false) held.push(...events);
    else onEvents(events);
  };
  const handed = latch();
  const send = async () => {
    const safe = await guardRequest(target, request);
    // Stopped while the guard read the data: nothing goes out.
    if (stopped) return;
    const prepared = prepareChat(target, safe);
    const parser = prepared.parser();
    call = prepared.call;
    const streamed = startStream(prepared.call, id, (piece) => deliver(parser.push(piece)));
    handed.open();
    await streamed;
    deliver(parser.end());
    if (held.length > 0) onEvents(held.splice(0));
  };
  const done = send();
  done.then(handed.open, handed.open);
  return {
    done,
    sent: handed.opened,
    stop: async () => {
      stopped = true;
      if (call) await cancelStream(call, id);
    },
  };
}
