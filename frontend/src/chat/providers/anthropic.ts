// Anthropic's Messages API, also behind Vertex AI for the Claude models.
import { ToolCallJoiner, errorMessage, stopReason } from './openai';
import { SseReader } from './sse';
import {
  alternate,
  imagesOf,
  isObject,
  num,
  parseJson,
  splitDataUrl,
  str,
  textOf,
  type AnswerParser,
  type ChatEvent,
  type ChatMessage,
  type ChatRequest,
  type StopReason,
} from './types';

// Anthropic refuses a request without max_tokens.
export const kDefaultMaxTokens = 8192;
const kDefaultThinkingBudget = 4096;

function blocks(m: ChatMessage): unknown[] {
  const out: unknown[] = [];
  if (m.role === 'assistant' && m.reasoning?.signature) {
    out.push({ type: 'thinking', thinking: m.reasoning.text, signature: m.reasoning.signature });
  }
  for (const url of imagesOf(m.content)) {
    const { mediaType, data } = splitDataUrl(url);
    out.push({ type: 'image', source: { type: 'base64', media_type: mediaType, data } });
  }
  const text = textOf(m.content);
  if (text) out.push({ type: 'text', text });
  for (const call of m.toolCalls ?? []) {
    out.push({ type: 'tool_use', id: call.id, name: call.name, input: parseJson(call.arguments) ?? {} });
  }
  return out;
}

function content(m: ChatMessage): unknown[] {
  if (m.role === 'tool') return [{ type: 'tool_result', tool_use_id: m.toolCallId ?? '', content: textOf(m.content) }];
  return blocks(m);
}

export function anthropicBody(req: ChatRequest, vertex: boolean): Record<string, unknown> {
  const body: Record<string, unknown> = {};
  // On Vertex the model is in the address and the version in the body.
  if (vertex) body.anthropic_version = 'vertex-2023-10-16';
  else body.model = req.model;
  const budget = typeof req.thinking === 'object' ? req.thinking.budgetTokens : kDefaultThinkingBudget;
  let maxTokens = req.maxTokens ?? kDefaultMaxTokens;
  if (req.thinking && maxTokens <= budget) maxTokens = budget + kDefaultMaxTokens;
  body.max_tokens = maxTokens;
  const system = req.messages
    .filter((m) => m.role === 'system')
    .map((m) => textOf(m.content))
    .join('\n\n');
  if (system) body.system = system;
  body.messages = alternate(req.messages, content);
  body.stream = true;
  // Thinking runs at the model's own temperature.
  if (req.thinking) body.thinking = { type: 'enabled', budget_tokens: budget };
  else if (req.temperature !== undefined) body.temperature = req.temperature;
  const tools = (req.tools ?? []).map((t) => ({ name: t.name, description: t.description ?? '', input_schema: t.parameters }));
  if (req.responseSchema) {
    // No response format here: the answer is asked for as the one tool the model must call.
    tools.push({ name: req.responseSchema.name, description: 'Give the answer.', input_schema: req.responseSchema.schema });
    body.tool_choice = { type: 'tool', name: req.responseSchema.name };
  } else if (req.toolChoice !== undefined) {
    const c = req.toolChoice;
    body.tool_choice =
      c === 'auto' ? { type: 'auto' } : c === 'none' ? { type: 'none' } : c === 'required' ? { type: 'any' } : { type: 'tool', name: c.name };
  }
  if (tools.length > 0) body.tools = tools;
  return body;
}

// With a response schema, the forced tool's input is the answer, handed on as text.
export class AnthropicParser implements AnswerParser {
  private sse = new SseReader();
  private tools = new ToolCallJoiner();
  private blockKinds = new Map<number, { kind: string; asText: boolean }>();
  private promptTokens = 0;
  private completionTokens = 0;
  private reason: StopReason | null = null;
  private done = false;

  constructor(private readonly schemaTool?: string) {}

  push(piece: string): ChatEvent[] {
    return this.sse.push(piece).flatMap((e) => this.read(e.data));
  }

  end(): ChatEvent[] {
    return [...this.sse.end().flatMap((e) => this.read(e.data)), ...this.finish()];
  }

  private finish(): ChatEvent[] {
    if (this.done) return [];
    this.done = true;
    return [{ type: 'stop', reason: this.reason }];
  }

  private read(data: string): ChatEvent[] {
    const e = parseJson(data);
    if (!isObject(e) || this.done) return [];
    const index = num(e.index) ?? 0;
    switch (e.type) {
      case 'message_start': {
        const usage = isObject(e.message) && isObject(e.message.usage) ? e.message.usage : {};
        this.promptTokens =
          (num(usage.input_tokens) ?? 0) + (num(usage.cache_read_input_tokens) ?? 0) + (num(usage.cache_creation_input_tokens) ?? 0);
        this.completionTokens = num(usage.output_tokens) ?? 0;
        return [];
      }
      case 'content_block_start': {
        const block = isObject(e.content_block) ? e.content_block : {};
        const kind = str(block.type) ?? '';
        const asText = kind === 'tool_use' && this.schemaTool !== undefined && block.name === this.schemaTool;
        this.blockKinds.set(index, { kind, asText });
        if (kind === 'tool_use' && !asText) this.tools.add(index, str(block.id), str(block.name), undefined);
        if (kind === 'text' && str(block.text)) return [{ type: 'text', text: block.text as string }];
        return [];
      }
      case 'content_block_delta': {
        const d = isObject(e.delta) ? e.delta : {};
        if (d.type === 'text_delta' && str(d.text)) return [{ type: 'text', text: d.text as string }];
        if (d.type === 'thinking_delta' && str(d.thinking)) return [{ type: 'reasoning', text: d.thinking as string }];
        if (d.type === 'signature_delta' && str(d.signature)) return [{ type: 'reasoning', text: '', signature: d.signature as string }];
        if (d.type === 'input_json_delta') {
          const part = str(d.partial_json) ?? '';
          if (this.blockKinds.get(index)?.asText) return part ? [{ type: 'text', text: part }] : [];
          this.tools.add(index, undefined, undefined, part);
        }
        return [];
      }
      case 'content_block_stop': {
        const kind = this.blockKinds.get(index);
        if (kind?.kind === 'tool_use' && !kind.asText) {
          return this.tools.take().map((t) => {
            // A tool called without arguments streams none; its input is still an object.
            if (t.type === 'toolCall' && t.call.arguments === '') t.call.arguments = '{}';
            return t;
          });
        }
        return [];
      }
      case 'message_delta': {
        const d = isObject(e.delta) ? e.delta : {};
        const raw = str(d.stop_reason);
        if (raw) this.reason = raw === 'tool_use' && this.schemaTool !== undefined ? 'end' : stopReason(raw);
        const usage = isObject(e.usage) ? e.usage : {};
        const output = num(usage.output_tokens);
        if (output !== undefined) this.completionTokens = output;
        return [];
      }
      case 'message_stop':
        return [{ type: 'usage', promptTokens: this.promptTokens, completionTokens: this.completionTokens }, ...this.finish()];
      case 'error':
        return [{ type: 'error', message: errorMessage(e.error) }];
      default:
        // ping, and whatever the API adds later
        return [];
    }
  }
}
