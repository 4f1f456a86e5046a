// A client's chat request, in the OpenAI chat-completions or the Anthropic Messages format, as the app's
// own chat request. Every refusal is told before any model is asked.
import {
  isObject,
  num,
  str,
  type ChatMessage,
  type ChatRequest,
  type ContentPart,
  type Json,
  type ToolCall,
  type ToolChoice,
  type ToolSpec,
} from '../chat/providers';
import { ApiError } from './names';

export type Format = 'openai' | 'anthropic';

export const kNeedMessages = '`messages` must be a list with at least one message.';
export const kNeedSchema = 'Structured output needs a JSON Schema: response_format { type: "json_schema", json_schema: { schema } }.';
export const kMessageObject = 'Each message must be an object.';
export const kDataUrls = 'Pictures must be sent as data: URLs.';
export const kOpenAiContent = 'A message `content` must be text or a list of parts.';
export const kAnthropicRole = 'Each message needs a role of "user" or "assistant".';
export const kAnthropicContent = 'A message `content` must be text or a list of blocks.';
export const kBase64 = 'Pictures must be sent as base64.';

const refuse = (message: string) => new ApiError(400, message, 'BAD_REQUEST');

// The schema name the providers' structured output is given.
const kSchemaName = 'response';

function schemaOf(body: Json, format: Format): Record<string, unknown> | undefined {
  const spec = format === 'openai' ? body.response_format : isObject(body.output_config) ? body.output_config.format : undefined;
  if (!isObject(spec) || spec.type === 'text') return undefined;
  if (spec.type === 'json_object') return { type: 'object' };
  if (spec.type === 'json_schema') {
    const schema = format === 'openai' ? (isObject(spec.json_schema) ? spec.json_schema.schema : undefined) : spec.schema;
    if (isObject(schema)) return schema;
  }
  throw refuse(kNeedSchema);
}

function content(text: string, images: string[]): string | ContentPart[] {
  if (images.length === 0) return text;
  return [{ type: 'text', text }, ...images.map((dataUrl): ContentPart => ({ type: 'image', dataUrl }))];
}

const argumentsText = (v: unknown) => (typeof v === 'string' ? v : v === undefined ? '{}' : JSON.stringify(v));

function openAiMessages(list: unknown[]): ChatMessage[] {
  return list.map((m): ChatMessage => {
    if (!isObject(m)) throw refuse(kMessageObject);
    let text: string;
    const images: string[] = [];
    if (typeof m.content === 'string') text = m.content;
    else if (m.content === null || m.content === undefined) text = '';
    else if (Array.isArray(m.content)) {
      const texts: string[] = [];
      for (const part of m.content) {
        if (!isObject(part)) continue;
        if (part.type === 'text' && typeof part.text === 'string') texts.push(part.text);
        else if (part.type === 'image_url') {
          const url = typeof part.image_url === 'string' ? part.image_url : isObject(part.image_url) ? part.image_url.url : undefined;
          if (typeof url !== 'string' || !url.startsWith('data:')) throw refuse(kDataUrls);
          images.push(url);
        }
      }
      text = texts.join('\n');
    } else throw refuse(kOpenAiContent);
    switch (m.role) {
      case 'system':
      case 'developer':
        return { role: 'system', content: text };
      case 'user':
        return { role: 'user', content: content(text, images) };
      case 'assistant': {
        const calls: ToolCall[] = (Array.isArray(m.tool_calls) ? m.tool_calls : []).filter(isObject).map((c) => {
          const fn = isObject(c.function) ? c.function : {};
          return { id: textOf(c.id), name: textOf(fn.name), arguments: argumentsText(fn.arguments) };
        });
        return calls.length > 0 ? { role: 'assistant', content: text, toolCalls: calls } : { role: 'assistant', content: text };
      }
      case 'tool':
        return { role: 'tool', content: text, toolCallId: str(m.tool_call_id) ?? '' };
      default:
        throw refuse(`Unknown message role: ${String(m.role)}.`);
    }
  });
}

const textOf = (v: unknown) => (typeof v === 'string' ? v : v === undefined || v === null ? '' : String(v));

const joinedTexts = (v: unknown) =>
  typeof v === 'string'
    ? v
    : Array.isArray(v)
      ? v
          .filter(isObject)
          .map((b) => str(b.text))
          .filter((t): t is string => t !== undefined)
          .join('\n')
      : '';

