// @vitest-environment happy-dom
// The connections page driven as a user would: what each form sends the core, that a key goes only
// when typed and never stays on the page, and that the core's sentences are shown as it words them.
import { describe, expect, it } from 'vitest';
import { emptySettings } from '../../src/cloud/settings';
import { FakeCore, type Handler } from '../fake-core';
import { pickerTexts, alerts, button, choose, click, field, focus, mount, screen, texts, typeIn, useScreen } from '../user';

useScreen();

const settings = (s: Record<string, unknown> = {}) => ({ ...emptySettings(), ...s });

const builtin = (id: string, name: string, hasKey = false) => ({ id, kind: id, name, settings: settings(), hasKey });

const builtins = () => [
  builtin('openai', 'OpenAI'),
  builtin('anthropic', 'Anthropic'),
  builtin('gemini', 'Google Gemini'),
  builtin('openrouter', 'OpenRouter'),
  builtin('hosted', 'Hosted models'),
];

const kTestKey = 'sk-test-Zq8r7Yw6Xv5U';

// A core that keeps its connections as the real one does: a save replaces or appends, a delete of a
// built-in only takes its key away.
function connectionsCore(extra: Record<string, Handler> = {}, own: any[] = []) {
  let list: any[] = [...builtins(), ...own];
  const core = new FakeCore({
    conversations_list: () => [],
    conversation_messages: () => [],
    keychain_notice: () => null,
    cloud_connections: () => list,
    cloud_models: () => [],
    memory_enabled: () => false,
    servers_list: () => [],
    cloud_connection_save: (a) => {
      const id = a.connection.id || `${a.connection.kind}-0a1b2c3d`;
      const saved = { ...a.connection, id, name: a.connection.name || 'Saved one', hasKey: a.secret !== undefined || a.connection.kind === 'openai' };
      list = list.some((c) => c.id === id) ? list.map((c) => (c.id === id ? saved : c)) : [...list, saved];
      return { connection: saved, models: [{ id: 'gpt-x', name: 'GPT X', context: 128000 }] };
    },
    cloud_connection_delete: (a) => {
      list = list.flatMap((c) => (c.id !== a.id ? [c] : c.kind === 'custom' || c.kind === 'azure' || c.kind === 'bedrock' || c.kind === 'vertex' ? [] : [{ ...c, hasKey: false }]));
      return null;
    },
    ...extra,
  });
  return core;
}

async function openConnections(core: FakeCore) {
  await mount(core);
  await click(button('Connections'));
}

const row = (name: string) => screen.host.querySelector(`form[aria-label="${name}"]`)?.closest('li') ?? null;
const ownRow = (name: string) =>
  Array.from(screen.host.querySelectorAll('ul[aria-label="Your connections"] li')).find((li) => li.querySelector('.connection-name')?.textContent === name) ?? null;

