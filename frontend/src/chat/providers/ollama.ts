// Ollama's own chat route: one JSON object a line, the last with "done": true.
import { LineReader } from './lines';
import { stopReason } from './openai';
import {
  imagesOf,
  isObject,
  num,
  parseJson,
  splitDataUrl,
  str,
  textOf,
  type AnswerParser,
  type ChatEvent,
  type ChatRequest,
  type StopReason,
} from './types';

export function ollamaBody(req: ChatRequest, context: number | undefined): Record<string, unknown> {
  const messages = req.messages.map((m) => {
    const out: Record<string, unknown> = { role: m.role, content: textOf(m.content) };
    const images = imagesOf(m.content).map((u) => splitDataUrl(u).data);
    if (images.length > 0) out.images = images;
    if (m.toolCalls && m.toolCalls.length > 0) {
      out.tool_calls = m.toolCalls.map((c) => ({ function: { name: c.name, arguments: parseJson(c.arguments) ?? {} } }));
    }
    if (m.role === 'tool' && m.toolCallId) out.tool_call_id = m.toolCallId;
    return out;
  });
  const options: Record<string, unknown> = {};
  // Ollama's own default window is far smaller than most models allow.
  if (context !== undefined) options.num_ctx = context;
  if (req.temperature !== undefined) options.temperature = req.temperature;
  if (req.maxTokens !== undefined) options.num_predict = req.maxTokens;
  const body: Record<string, unknown> = { model: req.model, messages, stream: true };
  if (Object.keys(options).length > 0) body.options = options;
  if (req.thinking !== undefined) body.think = Boolean(req.thinking);
  if (req.tools && req.tools.length > 0) {
    body.tools = req.tools.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description ?? '', parameters: t.parameters },
    }));
  }
  if (req.responseSchema) body.format = req.responseSchema.schema;
  return body;
}

export class OllamaParser implements AnswerParser {
  private lines = new LineReader();
  private reason: StopReason | null = null;
  private calls = 0;
  private done = false;

  push(piece: string): ChatEvent[] {
    return this.lines.push(piece).flatMap((l) => this.read(l));
  }

  end(): ChatEvent[] {
    const out = this.lines.end().flatMap((l) => this.read(l));
    if (this.done) return out;
    this.done = true;
    return [...out, { type: 'stop', reason: this.reason }];
  }

  private read(line: string): ChatEvent[] {
    if (line.trim() === '' || this.done) return [];
    const o = parseJson(line);
    if (!isObject(o)) return [];
    const out: ChatEvent[] = [];
    if (str(o.error)) out.push({ type: 'error', message: o.error as string });
    const m = isObject(o.message) ? o.message : {};
    if (str(m.thinking)) out.push({ type: 'reasoning', text: m.thinking as string });
    if (str(m.content)) out.push({ type: 'text', text: m.content as string });
    if (Array.isArray(m.tool_calls)) {
      for (const c of m.tool_calls) {
        if (!isObject(c) || !isObject(c.function)) continue;
        const index = this.calls++;
        const args = c.function.arguments;
        out.push({
          type: 'toolCall',
          call: {
            id: str(c.id) ?? `call_${index}`,
            name: str(c.function.name) ?? '',
            arguments: typeof args === 'string' ? args : JSON.stringify(args ?? {}),
          },
        });
      }
    }
    if (o.done === true) {
      const raw = str(o.done_reason);
      this.reason = raw ? stopReason(raw) : 'end';
      if (m.tool_calls && this.reason === 'end') this.reason = 'tool_use';
      out.push({ type: 'usage', promptTokens: num(o.prompt_eval_count) ?? 0, completionTokens: num(o.eval_count) ?? 0 });
    }
    return out;
  }
}
