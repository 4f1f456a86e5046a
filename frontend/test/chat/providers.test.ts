// Answer parsers of every route: each recorded answer gives the same events read whole, one character at
// a time, cut at random places, and with CRLF or CR line endings.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { AnthropicParser } from '../../src/chat/providers/anthropic';
import { BedrockParser } from '../../src/chat/providers/bedrock';
import { OllamaParser } from '../../src/chat/providers/ollama';
import { OpenAiParser } from '../../src/chat/providers/openai';
import type { AnswerParser, ChatEvent } from '../../src/chat/providers/types';

const fixture = (name: string) => readFileSync(new URL(`../fixtures/providers/${name}`, import.meta.url), 'utf8');

// Text and thinking may come in any number of pieces; what counts is what they join to.
function joined(events: ChatEvent[]): ChatEvent[] {
  const out: ChatEvent[] = [];
  for (const e of events) {
    const last = out[out.length - 1];
    if (e.type === 'text' && last?.type === 'text') last.text += e.text;
    else if (e.type === 'reasoning' && last?.type === 'reasoning') {
      last.text += e.text;
      if (e.signature) last.signature = (last.signature ?? '') + e.signature;
    } else out.push({ ...e } as ChatEvent);
  }
  return out;
}

function feed(parser: AnswerParser, pieces: string[]): ChatEvent[] {
  return joined([...pieces.flatMap((p) => parser.push(p)), ...parser.end()]);
}

