// A local API chat on one of the app's cloud models: the client's request becomes the app's chat
// request, runs through the app's cloud chat, and its answer is written back in the client's format,
// as server-sent events while it is written or as one JSON object at the end.
import { isObject, parseJson, type ChatEvent, type ChatTarget, type Json, type ToolCall } from '../chat/providers';
import { runChat } from '../chat/session';
import { chatRequestOf, type Format } from './convert';
import type { Reply } from './handler';
import { apiErrorOf, cancelled } from './names';

export type { Format } from './convert';

export interface Usage {
  promptTokens: number;
  completionTokens: number;
}

export interface Ending {
  toolCalls: ToolCall[];
  usage: Usage | null;
}

const kIdCharacters = 12;

function randomId(prefix: string): string {
  const bytes = crypto.getRandomValues(new Uint8Array(kIdCharacters));
  return prefix + Array.from(bytes, (b) => (b % 36).toString(36)).join('');
}

const sse = (value: unknown) => `data: ${JSON.stringify(value)}\n\n`;
const event = (type: string, value: unknown) => `event: ${type}\ndata: ${JSON.stringify(value)}\n\n`;

// A tool call's input as an object, {} when its arguments are not one.
function inputOf(call: ToolCall): Json {
  const v = parseJson(call.arguments);
  return isObject(v) ? v : {};
}

// Writes one chat's answer in one format: streamed, each piece gives the text to send; whole, the pieces
// are gathered and the end gives the object.
export abstract class AnswerWriter {
  readonly stream: boolean;
  readonly model: string;
  readonly id: string;
  readonly created = Math.floor(Date.now() / 1000);
  protected text = '';
  protected reasoning = '';

  constructor(stream: boolean, model: string, prefix: string) {
    this.stream = stream;
    this.model = model;
    this.id = randomId(prefix);
  }

  get contentType(): string {
    return this.stream ? 'text/event-stream' : 'application/json';
  }

  // What goes before the first piece of a stream.
  abstract start(): string;
  // The text to send for a piece (empty when nothing goes now).
  textPiece(piece: string): string {
    this.text += piece;
    return this.stream ? this.streamText(piece) : '';
  }
  reasoningPiece(piece: string): string {
    this.reasoning += piece;
    return this.stream ? this.streamReasoning(piece) : '';
  }
  abstract end(ending: Ending): string;
  abstract error(message: string): string;
  protected abstract streamText(piece: string): string;
  protected abstract streamReasoning(piece: string): string;
}

function openAiUsage(u: Usage | null) {
  if (!u) return undefined;
  const prompt = u.promptTokens || 0;
  const completion = u.completionTokens || 0;
  return { prompt_tokens: prompt, completion_tokens: completion, total_tokens: prompt + completion };
}

export class OpenAiWriter extends AnswerWriter {
  constructor(stream: boolean, model: string) {
    super(stream, model, 'chatcmpl-');
  }

  start(): string {
    return '';
  }

  private chunk(delta: Json, finish: string | null, usage?: Json): string {
    const c: Json = { id: this.id, object: 'chat.completion.chunk', created: this.created, model: this.model, choices: [{ index: 0, delta, finish_reason: finish }] };
    if (usage) c.usage = usage;
    return sse(c);
  }

  protected streamText(piece: string): string {
    return this.chunk({ content: piece }, null);
  }

  protected streamReasoning(piece: string): string {
    return this.chunk({ reasoning_content: piece }, null);
  }

  end({ toolCalls, usage }: Ending): string {
    const finish = toolCalls.length > 0 ? 'tool_calls' : 'stop';
    const u = openAiUsage(usage);
    const call = (c: ToolCall) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } });
    if (this.stream) {
      let out = '';
      if (toolCalls.length > 0) out += this.chunk({ tool_calls: toolCalls.map((c, index) => ({ index, ...call(c) })) }, null);
      out += this.chunk({}, finish, u);
      return `${out}data: [DONE]\n\n`;
    }
    const message: Json = { role: 'assistant', content: this.text !== '' ? this.text : toolCalls.length > 0 ? null : '' };
    if (this.reasoning !== '') message.reasoning_content = this.reasoning;
    if (toolCalls.length > 0) message.tool_calls = toolCalls.map(call);
    const whole: Json = { id: this.id, object: 'chat.completion', created: this.created, model: this.model, choices: [{ index: 0, message, finish_reason: finish }] };
    if (u) whole.usage = u;
    return JSON.stringify(whole);
  }

  error(message: string): string {
    return sse({ error: { message, type: 'api_error' } });
  }
}

export class AnthropicWriter extends AnswerWriter {
  private open: 'text' | 'thinking' | null = null;
  private blocks = 0;

  constructor(stream: boolean, model: string) {
    super(stream, model, 'msg_');
  }

