// Assistant calls through the local API: the answer is a progress stream of JSON lines (its head goes
// with the first line, or at once while a model loads), and a call that sends nothing answers the
// JSON {"ok": true}. A failure before anything went out is the request's first-line error.
import type { Reply, SettingsReader } from '../localApi/handler';
import { runAssistantCall } from './run';

export async function answerAssistant(body: unknown, reply: Reply, settings: SettingsReader): Promise<void> {
  const result = await runAssistantCall(
    body,
    {
      signal: reply.signal,
      begin: () => reply.openProgress(),
      line: (text) => reply.data(`${text}\n`),
    },
    settings,
  );
  if (!result.sent) reply.first({ json: { ok: true } });
}
