// The kinds of connection by the names the screens give them, and which of them are the user's own
// (added, edited and deleted on the connections page) rather than a built-in provider's key.
import type { ConnectionKind } from '../core/commands';

export const kKindNames: Record<ConnectionKind, string> = {
  openai: 'OpenAI',
  anthropic: 'Anthropic',
  gemini: 'Google Gemini',
  openrouter: 'OpenRouter',
  custom: 'OpenAI-compatible',
  azure: 'Azure OpenAI',
  bedrock: 'AWS Bedrock',
  vertex: 'Google Vertex AI',
  hosted: 'Hosted models',
};

export type OwnKind = 'custom' | 'azure' | 'bedrock' | 'vertex';
export const kOwnKinds: OwnKind[] = ['custom', 'azure', 'bedrock', 'vertex'];
export const isOwn = (kind: ConnectionKind): kind is OwnKind => (kOwnKinds as string[]).includes(kind);