// A small seeded generator, so a failing cut can be replayed.
function mulberry32(seed: number) {
  return () => {
    seed |= 0;
    seed = (seed + 0x6d2b79f5) | 0;
    let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function randomCuts(text: string, seed: number): string[] {
  const chars = Array.from(text);
  const random = mulberry32(seed);
  const pieces: string[] = [];
  for (let i = 0; i < chars.length; ) {
    const n = 1 + Math.floor(random() * 40);
    pieces.push(chars.slice(i, i + n).join(''));
    i += n;
  }
  return pieces;
}

interface Case {
  name: string;
  file: string;
  parser: () => AnswerParser;
  events: ChatEvent[];
}

const cases: Case[] = [
  {
    name: 'OpenAI text with usage',
    file: 'openai-text.sse',
    parser: () => new OpenAiParser(),
    events: [
      { type: 'text', text: 'Hello! Grüße 👋' },
      { type: 'usage', promptTokens: 9, completionTokens: 12 },
      { type: 'stop', reason: 'end' },
    ],
  },
  {
    name: 'OpenAI tool calls joined by index',
    file: 'openai-tools.sse',
    parser: () => new OpenAiParser(),
    events: [
      { type: 'usage', promptTokens: 80, completionTokens: 31 },
      { type: 'toolCall', call: { id: 'call_abc', name: 'get_weather', arguments: '{"location": "Paris"}' } },
      { type: 'toolCall', call: { id: 'call_def', name: 'get_time', arguments: '{"zone":"CET"}' } },
      { type: 'stop', reason: 'tool_use' },
    ],
  },
  {
    name: 'OpenAI-compatible reasoning under both names',
    file: 'openai-reasoning.sse',
    parser: () => new OpenAiParser(),
    events: [
      { type: 'reasoning', text: 'The user greets me. Answer' },
      { type: 'text', text: 'Hi there.' },
      { type: 'usage', promptTokens: 10, completionTokens: 40 },
      { type: 'stop', reason: 'length' },
    ],
  },
  {
    name: 'OpenAI-compatible error in the middle of the stream',
    file: 'openai-error.sse',
    parser: () => new OpenAiParser(),
    events: [
      { type: 'text', text: 'Partial' },
      { type: 'error', message: 'Provider disconnected unexpectedly' },
      { type: 'stop', reason: 'error' },
    ],
  },
  {
    name: 'Anthropic text',
    file: 'anthropic-text.sse',
    parser: () => new AnthropicParser(),
    events: [
      { type: 'text', text: 'Hello!\n\n$$x^2$$' },
      { type: 'usage', promptTokens: 25, completionTokens: 15 },
      { type: 'stop', reason: 'end' },
    ],
  },
  {
    name: 'Anthropic thinking with its signature, then a tool call',
    file: 'anthropic-thinking-tools.sse',
    parser: () => new AnthropicParser(),
    events: [
      {
        type: 'reasoning',
        text: 'I need the weather, so I call the tool.',
        signature: 'EqQBCgIYAhIM1gbcDa9GJwZA2b3hGgxBdjrkzLoky3dl1pkiMOYds',
      },
      { type: 'text', text: 'Let me check.' },
      {
        type: 'toolCall',
        call: { id: 'toolu_01T1x1fJ34qAmk2tNTrN7Up6', name: 'get_weather', arguments: '{"location": "San Francisco, CA"}' },
      },
      { type: 'usage', promptTokens: 480, completionTokens: 89 },
      { type: 'stop', reason: 'tool_use' },
    ],
  },
  {
    name: 'Anthropic error event',
    file: 'anthropic-error.sse',
    parser: () => new AnthropicParser(),
    events: [
      { type: 'text', text: 'Sure' },
      { type: 'error', message: 'Overloaded' },
      { type: 'stop', reason: null },
    ],
  },
  {
    name: 'Bedrock lines from the core: reasoning, text, a tool, usage',
    file: 'bedrock.data',
    parser: () => new BedrockParser(),
    events: [
      { type: 'reasoning', text: 'Think', signature: 'c2lnbmF0dXJl' },
      { type: 'text', text: 'Hello wörld' },
      { type: 'toolCall', call: { id: 'tooluse_kZJMlvQmRJ6eAyJE5GIl7Q', name: 'lookup', arguments: '{"q":"tides"}' } },
      { type: 'usage', promptTokens: 31, completionTokens: 57 },
      { type: 'stop', reason: 'tool_use' },
    ],
  },
  {
    name: 'Bedrock exception shown by its message',
    file: 'bedrock-exception.data',
    parser: () => new BedrockParser(),
    events: [
      { type: 'text', text: 'Part' },
      { type: 'error', message: 'Too many tokens, please wait before trying again.' },
      { type: 'stop', reason: null },
    ],
  },
  {
    name: 'Ollama thinking, text and the done line',
    file: 'ollama.ndjson',
    parser: () => new OllamaParser(),
    events: [
      { type: 'reasoning', text: 'Short thought.' },
      { type: 'text', text: 'The sky is blue ☀.' },
      { type: 'usage', promptTokens: 26, completionTokens: 282 },
      { type: 'stop', reason: 'end' },
    ],
  },
  {
    name: 'Ollama tool calls come whole',
    file: 'ollama-tools.ndjson',
    parser: () => new OllamaParser(),
    events: [
      {
        type: 'toolCall',
        call: { id: 'call_0', name: 'get_current_weather', arguments: '{"format":"celsius","location":"Paris, FR"}' },
      },
      { type: 'usage', promptTokens: 214, completionTokens: 27 },
      { type: 'stop', reason: 'end' },
    ],
  },
  {
    name: 'Ollama error line',
    file: 'ollama-error.ndjson',
    parser: () => new OllamaParser(),
    events: [
      { type: 'text', text: 'Hi' },
      { type: 'error', message: 'an error was encountered while running the model: unexpected EOF' },
      { type: 'stop', reason: null },
    ],
  },
];

describe('answer parsers', () => {
  for (const c of cases) {
    it(c.name, () => {
      const text = fixture(c.file);
      expect(feed(c.parser(), [text]), 'whole').toEqual(c.events);
      expect(feed(c.parser(), Array.from(text)), 'one character at a time').toEqual(c.events);
      for (const seed of [1, 2, 3, 42, 1337]) {
        expect(feed(c.parser(), randomCuts(text, seed)), `cut with seed ${seed}`).toEqual(c.events);
      }
      for (const [ending, eol] of [
        ['CRLF', '\r\n'],
        ['CR', '\r'],
      ]) {
        const converted = text.replace(/\n/g, eol);
        expect(feed(c.parser(), Array.from(converted)), `${ending} one at a time`).toEqual(c.events);
        expect(feed(c.parser(), randomCuts(converted, 7)), `${ending} cut`).toEqual(c.events);
      }
    });
  }

  it('hand the schema tool of a response schema on as text', () => {
    const answer = [
      'data: {"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t1","name":"answer","input":{}}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\\"ok\\":"}}',
      'data: {"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"true}"}}',
      'data: {"type":"content_block_stop","index":0}',
      'data: {"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":5}}',
      '',
    ].join('\n\n');
    expect(feed(new AnthropicParser('answer'), [answer])).toEqual([
      { type: 'text', text: '{"ok":true}' },
      { type: 'stop', reason: 'end' },
    ]);
    const bedrock = [
      'data: {"contentBlockIndex":0,"start":{"toolUse":{"name":"answer","toolUseId":"t"}},"type":"contentBlockStart"}',
      'data: {"contentBlockIndex":0,"delta":{"toolUse":{"input":"{\\"ok\\":1}"}},"type":"contentBlockDelta"}',
      'data: {"contentBlockIndex":0,"type":"contentBlockStop"}',
      'data: {"stopReason":"tool_use","type":"messageStop"}',
      '',
    ].join('\n\n');
    expect(feed(new BedrockParser('answer'), [bedrock])).toEqual([
      { type: 'text', text: '{"ok":1}' },
      { type: 'stop', reason: 'end' },
    ]);
  });

  it('read nothing after the end of an OpenAI stream', () => {
    const p = new OpenAiParser();
    const events = feed(p, ['data: [DONE]\n\ndata: {"choices":[{"delta":{"content":"late"}}]}\n\n']);
    expect(events).toEqual([{ type: 'stop', reason: null }]);
  });
});
