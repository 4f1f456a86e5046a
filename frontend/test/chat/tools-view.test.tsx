// @vitest-environment happy-dom
// The chat's tool questions on screen: the permission card with its "Always allow" choice, the steps of
// the answer, the Settings page where an always-allowed tool is taken back, and the choice questions.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { kQuestionsTool, registerBuiltInTools } from '../../src/chat/builtins';
import { resetPermissions } from '../../src/chat/permissions';
import { chatTools, resetChatTools } from '../../src/chat/tools';
import { button, click, screen, settleUntil, texts, useScreen } from '../user';
import { chatCore, sse, startChat } from './helpers';

useScreen();
beforeEach(() => {
  resetPermissions();
  resetChatTools();
  registerBuiltInTools('app.velmoran.desktop.test');
});
afterEach(() => resetChatTools());

// A model that first calls `name` with `args`, then answers with words that name what it got back.
function calling(name: string, args: unknown) {
  let served = 0;
  return chatCore({
    cloud_chat: (a, c) => {
      if (served++ === 0) {
        c.send(a.onChunk, sse({ choices: [{ delta: { tool_calls: [{ index: 0, id: 'call_1', type: 'function', function: { name, arguments: JSON.stringify(args) } }] } }] }));
        c.send(a.onChunk, sse({ choices: [{ delta: {}, finish_reason: 'tool_calls' }] }));
      } else {
        const result = a.body.messages.at(-1).content;
        c.send(a.onChunk, sse({ choices: [{ delta: { content: `Got: ${result}` } }] }));
        c.send(a.onChunk, sse({ choices: [{ delta: {}, finish_reason: 'stop' }] }));
      }
      c.send(a.onChunk, 'data: [DONE]\n\n');
      return null;
    },
  });
}

const card = () => screen.host.querySelector('[aria-label="Permission question"]');
const lastAnswer = () => Array.from(screen.host.querySelectorAll('li.message.assistant:not(.live)')).at(-1);

describe('tool questions on screen', () => {
  it('asks, runs on allow with "Always allow" ticked, and the Settings page takes it back', async () => {
    const { core, saved } = calling('test_tool', { text: 'ping' });
    await startChat(core, 'Use the tool');
    await settleUntil(() => card() !== null);
    expect(card()?.querySelector('p')?.textContent).toBe('Run the test tool with “ping”?');
    // A question waiting for the user is not the answer being written.
    expect(texts('li.message.live .waiting')).toEqual([]);
    const always = card()?.querySelector('input[type="checkbox"]') as HTMLInputElement;
    expect(always.parentElement?.textContent?.trim()).toBe('Always allow the test tool');
    await click(always);
    await click(button('Run it', card() as Element));
    await settleUntil(() => saved.length === 2);
    expect(card()).toBeNull();
    expect(saved[1].message.display).toBe('Got: The test tool says: ping');
    expect(lastAnswer()?.querySelector('.markdown')?.textContent?.trim()).toBe('Got: The test tool says: ping');
    expect(texts('ul.steps li', lastAnswer())).toEqual(['Ran the test tool: “ping”']);

    await click(button('Settings'));
    expect(texts('ul[aria-label="Always allowed"] li span')).toEqual(['Always allow the test tool']);
    await click(button('Ask again: Always allow the test tool'));
    expect(texts('.settings .empty')).toEqual(['Nothing is always allowed yet.']);
  });

  it('sends the option the user picked', async () => {
    const { core, saved } = calling(kQuestionsTool, { intro: 'One thing first.', questions: [{ question: 'Which size?', options: ['Small', 'Large'] }] });
    // The question tool rides along with the test tool.
    await startChat(core, 'Make it');
    const form = () => screen.host.querySelector('form[aria-label="Questions"]');
    await settleUntil(() => form() !== null);
    expect(texts('legend', form() as Element)).toEqual(['Which size?']);
    const large = Array.from((form() as Element).querySelectorAll('label')).find((l) => l.textContent?.trim() === 'Large')?.querySelector('input');
    await click(large);
    await click(button('Send answers', form() as Element));
    await settleUntil(() => saved.length === 2);
    expect(saved[1].message.display).toBe('Got: The user answered:\n1. Which size? Large');
    expect(lastAnswer()?.querySelector('.markdown')?.textContent).toContain('Which size? Large');
  });
});

describe('the answer under way while a tool runs', () => {
  // A tool that runs without a question and holds until the test lets it end, saying `note` if given.
  function heldTool(note: string | null) {
    let release = () => {};
    chatTools().register(() => ({
      name: 'held_tool',
      description: 'Holds.',
      parameters: { type: 'object', properties: {} },
      describe: () => ({ kind: 'run' }),
      run: async (_args, context) => {
        if (note) context.note(note);
        await new Promise<void>((r) => (release = r));
        return { text: 'held' };
      },
    }));
    return () => release();
  }

  it.each([
    { note: null, shown: ['Writing…'], notes: [] },
    { note: 'Looking it up…', shown: [], notes: ['Looking it up…'] },
  ])('shows "Writing…" through a call only while the tool says nothing of its own ($note)', async ({ note, shown, notes }) => {
    const release = heldTool(note);
    const { core, saved } = calling('held_tool', {});
    await startChat(core, 'Hold on');
    await settleUntil(() => core.called('cloud_chat').length === 1 && screen.host.querySelector('li.message.live') !== null);
    await settleUntil(() => texts('li.message.live .waiting').length === shown.length && texts('li.message.live .note').length === notes.length);
    expect(texts('li.message.live .waiting')).toEqual(shown);
    expect(texts('li.message.live .note')).toEqual(notes);
    release();
    await settleUntil(() => saved.length === 2);
    expect(saved[1].message.display).toBe('Got: held');
  });
});
