// @vitest-environment happy-dom
// A chat started with a project open belongs to it: it is saved with the project's id, its turns carry
// the project tools and the project's instructions and guide, and a read goes back to the model as
// the file's text; a chat outside any project gets none of it.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { resetModelChoices } from '../../src/chat/choices';
import { resetPermissions } from '../../src/chat/permissions';
import { chatSessions, resetChatSessions } from '../../src/chat/store';
import { resetChatTools } from '../../src/chat/tools';
import { modelLists } from '../../src/cloud/modelLists';
import { useBridge } from '../../src/core/ipc';
import { resetModelManager } from '../../src/models/manager';
import { resetReadHashes } from '../../src/projects/expected';
import { projectsStore, resetProjectsStore } from '../../src/projects/store';
import { registerProjectTools } from '../../src/projects/tools';
import { FakeCore } from '../fake-core';
import { custom, events, until, type Reply } from '../chat/helpers';
import { project } from './fixtures';

function core(replies: Reply[]) {
  const saved: { projectId: string | null; role: string }[] = [];
  let served = 0;
  const fake = new FakeCore({
    conversation_messages: () => [],
    conversation_save_message: (a) => {
      saved.push({ projectId: a.projectId, role: a.message.role });
      return null;
    },
    keychain_notice: () => null,
    cloud_connections: () => [custom],
    cloud_models: () => [{ id: 'm1', name: 'One' }],
    memory_enabled: () => false,
    cloud_chat: (a, c) => {
      for (const piece of events(replies[Math.min(served++, replies.length - 1)])) c.send(a.onChunk, piece);
      return null;
    },
    cloud_chat_cancel: () => null,
    data_chat_get: () => ({ all: false, datasets: [], documents: [], tables: [] }),
    projects_list: () => [project],
    project_touch: () => null,
    project_watch: () => null,
    project_guide: () => ['AGENTS.md', 'Run npm test before you finish.'],
    project_list: () => ({ entries: [], truncated: false }),
    project_git: () => ({ repo: true, branch: 'main' }),
    project_read: (a) => ({ path: a.path, text: 'export const x = 1;\n', bytes: 20, hash: 'a'.repeat(64), bom: false }),
  });
  useBridge(fake.bridge());
  const bodies = () => fake.called('cloud_chat').map((c) => c.body);
  return { fake, saved, bodies };
}

async function send(text: string) {
  const store = chatSessions();
  const key = store.open(null);
  store.reachForModel(key);
  await until(() => store.view(key).choice !== null, 'a model');
  expect(await store.send(key, { text, pictures: [], files: [] })).toBe(true);
  await until(() => store.view(key).phase !== 'answering', 'the end of the turn');
  return store.view(key);
}

const toolNames = (body: { tools?: { function: { name: string } }[] }) => (body.tools ?? []).map((t) => t.function.name);

beforeEach(() => {
  modelLists.reset();
  localStorage.clear();
  resetPermissions();
  resetChatTools();
  resetReadHashes();
  registerProjectTools();
});
afterEach(async () => {
  resetChatSessions();
  resetModelChoices();
  await resetProjectsStore();
  await resetModelManager();
  useBridge(null);
});

describe('a project chat', () => {
  it('is saved with the open project, offers its tools with its instructions and guide, and reads without asking', async () => {
    const { saved, bodies, fake } = core([{ calls: [{ id: 'r1', name: 'read_file', args: { path: 'src/x.ts' } }] }, { text: 'It exports x.' }]);
    await projectsStore().openProject('p1');
    const view = await send('What does x.ts export?');
    expect(saved).toEqual([
      { projectId: 'p1', role: 'user' },
      { projectId: 'p1', role: 'assistant' },
    ]);
    expect(toolNames(bodies()[0])).toContain('propose_changes');
    expect(toolNames(bodies()[0])).toContain('read_file');
    const system = JSON.stringify(bodies()[0].messages[0]);
    expect(system).toContain('Use tabs.');
    expect(system).toContain('Run npm test before you finish.');
    expect(fake.called('project_read')).toEqual([{ id: 'p1', path: 'src/x.ts', allowSecret: false }]);
    expect(bodies()[1].messages.at(-1)).toEqual({ role: 'tool', tool_call_id: 'r1', content: 'export const x = 1;\n' });
    expect(view.messages.at(-1)?.display).toContain('It exports x.');
  });

  it('outside a project is saved without one and has no project tools', async () => {
    const { saved, bodies } = core([{ text: 'Hello.' }]);
    await send('Hi');
    expect(saved.map((s) => s.projectId)).toEqual([null, null]);
    expect(toolNames(bodies()[0])).toEqual([]);
  });
});