describe('built-in providers', () => {
  it('save a typed key, then show only that one is saved, and hand the models to the picker', async () => {
    const core = connectionsCore();
    await openConnections(core);
    expect(texts('ul[aria-label="Providers"] .connection-name')).toEqual(['OpenAI', 'Anthropic', 'Google Gemini', 'OpenRouter', 'Hosted models']);
    expect(row('OpenAI')?.querySelector('.key-state')?.textContent).toBe('No key');

    const key = field('API key for OpenAI') as HTMLInputElement;
    expect(key.type).toBe('password');
    await typeIn(key, kTestKey);
    await click(button('Save the OpenAI key'));
    expect(core.called('cloud_connection_save')[0]).toEqual({
      connection: { id: 'openai', kind: 'openai', name: 'OpenAI', settings: settings() },
      secret: kTestKey,
    });
    expect(row('OpenAI')?.querySelector('.key-state')?.textContent).toBe('Saved');
    expect(texts('[role="status"]')).toContain('Saved OpenAI. 1 model is in the model picker.');
    // The key is gone from the page once saved, and was never put in storage.
    expect(key.value).toBe('');
    expect(screen.host.innerHTML).not.toContain(kTestKey);
    expect(localStorage.length + sessionStorage.length).toBe(0);

    // The chat's picker takes the list the save came back with instead of asking again.
    await click(button('Connections'));
    await focus(screen.host.querySelector('textarea'));
    expect(core.called('cloud_models')).toEqual([]);
    expect(pickerTexts()).toEqual(['OpenAI: GPT X']);
    expect(screen.host.querySelector('.picker-detail')?.textContent).toBe('128k context');
  });

  it('send no key when none was typed, and show the refusal as the core words it', async () => {
    const core = connectionsCore({
      cloud_connection_save: () => {
        throw 'Enter the API key.';
      },
    });
    await openConnections(core);
    await click(button('Save the Anthropic key'));
    expect(core.called('cloud_connection_save')).toEqual([{ connection: { id: 'anthropic', kind: 'anthropic', name: 'Anthropic', settings: settings() } }]);
    expect(alerts(row('Anthropic') as Element)).toEqual(['Enter the API key.']);
  });

  it('keep a refused key in its field so it can be corrected', async () => {
    const core = connectionsCore({
      cloud_connection_save: () => {
        throw "That doesn't look like an API key.";
      },
    });
    await openConnections(core);
    const key = field('API key for Google Gemini') as HTMLInputElement;
    await typeIn(key, 'short');
    await click(button('Save the Google Gemini key'));
    expect(alerts(row('Google Gemini') as Element)).toEqual(["That doesn't look like an API key."]);
    expect(key.value).toBe('short');
    expect(row('Google Gemini')?.querySelector('.key-state')?.textContent).toBe('No key');
  });

  it('never show a saved key, and removing it leaves the provider listed without one', async () => {
    const core = connectionsCore();
    const list = builtins().map((c) => (c.id === 'openrouter' ? { ...c, hasKey: true } : c));
    core.handlers.cloud_connections = () => list;
    core.handlers.cloud_connection_delete = () => {
      list[3] = { ...list[3], hasKey: false };
      return null;
    };
    await openConnections(core);
    const key = field('API key for OpenRouter') as HTMLInputElement;
    expect(row('OpenRouter')?.querySelector('.key-state')?.textContent).toBe('Saved');
    expect(key.value).toBe('');
    expect(key.placeholder).toBe('Type a new key to replace the saved one');
    expect(button('Remove the OpenAI key')).toBeUndefined();

    await click(button('Remove the OpenRouter key'));
    // Asking first; the safe choice has the focus.
    expect(document.activeElement?.textContent).toBe('Keep');
    await click(button('Remove', row('OpenRouter') as Element));
    expect(core.called('cloud_connection_delete')).toEqual([{ id: 'openrouter' }]);
    expect(row('OpenRouter')?.querySelector('.key-state')?.textContent).toBe('No key');
    expect(texts('[role="status"]')).toContain('Removed the OpenRouter key.');
  });

  it('offer no way to save the hosted models, only the way to the account', async () => {
    const core = connectionsCore();
    await openConnections(core);
    const hosted = () => Array.from(screen.host.querySelectorAll('ul[aria-label="Providers"] li')).find((li) => li.textContent?.startsWith('Hosted models'));
    expect(hosted()?.querySelector('input')).toBeNull();
    expect(Array.from(hosted()?.querySelectorAll('button') ?? []).map((b) => b.textContent)).toEqual(['Open Account settings']);
    expect(hosted()?.querySelector('.key-state')?.textContent).toBe('Not signed in');
    await click(button('Open Account settings', hosted() as Element));
    expect(screen.host.querySelector('section[aria-label="Settings"]')).not.toBeNull();
    expect(document.activeElement?.id).toBe('settings-account');
  });
});

// Filling one kind's form: the fields a user sets, and what the core must receive.
interface KindCase {
  name: string;
  kind: string;
  fill: () => Promise<void>;
  connection: Record<string, unknown>;
  secret?: string;
}

const keyFile = JSON.stringify({ type: 'service_account', project_id: 'my-proj-1', private_key: '-----BEGIN PRIVATE KEY-----\nAA==\n-----END PRIVATE KEY-----\n', client_email: 'bot@my-proj-1.iam.gserviceaccount.com' });

async function chooseFile(input: Element, name: string, text: string) {
  const transfer = new DataTransfer();
  transfer.items.add(new File([text], name, { type: 'application/json' }));
  Object.defineProperty(input, 'files', { configurable: true, value: transfer.files });
}

