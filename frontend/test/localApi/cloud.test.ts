// @vitest-environment happy-dom
// Chats on a cloud model through the local API: the two request conversions with their refusals, and the
// answers in both formats, streamed and whole, from a fake provider's pieces.
import { describe, expect, it } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import { chatRequestOf } from '../../src/localApi/convert';
import { localApiStore, resetLocalApiStore } from '../../src/localApi/settings';
import { resetModelChoices } from '../../src/chat/choices';
import { type Handler } from '../fake-core';
import { useScreen } from '../user';
import { apiCore, connection } from './api-core';

useScreen();

const model = `cloud/${connection.id}/gpt-4o`;
const sse = (o: unknown) => `data: ${JSON.stringify(o)}\n\n`;
const delta = (d: unknown, finish: string | null = null) => sse({ choices: [{ index: 0, delta: d, finish_reason: finish }] });
const usage = sse({ choices: [], usage: { prompt_tokens: 12, completion_tokens: 5 } });

async function chat(kind: 'chat' | 'messages', body: Record<string, unknown>, pieces: string[], extra: Record<string, Handler> = {}) {
  const api = apiCore({
    cloud_chat: (a, core) => {
      for (const p of pieces) core.send(a.onChunk, p);
      return null;
    },
    ...extra,
  });
  // Each call has a core of its own: the stores that followed another one start anew.
  await resetLocalApiStore();
  resetModelChoices();
  useBridge(api.core.bridge());
  await localApiStore().load();
  const items = await api.request(kind, { model, messages: [{ role: 'user', content: 'Hi' }], ...body });
  return { api, items, first: (items[0] as { first: any }).first, text: api.body(items) };
}

// The events of a streamed answer: the data of each item, with the event's name for Anthropic.
function events(text: string): { event?: string; data: any }[] {
  return text
    .split('\n\n')
    .filter(Boolean)
    .map((block) => {
      const lines = block.split('\n');
      const event = lines.find((l) => l.startsWith('event: '))?.slice(7);
      const data = lines.find((l) => l.startsWith('data: '))?.slice(6) as string;
      return { ...(event ? { event } : {}), data: data === '[DONE]' ? data : JSON.parse(data) };
    });
}

