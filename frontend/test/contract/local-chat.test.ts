// A local model from the model folder to an answer in the chat, through the real core: the manager
// starts the fake llama-server as an installed engine, the picker offers the running model, the chat
// streams its answer through local_chat, and the manager stops it again. The core runs as one
// `velmoran-cli batch` child that the page's bridge talks to line by line.
import { describe, expect, it } from 'vitest';
import { useBridge } from '../../src/core/ipc';
import { modelManager, resetModelManager } from '../../src/models/manager';
import { modelChoices, resetModelChoices } from '../../src/chat/choices';
import { runChat } from '../../src/chat/session';
import type { ChatEvent } from '../../src/chat/providers';
import { BatchBridge, placeEngineAndModel } from './real-core';
import { coreFolders } from './folders';

const cli = process.env.VELMORAN_CLI;
const engine = process.env.VELMORAN_FAKE_ENGINE;
const engineLib = process.env.VELMORAN_FAKE_ENGINE_LIB;
const folders = coreFolders('velmoran-local-');

describe.runIf(cli && engine && engineLib)('a local model through the real core', () => {
  it('starts from the models manager, answers the chat through the picker and stops', async () => {
    placeEngineAndModel(folders.data, engine as string, engineLib as string);
    const core = new BatchBridge(cli as string, folders.env());
    useBridge(core.bridge());
    try {
      const manager = modelManager();
      await manager.load();
      expect(manager.view().models.map((m) => [m.id, m.name, m.file])).toEqual([['qwen', 'Qwen 7B', 'qwen-7B-Q4_K_M.gguf']]);
      const started = await manager.start('qwen');
      expect(started.state).toMatchObject({ kind: 'ready', server: { role: 'chat-qwen', modelId: 'qwen', contextSize: 8192 } });

      await modelChoices().activate();
      const option = modelChoices().view().options.find((o) => o.target.kind === 'local');
      expect([option?.group, option?.label]).toEqual(['Local', 'Qwen 7B']);

      const events: ChatEvent[] = [];
      const chat = runChat(option!.target, { model: 'qwen', messages: [{ role: 'user', content: 'Hello' }], stream: true }, (e) => events.push(...e));
      await chat.done;
      const text = events.flatMap((e) => (e.type === 'text' ? [e.text] : [])).join('');
      expect(text).toBe('Hi from the fake');

      await manager.stop('qwen');
      expect(manager.view().servers).toEqual([]);
      expect(manager.model('qwen')?.state).toEqual({ kind: 'off' });
    } finally {
      resetModelChoices();
      await resetModelManager();
      useBridge(null);
      expect(await core.close()).toBe(0);
    }
  }, 60_000);
});
