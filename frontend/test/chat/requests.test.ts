// Each route's request body and the core call that carries it, from the one chat request.
import { describe, expect, it } from 'vitest';
import { prepareChat, routeOf, type ChatRequest, type ChatTarget } from '../../src/chat/providers';

const picture = 'data:image/png;base64,iVBORw0KGgo=';

const request: ChatRequest = {
  model: 'm-1',
  messages: [
    { role: 'system', content: 'Be brief.' },
    { role: 'user', content: [{ type: 'text', text: 'What is this?' }, { type: 'image', dataUrl: picture }] },
    { role: 'assistant', content: '', toolCalls: [{ id: 'c1', name: 'look', arguments: '{"q":"x"}' }] },
    { role: 'tool', content: 'a cat', toolCallId: 'c1' },
  ],
  maxTokens: 100,
  temperature: 0.5,
  tools: [{ name: 'look', description: 'Looks', parameters: { type: 'object' } }],
  toolChoice: 'auto',
};

const cloud = (connectionKind: string, model = 'm-1', extra: Record<string, unknown> = {}) =>
  ({ kind: 'cloud', connectionId: `${connectionKind}-1`, connectionKind, model, ...extra }) as ChatTarget;

describe('routes', () => {
  const cases: { name: string; target: ChatTarget; route: string }[] = [
    { name: 'openai', target: cloud('openai'), route: 'openai' },
    { name: 'gemini goes the compatible way', target: cloud('gemini'), route: 'openai' },
    { name: 'openrouter', target: cloud('openrouter'), route: 'openai' },
    { name: 'azure', target: cloud('azure'), route: 'openai' },
    { name: 'hosted', target: cloud('hosted'), route: 'openai' },
    { name: 'custom', target: cloud('custom'), route: 'openai' },
    { name: 'custom listed by Ollama', target: cloud('custom', 'llama3', { server: 'ollama' }), route: 'ollama' },
    { name: 'anthropic', target: cloud('anthropic'), route: 'anthropic' },
    { name: 'vertex claude', target: cloud('vertex', 'claude-sonnet-4@20250514'), route: 'anthropic-vertex' },
    { name: 'vertex Claude in capitals is not', target: cloud('vertex', 'Claude-x'), route: 'openai' },
    { name: 'vertex gemini', target: cloud('vertex', 'gemini-2.5-pro'), route: 'openai' },
    { name: 'bedrock', target: cloud('bedrock', 'anthropic.claude-3'), route: 'bedrock' },
    { name: 'local', target: { kind: 'local', role: 'chat-qwen', modelId: 'qwen', vision: false }, route: 'openai' },
  ];
  for (const c of cases) it(c.name, () => expect(routeOf(c.target)).toBe(c.route));
});