describe('the OpenAI format', () => {
  it('answers a whole chat once as a chat.completion, with reasoning and usage', async () => {
    const { first, text, items } = await chat('chat', {}, [delta({ reasoning_content: 'Hm.' }), delta({ content: 'Hel' }), delta({ content: 'lo' }, 'stop'), usage]);
    expect(first).toEqual({ head: { status: 200, type: 'application/json' } });
    expect(items.filter((i) => typeof i === 'object' && 'data' in i)).toHaveLength(1);
    const whole = JSON.parse(text);
    expect(whole).toEqual({
      id: expect.stringMatching(/^chatcmpl-[0-9a-z]{1,12}$/),
      object: 'chat.completion',
      created: expect.any(Number),
      model,
      choices: [{ index: 0, message: { role: 'assistant', content: 'Hello', reasoning_content: 'Hm.' }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 },
    });
    expect(Math.abs(whole.created - Date.now() / 1000)).toBeLessThan(100);
  });

  it('answers tool calls alone with content null', async () => {
    const call = { index: 0, id: 'call_1', type: 'function', function: { name: 'weather', arguments: '{"city":"Graz"}' } };
    const { text } = await chat('chat', { tools: [{ type: 'function', function: { name: 'weather', parameters: { type: 'object' } } }] }, [delta({ tool_calls: [call] }, 'tool_calls')]);
    expect(JSON.parse(text).choices).toEqual([
      { index: 0, message: { role: 'assistant', content: null, tool_calls: [{ id: 'call_1', type: 'function', function: { name: 'weather', arguments: '{"city":"Graz"}' } }] }, finish_reason: 'tool_calls' },
    ]);
  });

  it('streams chunks, then tool calls, a last chunk with the finish reason and usage, then [DONE]', async () => {
    const call = { index: 0, id: 'call_1', function: { name: 'weather', arguments: '{}' } };
    const { first, text } = await chat('chat', { stream: true }, [delta({ reasoning_content: 'Hm.' }), delta({ content: 'Hi' }), delta({ tool_calls: [call] }, 'tool_calls'), usage]);
    expect(first).toEqual({ head: { status: 200, type: 'text/event-stream' } });
    const e = events(text);
    const ids = new Set(e.filter((x) => x.data !== '[DONE]').map((x) => x.data.id));
    expect(ids.size).toBe(1);
    expect(e.map((x) => (x.data === '[DONE]' ? x.data : [x.data.object, x.data.choices[0].delta, x.data.choices[0].finish_reason, x.data.usage ?? null]))).toEqual([
      ['chat.completion.chunk', { reasoning_content: 'Hm.' }, null, null],
      ['chat.completion.chunk', { content: 'Hi' }, null, null],
      ['chat.completion.chunk', { tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name: 'weather', arguments: '{}' } }] }, null, null],
      ['chat.completion.chunk', {}, 'tool_calls', { prompt_tokens: 12, completion_tokens: 5, total_tokens: 17 }],
      '[DONE]',
    ]);
  });

  it('a failure before the first piece is the first line; after it, the format\'s error item', async () => {
    const before = await chat('chat', { stream: true }, [], { cloud_chat: () => Promise.reject('The provider refused the key.') });
    expect(before.items).toEqual([{ first: { error: { status: 502, message: 'The provider refused the key.', code: null } } }, 'end']);
    const after = await chat('chat', { stream: true }, [delta({ content: 'Hi' }), sse({ error: { message: 'Overloaded' } })]);
    expect(events(after.text).at(-1)).toEqual({ data: { error: { message: 'Overloaded', type: 'api_error' } } });
    expect(after.items.at(-1)).toBe('end');
  });
});

describe('the Anthropic format', () => {
  it('streams a thinking block at index 0 and a text block at 1, tool_use blocks after them, then the end', async () => {
    const call = { index: 0, id: 'toolu_1', function: { name: 'weather', arguments: '{"city":"Graz"}' } };
    const { text } = await chat('messages', { stream: true }, [delta({ reasoning_content: 'Let me ' }), delta({ reasoning_content: 'see.' }), delta({ content: 'Sun' }), delta({ content: 'ny.' }), delta({ tool_calls: [call] }, 'tool_calls'), usage]);
    const e = events(text);
    expect(e.map((x) => x.event)).toEqual([
      'message_start',
      'content_block_start',
      'content_block_delta',
      'content_block_delta',
      'content_block_stop',
      'content_block_start',
      'content_block_delta',
      'content_block_delta',
      'content_block_stop',
      'content_block_start',
      'content_block_delta',
      'content_block_stop',
      'message_delta',
      'message_stop',
    ]);
    expect(e[0].data.message).toMatchObject({ id: expect.stringMatching(/^msg_[0-9a-z]{1,12}$/), type: 'message', role: 'assistant', model, content: [], stop_reason: null });
    expect(e.slice(1, 12).map((x) => [x.data.index, x.data.content_block ?? x.data.delta ?? null])).toEqual([
      [0, { type: 'thinking', thinking: '' }],
      [0, { type: 'thinking_delta', thinking: 'Let me ' }],
      [0, { type: 'thinking_delta', thinking: 'see.' }],
      [0, null],
      [1, { type: 'text', text: '' }],
      [1, { type: 'text_delta', text: 'Sun' }],
      [1, { type: 'text_delta', text: 'ny.' }],
      [1, null],
      [2, { type: 'tool_use', id: 'toolu_1', name: 'weather', input: {} }],
      [2, { type: 'input_json_delta', partial_json: '{"city":"Graz"}' }],
      [2, null],
    ]);
    expect(e[12].data).toEqual({ type: 'message_delta', delta: { stop_reason: 'tool_use', stop_sequence: null }, usage: { output_tokens: 5 } });
  });

  it('answers a whole message with its blocks, and an error after the head as an error event', async () => {
    const { text } = await chat('messages', {}, [delta({ reasoning_content: 'Hm.' }), delta({ content: 'Hello' }, 'stop'), usage]);
    expect(JSON.parse(text)).toEqual({
      id: expect.stringMatching(/^msg_/),
      type: 'message',
      role: 'assistant',
      model,
      content: [
        { type: 'thinking', thinking: 'Hm.' },
        { type: 'text', text: 'Hello' },
      ],
      stop_reason: 'end_turn',
      stop_sequence: null,
      usage: { input_tokens: 12, output_tokens: 5 },
    });
    const after = await chat('messages', { stream: true }, [delta({ content: 'Hi' }), sse({ error: { message: 'Overloaded' } })]);
    expect(events(after.text).at(-1)).toEqual({ event: 'error', data: { type: 'error', error: { type: 'api_error', message: 'Overloaded' } } });
  });

  it('an empty streamed answer still has its start before the end', async () => {
    const { text } = await chat('messages', { stream: true }, [delta({}, 'stop')]);
    expect(events(text).map((x) => x.event)).toEqual(['message_start', 'message_delta', 'message_stop']);
  });
});

