// OpenAI's chat completions, spoken by OpenAI, Gemini's compatible route, OpenRouter, custom servers,
// Azure, Vertex's openapi route, the hosted models and the local inference server.
import { SseReader } from './sse';
import {
  imagesOf,
  isObject,
  num,
  parseJson,
  str,
  textOf,
  type AnswerParser,
  type ChatEvent,
  type ChatMessage,
  type ChatRequest,
  type StopReason,
  type ToolCall,
} from './types';

export type OpenAiFlavour = 'openai' | 'azure' | 'gemini' | 'openrouter' | 'custom' | 'vertex' | 'hosted' | 'local';

function messageBody(m: ChatMessage): Record<string, unknown> {
  if (m.role === 'tool') return { role: 'tool', tool_call_id: m.toolCallId ?? '', content: textOf(m.content) };
  const images = imagesOf(m.content);
  const text = textOf(m.content);
  const out: Record<string, unknown> = { role: m.role };
  if (images.length > 0 && m.role === 'user') {
    const parts: unknown[] = [];
    if (text) parts.push({ type: 'text', text });
    for (const url of images) parts.push({ type: 'image_url', image_url: { url } });
    out.content = parts;
  } else {
    out.content = text;
  }
  if (m.role === 'assistant' && m.toolCalls && m.toolCalls.length > 0) {
    out.tool_calls = m.toolCalls.map((c) => ({
      id: c.id,
      type: 'function',
      function: { name: c.name, arguments: c.arguments },
    }));
    if (!text) out.content = null;
  }
  return out;
}

export function openAiBody(req: ChatRequest, flavour: OpenAiFlavour): Record<string, unknown> {
  const body: Record<string, unknown> = {
    // Vertex's openapi route names Google's own models by publisher.
    model: flavour === 'vertex' ? `google/${req.model}` : req.model,
    messages: req.messages.map(messageBody),
    stream: true,
    stream_options: { include_usage: true },
  };
  if (req.maxTokens !== undefined) {
    // OpenAI's reasoning models refuse max_tokens; the other servers mostly know only max_tokens.
    if (flavour === 'openai' || flavour === 'azure') body.max_completion_tokens = req.maxTokens;
    else body.max_tokens = req.maxTokens;
  }
  if (req.temperature !== undefined) body.temperature = req.temperature;
  if (req.thinking) {
    if (flavour === 'openrouter') body.reasoning = { enabled: true };
    else if (flavour === 'openai' || flavour === 'azure' || flavour === 'gemini') body.reasoning_effort = 'medium';
  }
  if (req.tools && req.tools.length > 0) {
    body.tools = req.tools.map((t) => ({
      type: 'function',
      function: { name: t.name, description: t.description ?? '', parameters: t.parameters },
    }));
  }
  if (req.toolChoice !== undefined) {
    body.tool_choice =
      typeof req.toolChoice === 'string' ? req.toolChoice : { type: 'function', function: { name: req.toolChoice.name } };
  }
  if (req.responseSchema) {
    body.response_format = {
      type: 'json_schema',
      json_schema: { name: req.responseSchema.name, schema: req.responseSchema.schema, strict: true },
    };
  }
  return body;
}

export function stopReason(raw: string): StopReason {
  switch (raw) {
    case 'stop':
    case 'end_turn':
    case 'stop_sequence':
      return 'end';
    case 'length':
    case 'max_tokens':
      return 'length';
    case 'tool_calls':
    case 'function_call':
    case 'tool_use':
      return 'tool_use';
    case 'content_filter':
      return 'filter';
    default:
      return raw;
  }
}

export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (isObject(error)) return str(error.message) ?? JSON.stringify(error);
  return 'The provider reported an error.';
}

// Tool calls arrive in pieces, named by their index; they are handed on whole when the answer ends.
export class ToolCallJoiner {
  private calls = new Map<number, ToolCall>();

  add(index: number, id: string | undefined, name: string | undefined, args: string | undefined): void {
    let call = this.calls.get(index);
    if (!call) {
      call = { id: '', name: '', arguments: '' };
      this.calls.set(index, call);
    }
    if (id) call.id = id;
    if (name) call.name += name;
    if (args) call.arguments += args;
  }

  take(): ChatEvent[] {
    const out = [...this.calls.entries()]
      .sort((a, b) => a[0] - b[0])
      .map(([index, call]): ChatEvent => ({ type: 'toolCall', call: { ...call, id: call.id || `call_${index}` } }));
    this.calls.clear();
    return out;
  }
}

export class OpenAiParser implements AnswerParser {
  private sse = new SseReader();
  private tools = new ToolCallJoiner();
  private reason: StopReason | null = null;
  private done = false;

  push(piece: string): ChatEvent[] {
    return this.sse.push(piece).flatMap((e) => this.read(e.data));
  }

  end(): ChatEvent[] {
    const out = this.sse.end().flatMap((e) => this.read(e.data));
    return [...out, ...this.finish()];
  }

  private finish(): ChatEvent[] {
    if (this.done) return [];
    this.done = true;
    return [...this.tools.take(), { type: 'stop', reason: this.reason }];
  }

  private read(data: string): ChatEvent[] {
    if (this.done) return [];
    if (data.trim() === '[DONE]') return this.finish();
    const chunk = parseJson(data);
    if (!isObject(chunk)) return [];
    const out: ChatEvent[] = [];
    if (chunk.error !== undefined && chunk.error !== null) out.push({ type: 'error', message: errorMessage(chunk.error) });
    const choices = Array.isArray(chunk.choices) ? chunk.choices : [];
    for (const choice of choices) {
      if (!isObject(choice)) continue;
      const delta = isObject(choice.delta) ? choice.delta : isObject(choice.message) ? choice.message : {};
      const reasoning = str(delta.reasoning_content) ?? str(delta.reasoning);
      if (reasoning) out.push({ type: 'reasoning', text: reasoning });
      const text = str(delta.content);
      if (text) out.push({ type: 'text', text });
      if (Array.isArray(delta.tool_calls)) {
        delta.tool_calls.forEach((call, position) => {
          if (!isObject(call)) return;
          const fn = isObject(call.function) ? call.function : {};
          this.tools.add(num(call.index) ?? position, str(call.id), str(fn.name), str(fn.arguments));
        });
      }
      const finish = str(choice.finish_reason);
      if (finish) this.reason = stopReason(finish);
    }
    if (isObject(chunk.usage)) {
      out.push({
        type: 'usage',
        promptTokens: num(chunk.usage.prompt_tokens) ?? 0,
        completionTokens: num(chunk.usage.completion_tokens) ?? 0,
      });
    }
    return out;
  }
}