function anthropicMessages(body: Json, list: unknown[]): ChatMessage[] {
  const out: ChatMessage[] = [];
  const system = joinedTexts(body.system);
  if (system !== '') out.push({ role: 'system', content: system });
  for (const m of list) {
    if (!isObject(m) || (m.role !== 'user' && m.role !== 'assistant')) throw refuse(kAnthropicRole);
    if (typeof m.content === 'string') {
      out.push({ role: m.role, content: m.content });
      continue;
    }
    if (!Array.isArray(m.content)) throw refuse(kAnthropicContent);
    const texts: string[] = [];
    const images: string[] = [];
    const calls: ToolCall[] = [];
    for (const block of m.content) {
      if (!isObject(block)) continue;
      switch (block.type) {
        case 'text':
          if (typeof block.text === 'string') texts.push(block.text);
          break;
        case 'image': {
          const source = block.source;
          if (!isObject(source) || source.type !== 'base64') throw refuse(kBase64);
          images.push(`data:${textOf(source.media_type)};base64,${textOf(source.data)}`);
          break;
        }
        case 'tool_use':
          calls.push({ id: textOf(block.id), name: textOf(block.name), arguments: JSON.stringify(block.input ?? {}) });
          break;
        case 'tool_result':
          // A tool's answer comes before the message that carried it.
          out.push({ role: 'tool', content: joinedTexts(block.content), toolCallId: textOf(block.tool_use_id) });
          break;
      }
    }
    const text = texts.join('\n');
    if (m.role === 'assistant') out.push(calls.length > 0 ? { role: 'assistant', content: text, toolCalls: calls } : { role: 'assistant', content: text });
    else if (text !== '' || images.length > 0) out.push({ role: 'user', content: content(text, images) });
  }
  return out;
}

const parametersOf = (v: unknown): Record<string, unknown> => (isObject(v) ? v : { type: 'object', properties: {} });

function toolsOf(body: Json, format: Format): ToolSpec[] {
  const tools = Array.isArray(body.tools) ? body.tools.filter(isObject) : [];
  const out: ToolSpec[] = [];
  for (const t of tools) {
    if (format === 'openai') {
      const fn = t.function;
      if (!isObject(fn) || typeof fn.name !== 'string') continue;
      out.push({ name: fn.name, description: str(fn.description) ?? '', parameters: parametersOf(fn.parameters) });
    } else {
      if (typeof t.name !== 'string') continue;
      out.push({ name: t.name, description: str(t.description) ?? '', parameters: parametersOf(t.input_schema) });
    }
  }
  return out;
}

function toolChoiceOf(body: Json, format: Format): ToolChoice | undefined {
  const c = body.tool_choice;
  if (format === 'openai') {
    if (c === 'auto' || c === 'none' || c === 'required') return c;
    return isObject(c) ? 'required' : undefined;
  }
  if (!isObject(c)) return undefined;
  if (c.type === 'auto' || c.type === 'none') return c.type;
  return c.type === 'any' || c.type === 'tool' ? 'required' : undefined;
}

// The app's chat request for the cloud model `model`, from the client's body.
export function chatRequestOf(body: Json, format: Format, model: string): ChatRequest {
  const list = body.messages;
  if (!Array.isArray(list) || list.length === 0) throw refuse(kNeedMessages);
  const schema = schemaOf(body, format);
  const messages = format === 'openai' ? openAiMessages(list) : anthropicMessages(body, list);
  const request: ChatRequest = { model, messages, stream: body.stream === true, thinking: thinkingAsked(body, format) };
  const maxTokens = num(body.max_completion_tokens) ?? num(body.max_tokens);
  if (maxTokens !== undefined) request.maxTokens = maxTokens;
  const temperature = num(body.temperature);
  if (temperature !== undefined) request.temperature = temperature;
  const tools = toolsOf(body, format);
  if (tools.length > 0) request.tools = tools;
  const toolChoice = toolChoiceOf(body, format);
  if (toolChoice !== undefined) request.toolChoice = toolChoice;
  if (schema) request.responseSchema = { name: kSchemaName, schema };
  return request;
}

// The model's own thinking switch for a forwarded chat, unless the client set it itself.
export function withThinking(body: Record<string, unknown>, format: Format): Record<string, unknown> {
  const kwargs = body.chat_template_kwargs;
  if (isObject(kwargs) && 'enable_thinking' in kwargs) return body;
  const thinking = thinkingAsked(body, format);
  return { ...body, chat_template_kwargs: { ...(isObject(kwargs) ? kwargs : {}), enable_thinking: thinking } };
}

export function thinkingAsked(body: Record<string, unknown>, format: Format): boolean {
  if (format === 'anthropic') return isObject(body.thinking) && body.thinking.type === 'enabled';
  return typeof body.reasoning_effort === 'string' && body.reasoning_effort !== 'none';
}
