// The streamed chat calls, to a cloud connection or a local model server, and their cancels. Arguments
// to commands are built in this folder and nowhere else (see index.ts).
import { channel, invoke, type Channel } from '../ipc';

// A streamed answer: every piece goes to onPiece, and the call settles after the last one.
export interface StreamCall {
  command: 'cloud_chat' | 'local_chat';
  cancel: 'cloud_chat_cancel' | 'local_chat_cancel';
  args: Record<string, unknown>;
}

export function cloudChatCall(connectionId: string, model: string, body: unknown, ollama: boolean): StreamCall {
  const args: Record<string, unknown> = { connectionId, model, body };
  if (ollama) args.ollama = true;
  return { command: 'cloud_chat', cancel: 'cloud_chat_cancel', args };
}

export function localChatCall(role: string, body: unknown): StreamCall {
  return { command: 'local_chat', cancel: 'local_chat_cancel', args: { role, body } };
}

export function startStream(call: StreamCall, requestId: string, onPiece: (piece: string) => void): Promise<null> {
  const onChunk: Channel<string> = channel<string>(onPiece);
  return invoke<null>(call.command, { requestId, ...call.args, onChunk });
}

export function cancelStream(call: StreamCall, requestId: string): Promise<null> {
  return invoke<null>(call.cancel, { requestId });
}