  start(): string {
    return event('message_start', {
      type: 'message_start',
      message: { id: this.id, type: 'message', role: 'assistant', model: this.model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 0, output_tokens: 0 } },
    });
  }

  private close(): string {
    if (this.open === null) return '';
    this.open = null;
    return event('content_block_stop', { type: 'content_block_stop', index: this.blocks - 1 });
  }

  private begin(block: Json): string {
    const out = event('content_block_start', { type: 'content_block_start', index: this.blocks, content_block: block });
    this.blocks++;
    return out;
  }

  private piece(kind: 'text' | 'thinking', piece: string): string {
    let out = '';
    if (this.open !== kind) {
      out += this.close();
      out += this.begin(kind === 'text' ? { type: 'text', text: '' } : { type: 'thinking', thinking: '' });
      this.open = kind;
    }
    const delta = kind === 'text' ? { type: 'text_delta', text: piece } : { type: 'thinking_delta', thinking: piece };
    return out + event('content_block_delta', { type: 'content_block_delta', index: this.blocks - 1, delta });
  }

  protected streamText(piece: string): string {
    return this.piece('text', piece);
  }

  protected streamReasoning(piece: string): string {
    return this.piece('thinking', piece);
  }

  end({ toolCalls, usage }: Ending): string {
    const stop = toolCalls.length > 0 ? 'tool_use' : 'end_turn';
    if (this.stream) {
      let out = this.close();
      for (const c of toolCalls) {
        const index = this.blocks;
        out += this.begin({ type: 'tool_use', id: c.id, name: c.name, input: {} });
        out += event('content_block_delta', { type: 'content_block_delta', index, delta: { type: 'input_json_delta', partial_json: JSON.stringify(inputOf(c)) } });
        out += event('content_block_stop', { type: 'content_block_stop', index });
      }
      out += event('message_delta', { type: 'message_delta', delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: usage?.completionTokens ?? 0 } });
      return out + event('message_stop', { type: 'message_stop' });
    }
    const content: Json[] = [];
    if (this.reasoning !== '') content.push({ type: 'thinking', thinking: this.reasoning });
    if (this.text !== '') content.push({ type: 'text', text: this.text });
    for (const c of toolCalls) content.push({ type: 'tool_use', id: c.id, name: c.name, input: inputOf(c) });
    return JSON.stringify({
      id: this.id,
      type: 'message',
      role: 'assistant',
      model: this.model,
      content,
      stop_reason: stop,
      stop_sequence: null,
      usage: { input_tokens: usage?.promptTokens ?? 0, output_tokens: usage?.completionTokens ?? 0 },
    });
  }

  error(message: string): string {
    return event('error', { type: 'error', error: { type: 'api_error', message } });
  }
}

export function writerFor(format: Format, stream: boolean, model: string): AnswerWriter {
  return format === 'openai' ? new OpenAiWriter(stream, model) : new AnthropicWriter(stream, model);
}

// Runs the chat and answers the request; settles when the answer is complete. A failure before the
// head is thrown (the request's first-line error); after it, the format's error item ends the answer.
export async function runCloudChat(target: Extract<ChatTarget, { kind: 'cloud' }>, body: Json, format: Format, reply: Reply): Promise<void> {
  const request = chatRequestOf(body, format, target.model);
  const writer = writerFor(format, request.stream === true, typeof body.model === 'string' ? body.model : '');
  let headSent = false;
  let sentAny = false;
  const toolCalls: ToolCall[] = [];
  let usage: Usage | null = null;
  // The provider's error event, or the core's sentence for the call.
  let failure: unknown = null;
  const head = () => {
    if (headSent) return;
    headSent = true;
    reply.first({ head: { status: 200, type: writer.contentType } });
  };
  const out = (text: string) => {
    if (text === '') return;
    head();
    reply.data(sentAny ? text : writer.start() + text);
    sentAny = true;
  };
  const onEvents = (events: ChatEvent[]) => {
    for (const e of events) {
      if (failure !== null) return;
      switch (e.type) {
        case 'text':
          out(writer.textPiece(e.text));
          break;
        case 'reasoning':
          out(writer.reasoningPiece(e.text));
          break;
        case 'toolCall':
          toolCalls.push(e.call);
          break;
        case 'usage':
          usage = { promptTokens: e.promptTokens, completionTokens: e.completionTokens };
          break;
        case 'error':
          failure = new Error(e.message);
          break;
      }
    }
  };
  if (reply.signal.aborted) throw cancelled();
  const chat = runChat(target, { ...request, stream: true }, onEvents);
  reply.onStop(() => chat.stop());
  try {
    await chat.done;
  } catch (e) {
    failure ??= e;
  } finally {
    reply.onStop(null);
  }
  if (failure === null && reply.signal.aborted && !headSent) failure = cancelled();
  if (failure !== null) {
    if (!headSent) throw apiErrorOf(failure);
    reply.data(writer.error(apiErrorOf(failure).message));
    return;
  }
  head();
  reply.data((writer.stream && !sentAny ? writer.start() : '') + writer.end({ toolCalls, usage }));
}