describe('request bodies', () => {
  it('OpenAI chat completions', () => {
    const { call } = prepareChat(cloud('openai'), request);
    expect(call.command).toBe('cloud_chat');
    expect(call.args).toEqual({
      connectionId: 'openai-1',
      model: 'm-1',
      body: {
        model: 'm-1',
        messages: [
          { role: 'system', content: 'Be brief.' },
          {
            role: 'user',
            content: [
              { type: 'text', text: 'What is this?' },
              { type: 'image_url', image_url: { url: picture } },
            ],
          },
          { role: 'assistant', content: null, tool_calls: [{ id: 'c1', type: 'function', function: { name: 'look', arguments: '{"q":"x"}' } }] },
          { role: 'tool', tool_call_id: 'c1', content: 'a cat' },
        ],
        stream: true,
        stream_options: { include_usage: true },
        max_completion_tokens: 100,
        temperature: 0.5,
        tools: [{ type: 'function', function: { name: 'look', description: 'Looks', parameters: { type: 'object' } } }],
        tool_choice: 'auto',
      },
    });
  });

  it('variants: max_tokens outside OpenAI and Azure, the publisher prefix on Vertex, a response schema', () => {
    const plain: ChatRequest = { model: 'gemini-2.5-pro', messages: [{ role: 'user', content: 'hi' }], maxTokens: 10 };
    const vertex = prepareChat(cloud('vertex', 'gemini-2.5-pro'), plain).call.args.body as Record<string, unknown>;
    expect(vertex.model).toBe('google/gemini-2.5-pro');
    expect(vertex.max_tokens).toBe(10);
    const azure = prepareChat(cloud('azure', 'my-deployment'), { ...plain, model: 'my-deployment' }).call.args.body as Record<string, unknown>;
    expect(azure.model).toBe('my-deployment');
    expect(azure.max_completion_tokens).toBe(10);
    const schema = prepareChat(cloud('custom'), { ...plain, responseSchema: { name: 'answer', schema: { type: 'object' } } });
    expect((schema.call.args.body as Record<string, unknown>).response_format).toEqual({
      type: 'json_schema',
      json_schema: { name: 'answer', schema: { type: 'object' }, strict: true },
    });
    expect(schema.call.args.ollama).toBeUndefined();
  });

  it('Anthropic Messages, and on Vertex without a model but with its version', () => {
    const direct = prepareChat(cloud('anthropic', 'claude-sonnet-4-5'), { ...request, model: 'claude-sonnet-4-5' });
    expect(direct.call.args.body).toEqual({
      model: 'claude-sonnet-4-5',
      max_tokens: 100,
      system: 'Be brief.',
      messages: [
        {
          role: 'user',
          content: [
            { type: 'image', source: { type: 'base64', media_type: 'image/png', data: 'iVBORw0KGgo=' } },
            { type: 'text', text: 'What is this?' },
          ],
        },
        { role: 'assistant', content: [{ type: 'tool_use', id: 'c1', name: 'look', input: { q: 'x' } }] },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: 'c1', content: 'a cat' }] },
      ],
      stream: true,
      temperature: 0.5,
      tool_choice: { type: 'auto' },
      tools: [{ name: 'look', description: 'Looks', input_schema: { type: 'object' } }],
    });
    const vertex = prepareChat(cloud('vertex', 'claude-sonnet-4@20250514'), {
      model: 'claude-sonnet-4@20250514',
      messages: [{ role: 'user', content: 'hi' }],
      thinking: true,
    });
    expect(vertex.call.args).toEqual({
      connectionId: 'vertex-1',
      model: 'claude-sonnet-4@20250514',
      body: {
        anthropic_version: 'vertex-2023-10-16',
        max_tokens: 8192,
        messages: [{ role: 'user', content: [{ type: 'text', text: 'hi' }] }],
        stream: true,
        thinking: { type: 'enabled', budget_tokens: 4096 },
      },
    });
  });

  it('Bedrock Converse', () => {
    const { call } = prepareChat(cloud('bedrock', 'anthropic.claude-3'), request);
    expect(call.args.body).toEqual({
      messages: [
        {
          role: 'user',
          content: [{ text: 'What is this?' }, { image: { format: 'png', source: { bytes: 'iVBORw0KGgo=' } } }],
        },
        { role: 'assistant', content: [{ toolUse: { toolUseId: 'c1', name: 'look', input: { q: 'x' } } }] },
        { role: 'user', content: [{ toolResult: { toolUseId: 'c1', content: [{ text: 'a cat' }] } }] },
      ],
      system: [{ text: 'Be brief.' }],
      inferenceConfig: { maxTokens: 100, temperature: 0.5 },
      toolConfig: {
        tools: [{ toolSpec: { name: 'look', description: 'Looks', inputSchema: { json: { type: 'object' } } } }],
        toolChoice: { auto: {} },
      },
    });
  });

  it('Ollama chat with its context window and the ollama flag', () => {
    const { call } = prepareChat(cloud('custom', 'llava', { server: 'ollama', context: 32768 }), { ...request, model: 'llava' });
    expect(call.args.ollama).toBe(true);
    expect(call.args.body).toEqual({
      model: 'llava',
      messages: [
        { role: 'system', content: 'Be brief.' },
        { role: 'user', content: 'What is this?', images: ['iVBORw0KGgo='] },
        { role: 'assistant', content: '', tool_calls: [{ function: { name: 'look', arguments: { q: 'x' } } }] },
        { role: 'tool', content: 'a cat', tool_call_id: 'c1' },
      ],
      stream: true,
      options: { num_ctx: 32768, temperature: 0.5, num_predict: 100 },
      tools: [{ type: 'function', function: { name: 'look', description: 'Looks', parameters: { type: 'object' } } }],
    });
  });

  it('local chat goes to the role of the running server', () => {
    const { call } = prepareChat({ kind: 'local', role: 'chat-qwen', modelId: 'qwen', vision: false }, {
      model: 'qwen',
      messages: [{ role: 'user', content: 'hi' }],
    });
    expect(call).toEqual({
      command: 'local_chat',
      cancel: 'local_chat_cancel',
      args: {
        role: 'chat-qwen',
        body: { model: 'qwen', messages: [{ role: 'user', content: 'hi' }], stream: true, stream_options: { include_usage: true } },
      },
    });
  });
});
