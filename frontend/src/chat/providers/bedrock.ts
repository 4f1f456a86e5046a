// AWS Bedrock's Converse API. The model is in the address; the core turns the binary event stream into
// "data:" lines of JSON objects whose `type` names the event.
import { errorMessage, stopReason } from './openai';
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
  type ToolCall,
} from './types';

const kDefaultThinkingBudget = 4096;

function content(m: ChatMessage): unknown[] {
  if (m.role === 'tool') {
    return [{ toolResult: { toolUseId: m.toolCallId ?? '', content: [{ text: textOf(m.content) }] } }];
  }
  const out: unknown[] = [];
  if (m.role === 'assistant' && m.reasoning?.signature) {
    out.push({ reasoningContent: { reasoningText: { text: m.reasoning.text, signature: m.reasoning.signature } } });
  }
  const text = textOf(m.content);
  if (text) out.push({ text });
  for (const url of imagesOf(m.content)) {
    const { mediaType, data } = splitDataUrl(url);
    out.push({ image: { format: mediaType.replace(/^image\//, '').replace('jpg', 'jpeg'), source: { bytes: data } } });
  }
  for (const call of m.toolCalls ?? []) {
    out.push({ toolUse: { toolUseId: call.id, name: call.name, input: parseJson(call.arguments) ?? {} } });
  }
  return out;
}

export function bedrockBody(req: ChatRequest): Record<string, unknown> {
  const body: Record<string, unknown> = { messages: alternate(req.messages, content) };
  const system = req.messages.filter((m) => m.role === 'system').map((m) => ({ text: textOf(m.content) }));
  if (system.length > 0) body.system = system;
  const inference: Record<string, unknown> = {};
  if (req.maxTokens !== undefined) inference.maxTokens = req.maxTokens;
  if (req.temperature !== undefined && !req.thinking) inference.temperature = req.temperature;
  if (Object.keys(inference).length > 0) body.inferenceConfig = inference;
  if (req.thinking) {
    const budget = typeof req.thinking === 'object' ? req.thinking.budgetTokens : kDefaultThinkingBudget;
    body.additionalModelRequestFields = { thinking: { type: 'enabled', budget_tokens: budget } };
  }
  const tools = (req.tools ?? []).map((t) => ({
    toolSpec: { name: t.name, description: t.description ?? t.name, inputSchema: { json: t.parameters } },
  }));
  let choice: unknown;
  if (req.responseSchema) {
    tools.push({
      toolSpec: { name: req.responseSchema.name, description: 'Give the answer.', inputSchema: { json: req.responseSchema.schema } },
    });
    choice = { tool: { name: req.responseSchema.name } };
  } else if (req.toolChoice === 'required') {
    choice = { any: {} };
  } else if (typeof req.toolChoice === 'object') {
    choice = { tool: { name: req.toolChoice.name } };
  } else if (req.toolChoice === 'auto') {
    choice = { auto: {} };
  }
  // "none" has no form in Converse: the tools are simply not offered.
  if (tools.length > 0 && req.toolChoice !== 'none') {
    body.toolConfig = choice ? { tools, toolChoice: choice } : { tools };
  }
  return body;
}

export class BedrockParser implements AnswerParser {
  private sse = new SseReader();
  private calls = new Map<number, ToolCall & { asText: boolean }>();
  private reason: StopReason | null = null;
  private done = false;

  constructor(private readonly schemaTool?: string) {}

  push(piece: string): ChatEvent[] {
    return this.sse.push(piece).flatMap((e) => this.read(e.data));
  }

  end(): ChatEvent[] {
    const out = this.sse.end().flatMap((e) => this.read(e.data));
    if (this.done) return out;
    this.done = true;
    return [...out, { type: 'stop', reason: this.reason }];
  }

  private read(data: string): ChatEvent[] {
    const e = parseJson(data);
    if (!isObject(e) || this.done) return [];
    const index = num(e.contentBlockIndex) ?? 0;
    switch (e.type) {
      case 'contentBlockStart': {
        const start = isObject(e.start) ? e.start : {};
        if (isObject(start.toolUse)) {
          const name = str(start.toolUse.name) ?? '';
          this.calls.set(index, {
            id: str(start.toolUse.toolUseId) ?? `call_${index}`,
            name,
            arguments: '',
            asText: this.schemaTool !== undefined && name === this.schemaTool,
          });
        }
        return [];
      }
      case 'contentBlockDelta': {
        const d = isObject(e.delta) ? e.delta : {};
        if (str(d.text)) return [{ type: 'text', text: d.text as string }];
        if (isObject(d.reasoningContent)) {
          const r = d.reasoningContent;
          if (str(r.text)) return [{ type: 'reasoning', text: r.text as string }];
          if (str(r.signature)) return [{ type: 'reasoning', text: '', signature: r.signature as string }];
          return [];
        }
        if (isObject(d.toolUse)) {
          const part = str(d.toolUse.input) ?? '';
          const call = this.calls.get(index);
          if (call?.asText) return part ? [{ type: 'text', text: part }] : [];
          if (call) call.arguments += part;
        }
        return [];
      }
      case 'contentBlockStop': {
        const call = this.calls.get(index);
        if (!call || call.asText) return [];
        this.calls.delete(index);
        return [{ type: 'toolCall', call: { id: call.id, name: call.name, arguments: call.arguments || '{}' } }];
      }
      case 'messageStop': {
        const raw = str(e.stopReason);
        if (raw) this.reason = raw === 'tool_use' && this.schemaTool !== undefined ? 'end' : stopReason(raw);
        return [];
      }
      case 'metadata': {
        const usage = isObject(e.usage) ? e.usage : {};
        return [{ type: 'usage', promptTokens: num(usage.inputTokens) ?? 0, completionTokens: num(usage.outputTokens) ?? 0 }];
      }
      case 'exception':
        return [{ type: 'error', message: str(e.message) ?? errorMessage(e) }];
      default:
        // messageStart and events added later
        return [];
    }
  }
}
