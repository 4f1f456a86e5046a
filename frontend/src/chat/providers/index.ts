// Which route a chat takes, from where it goes and which model it names: the request body in that
// route's format, the core command that carries it, and the parser for its answer.
import { cloudChatCall, localChatCall, type ConnectionKind, type StreamCall } from '../../core/commands';
import { AnthropicParser, anthropicBody } from './anthropic';
import { BedrockParser, bedrockBody } from './bedrock';
import { OllamaParser, ollamaBody } from './ollama';
import { OpenAiParser, openAiBody } from './openai';
import type { AnswerParser, ChatRequest } from './types';

export * from './types';
export { LineReader } from './lines';
export { SseReader } from './sse';

export type ChatTarget =
  | {
      kind: 'cloud';
      connectionId: string;
      connectionKind: ConnectionKind;
      model: string;
      // "ollama" for a model a custom connection listed from an Ollama server.
      server?: string | null;
      context?: number;
    }
  | { kind: 'local'; role: string; modelId: string; vision: boolean };

export type Route = 'openai' | 'anthropic' | 'anthropic-vertex' | 'bedrock' | 'ollama';

export function routeOf(target: ChatTarget): Route {
  if (target.kind === 'local') return 'openai';
  switch (target.connectionKind) {
    case 'anthropic':
      return 'anthropic';
    case 'bedrock':
      return 'bedrock';
    case 'vertex':
      // The core sends these to Anthropic's publisher route; the prefix test is the core's, exactly.
      return target.model.startsWith('claude') ? 'anthropic-vertex' : 'openai';
    case 'custom':
      return target.server === 'ollama' ? 'ollama' : 'openai';
    default:
      return 'openai';
  }
}

export interface PreparedChat {
  route: Route;
  call: StreamCall;
  parser: () => AnswerParser;
}

export function prepareChat(target: ChatTarget, request: ChatRequest): PreparedChat {
  const route = routeOf(target);
  const schemaTool = request.responseSchema?.name;
  if (target.kind === 'local') {
    return { route, call: localChatCall(target.role, openAiBody(request, 'local')), parser: () => new OpenAiParser() };
  }
  const { connectionId, model } = target;
  switch (route) {
    case 'anthropic':
    case 'anthropic-vertex':
      return {
        route,
        call: cloudChatCall(connectionId, model, anthropicBody(request, route === 'anthropic-vertex'), false),
        parser: () => new AnthropicParser(schemaTool),
      };
    case 'bedrock':
      return { route, call: cloudChatCall(connectionId, model, bedrockBody(request), false), parser: () => new BedrockParser(schemaTool) };
    case 'ollama':
      return { route, call: cloudChatCall(connectionId, model, ollamaBody(request, target.context), true), parser: () => new OllamaParser() };
    default: {
      const kind = target.connectionKind;
      const flavour = kind === 'anthropic' || kind === 'bedrock' ? 'custom' : kind;
      return { route, call: cloudChatCall(connectionId, model, openAiBody(request, flavour), false), parser: () => new OpenAiParser() };
    }
  }
}

// Whether pictures can go with a message to this target.
export function takesImages(target: ChatTarget): boolean {
  return target.kind === 'local' ? target.vision : true;
}