describe('the request conversion', () => {
  const refusals: [string, 'openai' | 'anthropic', Record<string, unknown>, string][] = [
    ['no messages', 'openai', { messages: [] }, '`messages` must be a list with at least one message.'],
    ['messages that are no list', 'anthropic', { messages: 'Hi' }, '`messages` must be a list with at least one message.'],
    ['a schema asked for without one', 'openai', { response_format: { type: 'json_schema' } }, 'Structured output needs a JSON Schema: response_format { type: "json_schema", json_schema: { schema } }.'],
    ['a format of another kind', 'anthropic', { output_config: { format: { type: 'xml' } } }, 'Structured output needs a JSON Schema: response_format { type: "json_schema", json_schema: { schema } }.'],
    ['a message that is no object', 'openai', { messages: ['Hi'] }, 'Each message must be an object.'],
    ['a picture by https address', 'openai', { messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'https://example.test/a.png' } }] }] }, 'Pictures must be sent as data: URLs.'],
    ['content of another kind', 'openai', { messages: [{ role: 'user', content: 7 }] }, 'A message `content` must be text or a list of parts.'],
    ['an unknown role', 'openai', { messages: [{ role: 'robot', content: 'x' }] }, 'Unknown message role: robot.'],
    ['a system role in Messages', 'anthropic', { messages: [{ role: 'system', content: 'x' }] }, 'Each message needs a role of "user" or "assistant".'],
    ['content that is no list of blocks', 'anthropic', { messages: [{ role: 'user', content: { type: 'text' } }] }, 'A message `content` must be text or a list of blocks.'],
    ['a picture by address', 'anthropic', { messages: [{ role: 'user', content: [{ type: 'image', source: { type: 'url', url: 'https://example.test/a.png' } }] }] }, 'Pictures must be sent as base64.'],
  ];
  it.each(refusals)('refuses %s', (_name, format, body, message) => {
    expect(() => chatRequestOf({ messages: [{ role: 'user', content: 'Hi' }], ...body }, format, 'm')).toThrow(message);
  });

  it('reads OpenAI messages, tools, choices and structured output', () => {
    const r = chatRequestOf(
      {
        messages: [
          { role: 'developer', content: 'Be brief.' },
          { role: 'user', content: [{ type: 'text', text: 'What is' }, { type: 'text', text: 'this?' }, { type: 'image_url', image_url: 'data:image/png;base64,AA==' }] },
          { role: 'assistant', content: null, tool_calls: [{ id: 'c1', function: { name: 'look', arguments: { at: 1 } } }, { id: 'c2', function: { name: 'none' } }] },
          { role: 'tool', tool_call_id: 'c1', content: 'A cat.' },
        ],
        tools: [{ type: 'function', function: { name: 'look', description: 'Looks.' } }, { type: 'function', function: {} }],
        tool_choice: { type: 'function', function: { name: 'look' } },
        max_tokens: 100,
        max_completion_tokens: 50,
        temperature: 0.2,
        response_format: { type: 'json_object' },
        reasoning_effort: 'high',
        stream: 'yes',
      },
      'openai',
      'gpt-4o',
    );
    expect(r).toEqual({
      model: 'gpt-4o',
      messages: [
        { role: 'system', content: 'Be brief.' },
        { role: 'user', content: [{ type: 'text', text: 'What is\nthis?' }, { type: 'image', dataUrl: 'data:image/png;base64,AA==' }] },
        { role: 'assistant', content: '', toolCalls: [{ id: 'c1', name: 'look', arguments: '{"at":1}' }, { id: 'c2', name: 'none', arguments: '{}' }] },
        { role: 'tool', content: 'A cat.', toolCallId: 'c1' },
      ],
      stream: false,
      thinking: true,
      maxTokens: 50,
      temperature: 0.2,
      tools: [{ name: 'look', description: 'Looks.', parameters: { type: 'object', properties: {} } }],
      toolChoice: 'required',
      responseSchema: { name: 'response', schema: { type: 'object' } },
    });
  });

  it('puts an Anthropic tool result before its message and adds no empty user message', () => {
    const r = chatRequestOf(
      {
        system: [{ type: 'text', text: 'Be brief.' }, { type: 'text', text: 'Be kind.' }],
        messages: [
          { role: 'user', content: 'Weather?' },
          { role: 'assistant', content: [{ type: 'text', text: 'Checking.' }, { type: 'tool_use', id: 't1', name: 'weather', input: { city: 'Graz' } }] },
          { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't1', content: [{ type: 'text', text: 'Sunny' }, { type: 'text', text: '20 °C' }] }] },
          { role: 'user', content: [{ type: 'tool_result', tool_use_id: 't2', content: 'Rain' }, { type: 'text', text: 'And this?' }, { type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data: 'AA==' } }] },
        ],
        tools: [{ name: 'weather', input_schema: { type: 'object', properties: { city: { type: 'string' } } } }],
        tool_choice: { type: 'any' },
        thinking: { type: 'enabled', budget_tokens: 2000 },
        output_config: { format: { type: 'json_schema', schema: { type: 'object', properties: { a: { type: 'string' } } } } },
        stream: true,
      },
      'anthropic',
      'claude',
    );
    expect(r.messages).toEqual([
      { role: 'system', content: 'Be brief.\nBe kind.' },
      { role: 'user', content: 'Weather?' },
      { role: 'assistant', content: 'Checking.', toolCalls: [{ id: 't1', name: 'weather', arguments: '{"city":"Graz"}' }] },
      { role: 'tool', content: 'Sunny\n20 °C', toolCallId: 't1' },
      { role: 'tool', content: 'Rain', toolCallId: 't2' },
      { role: 'user', content: [{ type: 'text', text: 'And this?' }, { type: 'image', dataUrl: 'data:image/jpeg;base64,AA==' }] },
    ]);
    expect(r).toMatchObject({
      stream: true,
      thinking: true,
      toolChoice: 'required',
      tools: [{ name: 'weather', description: '', parameters: { type: 'object', properties: { city: { type: 'string' } } } }],
      responseSchema: { name: 'response', schema: { type: 'object', properties: { a: { type: 'string' } } } },
    });
  });

  it('a refusal is answered before any provider is asked', async () => {
    const { items, api } = await chat('chat', { messages: [{ role: 'user', content: [{ type: 'image_url', image_url: { url: 'https://example.test/a.png' } }] }] }, []);
    expect(items).toEqual([{ first: { error: { status: 400, message: 'Pictures must be sent as data: URLs.', code: 'BAD_REQUEST' } } }, 'end']);
    expect(api.core.called('cloud_chat')).toEqual([]);
  });
});
