// The one chat request every route is built from, and the one event stream every route's answer becomes.
export type Role = 'system' | 'user' | 'assistant' | 'tool';

export type ContentPart = { type: 'text'; text: string } | { type: 'image'; dataUrl: string };

export interface ToolCall {
  id: string;
  name: string;
  // The arguments as the model wrote them: JSON text.
  arguments: string;
}

export interface ChatMessage {
  role: Role;
  content: string | ContentPart[];
  // assistant: the tools it asked for; tool: which call this answers.
  toolCalls?: ToolCall[];
  toolCallId?: string;
  // assistant: its earlier thinking, replayed where the provider asks for it back.
  reasoning?: { text: string; signature?: string };
}

export interface ToolSpec {
  name: string;
  description?: string;
  parameters: Record<string, unknown>;
}

export type ToolChoice = 'auto' | 'none' | 'required' | { name: string };

export interface ChatRequest {
  model: string;
  messages: ChatMessage[];
  // Whether the caller wants events as they come; providers are always asked to stream.
  stream?: boolean;
  thinking?: boolean | { budgetTokens: number };
  maxTokens?: number;
  temperature?: number;
  tools?: ToolSpec[];
  toolChoice?: ToolChoice;
  responseSchema?: { name: string; schema: Record<string, unknown> };
  // The conversation's data: which sources may go where is decided just before the request is sent.
  data?: DataUse;
}

// What a conversation's requests may draw on of the data workspace, and what it already drew on.
export interface DataUse {
  chatId: string;
  // Datasets its earlier answers read from.
  history: number[];
  // Datasets this turn's tools read from.
  turn: Set<number>;
}

export interface Turn {
  role: 'user' | 'assistant';
  content: unknown[];
}

// For the APIs whose user and assistant must take turns: system messages go elsewhere, a tool's answer
// is a user turn, and consecutive messages of one side become one turn.
export function alternate(messages: ChatMessage[], blocks: (m: ChatMessage) => unknown[]): Turn[] {
  const out: Turn[] = [];
  for (const m of messages) {
    if (m.role === 'system') continue;
    const role = m.role === 'assistant' ? 'assistant' : 'user';
    const last = out[out.length - 1];
    if (last && last.role === role) last.content.push(...blocks(m));
    else out.push({ role, content: blocks(m) });
  }
  return out;
}

export type StopReason = 'end' | 'length' | 'tool_use' | 'filter' | string;

export type ChatEvent =
  | { type: 'text'; text: string }
  | { type: 'reasoning'; text: string; signature?: string }
  | { type: 'toolCall'; call: ToolCall }
  | { type: 'usage'; promptTokens: number; completionTokens: number }
  | { type: 'stop'; reason: StopReason | null }
  | { type: 'error'; message: string };

// An answer parser: fed the text pieces in order, then ended once.
export interface AnswerParser {
  push(piece: string): ChatEvent[];
  end(): ChatEvent[];
}

export function textOf(content: string | ContentPart[]): string {
  if (typeof content === 'string') return content;
  return content
    .filter((p): p is { type: 'text'; text: string } => p.type === 'text')
    .map((p) => p.text)
    .join('\n\n');
}

export function imagesOf(content: string | ContentPart[]): string[] {
  if (typeof content === 'string') return [];
  return content.filter((p): p is { type: 'image'; dataUrl: string } => p.type === 'image').map((p) => p.dataUrl);
}

// "data:image/png;base64,AAAA" → its type and its base64 text.
export function splitDataUrl(url: string): { mediaType: string; data: string } {
  const m = /^data:([^;,]+)(?:;[^,]*)?;base64,(.*)$/s.exec(url);
  if (!m) return { mediaType: 'application/octet-stream', data: '' };
  return { mediaType: m[1], data: m[2] };
}

export function parseJson(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export type Json = Record<string, unknown>;

export function isObject(v: unknown): v is Json {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

export function num(v: unknown): number | undefined {
  return typeof v === 'number' && Number.isFinite(v) ? v : undefined;
}