const kindCases: KindCase[] = [
  {
    name: 'an OpenAI-compatible server without a key',
    kind: 'custom',
    fill: async () => {
      await typeIn(field('Name'), 'Ollama box');
      await typeIn(field('Server address'), 'http://127.0.0.1:11434/v1/');
      await typeIn(field('Model names'), 'llama3\n\n  qwen2 \n');
    },
    connection: { id: '', kind: 'custom', name: 'Ollama box', settings: settings({ baseUrl: 'http://127.0.0.1:11434/v1/', models: ['llama3', '  qwen2 '] }) },
  },
  {
    name: 'an OpenAI-compatible server with a key',
    kind: 'custom',
    fill: async () => {
      await typeIn(field('Server address'), 'https://api.example.test/v1');
      await typeIn(field('API key (optional)'), kTestKey);
    },
    connection: { id: '', kind: 'custom', name: '', settings: settings({ baseUrl: 'https://api.example.test/v1' }) },
    secret: kTestKey,
  },
  {
    name: 'Azure OpenAI with deployments',
    kind: 'azure',
    fill: async () => {
      await typeIn(field('Resource address'), 'my-res.openai.azure.com');
      await typeIn(field('API key'), kTestKey);
      await typeIn(field('Deployment names'), 'gpt-4o-prod');
    },
    connection: { id: '', kind: 'azure', name: '', settings: settings({ baseUrl: 'my-res.openai.azure.com', models: ['gpt-4o-prod'] }) },
    secret: kTestKey,
  },
  {
    name: 'AWS Bedrock with an access key',
    kind: 'bedrock',
    fill: async () => {
      await typeIn(field('Region'), 'eu-central-1');
      await typeIn(field('Access key ID'), 'AKIAIOSFODNN7EXAMPLE');
      await typeIn(field('Secret access key'), 'wJalrXUtnFEMI/K7MDENG');
      await typeIn(field('Model names'), 'anthropic.claude-3-haiku-20240307-v1:0');
    },
    connection: {
      id: '',
      kind: 'bedrock',
      name: '',
      settings: settings({ region: 'eu-central-1', bedrockAuth: 'accessKey', accessKeyId: 'AKIAIOSFODNN7EXAMPLE', models: ['anthropic.claude-3-haiku-20240307-v1:0'] }),
    },
    secret: 'wJalrXUtnFEMI/K7MDENG',
  },
  {
    name: 'AWS Bedrock with an API key, which has no access key ID',
    kind: 'bedrock',
    fill: async () => {
      await typeIn(field('Region'), 'us-east-1');
      await typeIn(field('Access key ID'), 'AKIAIOSFODNN7EXAMPLE');
      await choose(field('Sign in with'), 'apiKey');
      expect(() => field('Access key ID')).toThrow();
      await typeIn(field('Bedrock API key'), 'ABSKQmVkcm9ja0FQSUtleQ');
    },
    connection: { id: '', kind: 'bedrock', name: '', settings: settings({ region: 'us-east-1', bedrockAuth: 'apiKey' }) },
    secret: 'ABSKQmVkcm9ja0FQSUtleQ',
  },
  {
    name: 'Google Vertex AI with a key file read in the page',
    kind: 'vertex',
    fill: async () => {
      await typeIn(field('Location'), 'europe-west4');
      await chooseFile(field('Service account key file (.json)'), 'key.json', keyFile);
    },
    connection: { id: '', kind: 'vertex', name: '', settings: settings({ region: 'europe-west4' }) },
    secret: keyFile,
  },
];

