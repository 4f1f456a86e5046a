// Chat bindings on a fake core: a new chat's choice waits for its first save, the core's answer (with
// gone sources dropped) is what the chat holds, and pruning goes only with the complete list.
import { afterEach, describe, expect, it } from 'vitest';
import type { ChatSources } from '../../src/core/commands';
import { useBridge } from '../../src/core/ipc';
import { ChatBindings } from '../../src/data/bindings';
import { FakeCore } from '../fake-core';

afterEach(() => useBridge(null));

const sources = (datasets: number[]): ChatSources => ({ all: false, datasets, documents: [], tables: [] });

function setUp(prune: () => unknown = () => null) {
  const stored = new Map<string, ChatSources>();
  const core = new FakeCore({
    data_chat_set: (a) => {
      // The core drops ids that name nothing (here: above 100).
      stored.set(a.conversationId, { ...a.sources, datasets: a.sources.datasets.filter((id: number) => id <= 100) });
      return null;
    },
    data_chat_get: (a) => stored.get(a.conversationId) ?? sources([]),
    data_chat_prune: prune,
  });
  useBridge(core.bridge());
  return { core, b: new ChatBindings() };
}

describe('chat bindings', () => {
  it('hold a new chat\'s choice until its first save, then keep what the core kept', async () => {
    const { core, b } = setUp();
    await b.open('new-1', null);
    await b.choose('new-1', null, sources([2, 500]));
    expect(core.calls).toEqual([]);
    expect(b.view('new-1').sources.datasets).toEqual([2, 500]);
    await b.saved('new-1', 'c1');
    expect(core.called('data_chat_set')).toEqual([{ conversationId: 'c1', sources: sources([2, 500]) }]);
    expect(b.sourcesOf('c1').datasets).toEqual([2]);
    // Saved again (the next message), nothing is written twice.
    await b.saved('new-1', 'c1');
    expect(core.called('data_chat_set')).toHaveLength(1);
  });

  it('ask the core nothing when a new chat without a choice is first saved, and read a chat opened by its id', async () => {
    const { core, b } = setUp();
    await b.open('new-2', null);
    await b.saved('new-2', 'c2');
    await b.saved('new-2', 'c2');
    expect(core.calls).toEqual([]);
    expect(b.view('new-2')).toMatchObject({ sources: sources([]), loading: false, error: null });
    // A conversation this window did not make may hold a choice: it is read.
    await b.saved('other', 'c3');
    expect(core.called('data_chat_get')).toEqual([{ conversationId: 'c3' }]);
  });

  it('read an opened conversation\'s binding once, and show a failed read', async () => {
    const { core, b } = setUp();
    core.handlers.data_chat_get = () => Promise.reject('data storage is unavailable');
    await b.open('k', 'c9');
    await b.open('k', 'c9');
    expect(core.called('data_chat_get')).toHaveLength(1);
    expect(b.view('k')).toMatchObject({ error: 'data storage is unavailable', sources: sources([]) });
  });

  it('prune once at start and after a delete, keeping chats bound here that the list did not name yet', async () => {
    const { core, b } = setUp();
    await b.prune(['a', 'b']);
    await b.prune(['a', 'b']);
    expect(core.called('data_chat_prune')).toEqual([{ keep: ['a', 'b'] }]);
    await b.choose('k', 'fresh', sources([1]));
    b.removed('b');
    await b.prune(['a']);
    expect(core.called('data_chat_prune')).toEqual([{ keep: ['a', 'b'] }, { keep: ['a', 'fresh'] }]);
  });

  it('try pruning again with the next list when the core refused', async () => {
    let refuse = true;
    const { core, b } = setUp(() => (refuse ? Promise.reject('data storage is unavailable') : null));
    await b.prune(['a']);
    refuse = false;
    await b.prune(['a']);
    await b.prune(['a']);
    expect(core.called('data_chat_prune')).toHaveLength(2);
  });
});