describe('own connections', () => {
  it.each(kindCases)('send $name as the core reads it', async (c) => {
    const core = connectionsCore();
    await openConnections(core);
    await choose(field('Add a connection to'), c.kind);
    await click(button('Add'));
    expect(document.activeElement).toBe(field('Name'));
    await c.fill();
    await click(button('Save', screen.host.querySelector('.connection-form') as Element));
    const [sent] = core.called('cloud_connection_save');
    expect(sent).toEqual(c.secret === undefined ? { connection: c.connection } : { connection: c.connection, secret: c.secret });
    // The form closes and the new connection is listed with its key state.
    expect(screen.host.querySelector('.connection-form')).toBeNull();
    expect(ownRow((c.connection.name as string) || 'Saved one')?.querySelector('.key-state')?.textContent).toBe(c.secret === undefined ? 'No key' : 'Saved');
    expect(screen.host.innerHTML).not.toContain(kTestKey);
  });

  it('edit without a new key: the id stays, no key is sent, and the core refusal is shown', async () => {
    const stored = {
      id: 'custom-5e6f7a8b',
      kind: 'custom',
      name: 'Lab server',
      settings: settings({ baseUrl: 'https://lab.example.test/v1', models: ['m1', 'm2'] }),
      hasKey: true,
    };
    const refusal = 'The address changed, so enter the key again: a key is only sent to the address it was saved for.';
    const core = connectionsCore(
      {
        cloud_connection_save: () => {
          throw refusal;
        },
      },
      [stored],
    );
    await openConnections(core);
    expect(ownRow('Lab server')?.textContent).toContain('https://lab.example.test/v1');
    await click(button('Edit Lab server'));
    expect((field('Model names') as HTMLTextAreaElement).value).toBe('m1\nm2');
    expect((field('API key (optional)') as HTMLInputElement).value).toBe('');
    expect(screen.host.querySelector('.connection-form')?.textContent).toContain('A key is saved. Type a new one only to replace it.');
    await typeIn(field('Server address'), 'https://other.example.test/v1');
    await click(button('Save', screen.host.querySelector('.connection-form') as Element));
    expect(core.called('cloud_connection_save')).toEqual([
      { connection: { id: 'custom-5e6f7a8b', kind: 'custom', name: 'Lab server', settings: settings({ baseUrl: 'https://other.example.test/v1', models: ['m1', 'm2'] }) } },
    ]);
    expect(alerts(screen.host.querySelector('.connection-form') as Element)).toEqual([refusal]);
  });

  it('edit a Vertex connection without a key file: the stored account goes back unchanged', async () => {
    const stored = {
      id: 'vertex-01020304',
      kind: 'vertex',
      name: 'Vertex',
      settings: settings({ region: 'global', projectId: 'my-proj-1', clientEmail: 'bot@my-proj-1.iam.gserviceaccount.com', privateKeyId: 'k1' }),
      hasKey: true,
    };
    const core = connectionsCore({}, [stored]);
    await openConnections(core);
    await click(button('Edit Vertex'));
    expect(screen.host.querySelector('.connection-form')?.textContent).toContain('A key of bot@my-proj-1.iam.gserviceaccount.com is saved.');
    await typeIn(field('Model names'), 'gemini-2.5-pro');
    await click(button('Save', screen.host.querySelector('.connection-form') as Element));
    const { hasKey: _, ...record } = stored;
    expect(core.called('cloud_connection_save')).toEqual([{ connection: { ...record, settings: { ...stored.settings, models: ['gemini-2.5-pro'] } } }]);
  });

  it('give the focus back to Add when the form is left', async () => {
    const core = connectionsCore();
    await openConnections(core);
    await click(button('Add'));
    await click(button('Cancel'));
    expect(core.called('cloud_connection_save')).toEqual([]);
    expect(document.activeElement).toBe(button('Add'));
  });

  it('send every model name typed, and show the core counting them', async () => {
    const core = connectionsCore({
      cloud_connection_save: () => {
        throw "That's too many model names (50 at most).";
      },
    });
    await openConnections(core);
    await click(button('Add'));
    const names = Array.from({ length: 51 }, (_, i) => `model-${i}`);
    await typeIn(field('Model names'), names.join('\n'));
    await click(button('Save', screen.host.querySelector('.connection-form') as Element));
    expect(core.called('cloud_connection_save')[0].connection.settings.models).toEqual(names);
    expect(alerts()).toEqual(["That's too many model names (50 at most)."]);
  });

  it('delete after asking, and the picker no longer offers it', async () => {
    const stored = { id: 'azure-0badc0de', kind: 'azure', name: 'Work Azure', settings: settings({ baseUrl: 'https://w.openai.azure.com', models: ['prod'] }), hasKey: true };
    const core = connectionsCore({ cloud_models: (a) => (a.id === stored.id ? [{ id: 'prod', name: 'prod' }] : []) }, [stored]);
    await mount(core);
    await focus(screen.host.querySelector('textarea'));
    expect(pickerTexts()).toEqual(['Work Azure: prod']);
    await click(button('Connections'));
    await click(button('Delete Work Azure'));
    await click(button('Keep'));
    expect(core.called('cloud_connection_delete')).toEqual([]);
    await click(button('Delete Work Azure'));
    await click(button('Delete', ownRow('Work Azure') as Element));
    expect(core.called('cloud_connection_delete')).toEqual([{ id: 'azure-0badc0de' }]);
    expect(ownRow('Work Azure')).toBeNull();
    expect(texts('[role="status"]')).toContain('Deleted Work Azure.');
    await click(button('Connections'));
    expect(pickerTexts()).toEqual(['No model to choose']);
  });

  it('show a refused delete as the core words it and keep the connection', async () => {
    const stored = { id: 'bedrock-11223344', kind: 'bedrock', name: 'AWS', settings: settings({ region: 'us-east-1', bedrockAuth: 'apiKey' }), hasKey: true };
    const core = connectionsCore(
      {
        cloud_connection_delete: () => {
          throw 'Could not remove the key: The keyring is locked.';
        },
      },
      [stored],
    );
    await openConnections(core);
    await click(button('Delete AWS'));
    await click(button('Delete', ownRow('AWS') as Element));
    expect(alerts(ownRow('AWS') as Element)).toEqual(['Could not remove the key: The keyring is locked.']);
  });
});

describe('the keychain notice', () => {
  it.each([
    ['is shown when the core has one', 'No system keychain is answering, so API keys can\u2019t be saved.', 1],
    ['is left out when the core says null', null, 0],
  ])('%s', async (_, notice, count) => {
    const core = connectionsCore({ keychain_notice: () => notice });
    await openConnections(core);
    const banners = texts('.connections .banner[role="status"]');
    expect(banners).toHaveLength(count);
    if (notice) expect(banners[0]).toBe(notice);
  });

  it('shows a refused listing as the core words it', async () => {
    const core = connectionsCore({
      cloud_connections: () => {
        throw 'storage is unavailable';
      },
    });
    await openConnections(core);
    expect(alerts()).toEqual(['storage is unavailable']);
  });
});
