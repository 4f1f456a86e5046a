// @vitest-environment happy-dom
// The Connectors section of Settings as a user drives it on a fake core: the list's labels and dates,
// the core's sign-in events, the one browser sign-in, the server and program flows, and the detail.
import { describe, expect, it } from 'vitest';
import { act } from 'react';
import type { ConnectorRecord, ProbeResult } from '../../src/core/commands';
import { connectors } from '../../src/core/commands';
import { connectedDate, connectorLabel, connectorsState, signedInNotice } from '../../src/connectors/state';
import { kFinishInBrowser } from '../../src/connectors/ConnectorsSection';
import { kSavedValue, starting } from '../../src/connectors/ProgramForm';
import { kWantsClientId, kWantsToken } from '../../src/connectors/ServerForm';
import { disconnectQuestion, kNotUsed } from '../../src/connectors/ConnectionDetail';
import { useBridge } from '../../src/core/ipc';
import { placeIn } from '../../src/ui/places';
import { deferred, FakeCore, type Handler } from '../fake-core';
import { alerts, button, click, mount, screen, settle, settleUntil, typeIn, useScreen } from '../user';

useScreen();

const github: ConnectorRecord = { id: 'github', account: 'octocat', accountName: 'The Octocat', connectedAt: 1_700_000_000, login: 'octocat' };
const docs: ConnectorRecord = { id: 'c-docs', account: 'docs.example.com', name: 'Docs', url: 'https://docs.example.com/mcp', connectedAt: 1_700_000_100 };
const files: ConnectorRecord = { id: 'c-files', account: 'this-computer', name: 'Files', command: '/usr/bin/files-mcp', args: ['--root', 'My Files'], envNames: ['API_KEY'], connectedAt: 1_700_000_200 };

const echo = { name: 'echo', description: 'Echoes', inputSchema: { type: 'object' }, readOnly: true };
const add = { name: 'add', title: 'Add numbers', description: 'Adds', inputSchema: { type: 'object' } };
const drop = { name: 'drop_table', description: 'Drops', inputSchema: { type: 'object' }, destructive: true };

function connectorsCore(list: ConnectorRecord[], handlers: Record<string, Handler> = {}) {
  const stored = [...list];
  return new FakeCore({
    'plugin:app|version': () => '0.3.0',
    conversations_list: () => [],
    memory_enabled: () => false,
    memory_with_cloud: () => false,
    permissions_list: () => [],
    account_has_token: () => false,
    account_get_status: () => ({ state: 'signedOut' }),
    connectors_list: () => stored,
    connector_tools: () => [echo, add],
    connector_cancel_connect: () => null,
    connector_cancel_local: () => null,
    connector_connect: () => null,
    connector_sign_in: () => null,
    ...handlers,
  });
}

const section = () => screen.host.querySelector('section[aria-labelledby="settings-connectors"]') as HTMLElement;
const text = () => section()?.textContent ?? '';
const input = (label: string, within: ParentNode = section()) => {
  const l = Array.from(within.querySelectorAll('label')).find((x) => x.textContent?.trim() === label);
  const i = l?.querySelector('input') ?? within.querySelector(`input[aria-label="${label}"]`);
  if (!i) throw new Error(`no field ${label}`);
  return i as HTMLInputElement;
};
const dialog = () => section().querySelector('[role="dialog"]') as HTMLElement;

async function open(core: FakeCore) {
  await mount(core);
  await click(button('Settings'));
  await settleUntil(() => section() !== null && connectorsState().view().loaded);
  return core;
}

describe('the places sentences name', () => {
  it('opens Connectors or Account settings from a core sentence', () => {
    const cases: [string, string | null][] = [
      ['This connector is set to read only: turn that off in Settings → Connectors to make changes.', 'Connectors'],
      ['Docs needs to be connected again (Settings → Connectors).', 'Connectors'],
      ['Sign in again in Settings → Account.', 'Account'],
      ['Nothing to open here.', null],
      ['See Settings → Connectorsfoo.', null],
    ];
    expect(cases.map(([s]) => placeIn(s))).toEqual(cases.map(([, p]) => p));
  });
});

describe('the list', () => {
  it('labels each kind and reads the dates as seconds', () => {
    const cases: [ConnectorRecord, string][] = [
      [github, 'GitHub · The Octocat'],
      [{ ...github, accountName: undefined, account: 'octocat@ghe.example.com', host: 'ghe.example.com', byToken: true }, 'GitHub · octocat · ghe.example.com · token'],
      [docs, 'Docs · docs.example.com'],
      [files, 'Files · /usr/bin/files-mcp'],
    ];
    expect(cases.map(([c]) => connectorLabel(c))).toEqual(cases.map(([, l]) => l));
    expect(connectedDate(github).toISOString()).toBe('2023-11-14T22:13:20.000Z');
  });

  it('shows every stored connection', async () => {
    await open(connectorsCore([github, docs, files]));
    const rows = Array.from(section().querySelectorAll('.connector-row strong')).map((e) => e.textContent);
    expect(rows).toEqual(['GitHub · The Octocat', 'Docs · docs.example.com', 'Files · /usr/bin/files-mcp']);
  });
});

describe('the browser sign-in', () => {
  it('follows the events with the page closed, and keeps a custom sign-in for the dialog', async () => {
    const core = connectorsCore([]);
    await mount(core);
    await act(async () => connectorsState().load());
    const state = connectorsState();
    await act(async () => state.connectGitHub());
    expect(state.view().signIn.waiting).toBe('github');
    await act(async () => core.event('connector-connect-error', { error: 'The sign-in timed out.', id: 'github' }));
    expect(state.view().signIn).toMatchObject({ waiting: null, githubError: 'The sign-in timed out.', customError: null });
    await act(async () => core.event('connector-connect-error', { error: 'The server refused.', id: 'custom' }));
    expect(state.view().signIn).toMatchObject({ githubError: 'The sign-in timed out.', customError: 'The server refused.' });

    const answer: ProbeResult = { url: 'https://docs.example.com/mcp', needs: 'ready', tools: [echo] };
    await act(async () => core.event('connector-signed-in', answer));
    expect(state.view().signIn.signedIn).toEqual(answer);
    expect(state.view().notice).toBe(signedInNotice('https://docs.example.com/mcp'));

    // A connection made elsewhere: the stored list is read again, not the payload taken.
    const before = core.called('connectors_list').length;
    await act(async () => core.event('connector-connected', { id: 'github', account: 'octocat', connectedAt: 1 }));
    await settle();
    expect(core.called('connectors_list').length).toBe(before + 1);
  });

  it('holds one sign-in: starting one resets the other, Cancel resets at once', async () => {
    const core = await open(connectorsCore([]));
    const state = connectorsState();
    await act(async () => state.signInCustom('https://docs.example.com/mcp'));
    expect(state.view().signIn.waiting).toBe('custom');
    await click(button('Connect with browser'));
    expect(state.view().signIn.waiting).toBe('github');
    expect(text()).toContain(kFinishInBrowser);
    expect(core.called('connector_connect')).toEqual([{ id: 'github' }]);
    await click(button('Cancel', section()));
    expect(core.called('connector_cancel_connect')).toHaveLength(1);
    expect(state.view().signIn.waiting).toBeNull();
    expect(button('Connect with browser')).toBeDefined();
  });

  it('connects by token with an Enterprise host and clears the token on every answer', async () => {
    const made: ConnectorRecord = { id: 'github', account: 'octocat@ghe.example.com', login: 'octocat', host: 'ghe.example.com', byToken: true, connectedAt: 5 };
    let refuse = true;
    const core = await open(
      connectorsCore([], {
        connector_connect_token: () => {
          if (refuse) throw 'GitHub refused this token.';
          return made;
        },
      }),
    );
    await click(button('Use a token instead'));
    await typeIn(input('Personal access token'), 'ghp_bad');
    await typeIn(input('Enterprise host'), 'ghe.example.com');
    await click(button('Connect'));
    expect(alerts(section())).toContain('GitHub refused this token.');
    expect(input('Personal access token').value).toBe('');
    refuse = false;
    await typeIn(input('Personal access token'), 'ghp_good');
    await click(button('Connect'));
    expect(core.called('connector_connect_token')).toEqual([
      { token: 'ghp_bad', host: 'ghe.example.com' },
      { token: 'ghp_good', host: 'ghe.example.com' },
    ]);
    expect(input('Personal access token').value).toBe('');
    expect(text()).toContain('GitHub · octocat · ghe.example.com · token');
  });
});

describe('adding a server', () => {
  it('goes by what the server needs and adds the answered address', async () => {
    const needs: ProbeResult['needs'][] = ['token', 'signIn'];
    const core = await open(
      connectorsCore([], {
        connector_probe: (a) => ({ url: 'https://docs.example.com/mcp', needs: a.token ? needs.shift() : 'clientId', tools: [] }),
        connector_add_custom: (a) => ({ ...docs, name: a.name }),
      }),
    );
    await click(button('Add a server'));
    await typeIn(input('Name', dialog()), 'Docs');
    await typeIn(input('Address', dialog()), 'docs.example.com/mcp');
    await click(button('Check', dialog()));
    expect(dialog().textContent).toContain(kWantsClientId);
    await typeIn(input('Access token', dialog()), 'tok-1');
    await click(button('Check again', dialog()));
    expect(dialog().textContent).toContain(kWantsToken);
    expect(input('Access token', dialog()).value).toBe('');
    await typeIn(input('Access token', dialog()), 'tok-2');
    await click(button('Check again', dialog()));
    await click(button('Sign in', dialog()));
    expect(core.called('connector_sign_in')).toEqual([{ url: 'https://docs.example.com/mcp', clientId: null, clientSecret: null }]);
    expect(button('Add', dialog())).toBeUndefined();
    await act(async () => core.event('connector-signed-in', { url: 'https://docs.example.com/mcp', needs: 'ready', tools: [echo] }));
    await settle();
    // The dialog was open: no notice outside it.
    expect(connectorsState().view().notice).toBeNull();
    expect(dialog().textContent).toContain('Echoes');
    await click(button('Add', dialog()));
    expect(core.called('connector_probe').map((a) => a.token)).toEqual([null, 'tok-1', 'tok-2']);
    expect(core.called('connector_add_custom')).toEqual([{ name: 'Docs', url: 'https://docs.example.com/mcp', replace: null }]);
    expect(dialog()).toBeNull();
    expect(text()).toContain('Docs · docs.example.com');
  });

  it('disables Add after an edit until the next probe', async () => {
    await open(connectorsCore([], { connector_probe: () => ({ url: 'https://docs.example.com/mcp', needs: 'ready', tools: [echo] }) }));
    await click(button('Add a server'));
    await typeIn(input('Name', dialog()), 'Docs');
    await typeIn(input('Address', dialog()), 'https://docs.example.com/mcp');
    await click(button('Check', dialog()));
    expect(button('Add', dialog())?.disabled).toBe(false);
    await typeIn(input('Address', dialog()), 'https://other.example.com/mcp');
    expect(button('Add', dialog())?.disabled).toBe(true);
    await click(button('Check again', dialog()));
    expect(button('Add', dialog())?.disabled).toBe(false);
  });
});

describe('adding a program', () => {
  it('adds the launch that was checked, arguments as typed, and an edit disables Add', async () => {
    const core = await open(
      connectorsCore([], {
        connector_probe_local: (a) => ({ url: a.command, needs: 'ready', tools: [echo] }),
        connector_add_local: (a) => ({ ...files, name: a.name }),
      }),
    );
    await click(button('Add a program'));
    await typeIn(input('Name', dialog()), 'Files');
    await typeIn(input('Command', dialog()), '/usr/bin/files-mcp');
    await click(button('Add an argument', dialog()));
    await typeIn(input('Argument 1', dialog()), ' My Files ');
    await click(button('Add a variable', dialog()));
    await typeIn(input('Variable 1 name', dialog()), 'API_KEY');
    await typeIn(input('Variable 1 value', dialog()), 's3cret');
    expect(input('Variable 1 value', dialog()).type).toBe('password');
    await click(button('Check', dialog()));
    await typeIn(input('Argument 1', dialog()), 'changed');
    expect(button('Add', dialog())?.disabled).toBe(true);
    await typeIn(input('Argument 1', dialog()), ' My Files ');
    await click(button('Check', dialog()));
    await click(button('Add', dialog()));
    const launch = { command: '/usr/bin/files-mcp', args: [' My Files '], env: { API_KEY: 's3cret' }, replace: null };
    expect(core.called('connector_probe_local').at(-1)).toEqual(launch);
    expect(core.called('connector_add_local')).toEqual([{ name: 'Files', ...launch }]);
    expect(section().textContent).not.toContain('s3cret');
  });

  it('sends the cancel only once a check cancelled meanwhile answers, and drops the answer', async () => {
    const held = deferred<ProbeResult>();
    const core = await open(connectorsCore([], { connector_probe_local: () => held.promise }));
    await click(button('Add a program'));
    await typeIn(input('Command', dialog()), '/usr/bin/slow-mcp');
    await click(button('Check', dialog()));
    expect(dialog().textContent).toContain(starting('/usr/bin/slow-mcp'));
    await click(button('Cancel', dialog()));
    expect(core.called('connector_cancel_local')).toHaveLength(0);
    expect(button('Check', dialog())).toBeDefined();
    await act(async () => held.resolve({ url: '/usr/bin/slow-mcp', needs: 'ready', tools: [echo] }));
    await settle();
    expect(core.called('connector_cancel_local')).toHaveLength(1);
    expect(dialog().textContent).not.toContain('Echoes');
    expect(button('Add', dialog())).toBeUndefined();
  });

  it('edits a program with its saved variables empty, sent empty', async () => {
    const core = await open(
      connectorsCore([files], {
        connector_probe_local: (a) => ({ url: a.command, needs: 'ready', tools: [echo] }),
        connector_add_local: () => files,
      }),
    );
    await click(section().querySelector('.connector-row') as HTMLElement);
    await click(button('Edit'));
    const value = input('Variable 1 value', dialog());
    expect([value.value, value.placeholder]).toEqual(['', kSavedValue]);
    await click(button('Check', dialog()));
    await click(button('Add', dialog()));
    expect(core.called('connector_add_local')).toEqual([{ name: 'Files', command: '/usr/bin/files-mcp', args: ['--root', 'My Files'], env: { API_KEY: '' }, replace: 'c-files' }]);
    // Closing the dialog lets go of the checked program.
    expect(core.called('connector_cancel_local').length).toBeGreaterThanOrEqual(1);
  });
});

describe('a connection', () => {
  it('shows the answered record, reverts on a refusal and marks GitHub tools it does not use', async () => {
    let refuse = false;
    const core = await open(
      connectorsCore([github], {
        connector_tools: () => [echo, { ...add, name: 'get_me' }],
        connector_set_read_only: (a) => {
          if (refuse) throw 'That connector isn\'t connected any more.';
          // Read only also turns off merging and deleting.
          return { ...github, readOnly: a.readOnly };
        },
        connector_allow_risky: (a) => ({ ...github, allowRisky: a.allow }),
        connector_set_tools_off: (a) => ({ ...github, offTools: a.off }),
        connector_names: () => ['octocat/hello', 'octocat/world'],
        connector_disconnect: () => null,
      }),
    );
    await click(section().querySelector('.connector-row') as HTMLElement);
    const detail = () => section().querySelector('.connector-detail') as HTMLElement;
    expect(button('Rename', detail())).toBeUndefined();
    expect(detail().textContent).toContain(kNotUsed);
    await click(input('Allow merging and deleting', detail()));
    expect(input('Allow merging and deleting', detail()).checked).toBe(true);
    await click(input('Read only', detail()));
    expect(input('Read only', detail()).checked).toBe(true);
    expect(input('Allow merging and deleting', detail()).checked).toBe(false);
    expect(input('Allow merging and deleting', detail()).disabled).toBe(true);
    refuse = true;
    await click(input('Read only', detail()));
    expect(input('Read only', detail()).checked).toBe(true);
    expect(alerts(detail())).toContain("That connector isn't connected any more.");
    await click(input('Use Add numbers', detail()));
    expect(core.called('connector_set_tools_off')).toEqual([{ id: 'github', account: 'octocat', off: ['get_me'] }]);
    await click(button('Refresh', detail()));
    expect(core.called('connector_tools').map((a) => a.refresh)).toContain(true);
    await click(button('Show repositories', detail()));
    expect(detail().textContent).toContain('octocat/world');
    await click(button('Disconnect', detail()));
    expect(detail().textContent).toContain(disconnectQuestion('GitHub'));
    await click(button('Disconnect', detail().querySelector('[role="alertdialog"]') as HTMLElement));
    expect(core.called('connector_disconnect')).toEqual([{ id: 'github', account: 'octocat' }]);
  });
});

// Every command's arguments as the wrappers build them.
describe('the commands', () => {
  it('sends each command the arguments the core reads', async () => {
    const core = new FakeCore(new Proxy({}, { get: () => () => null }) as Record<string, Handler>);
    useBridge(core.bridge());
    const k = { id: 'c-1', account: 'a' };
    const cases: [() => Promise<unknown>, string, unknown][] = [
      [() => connectors.list(), 'connectors_list', {}],
      [() => connectors.probe('https://x/mcp'), 'connector_probe', { url: 'https://x/mcp', token: null }],
      [() => connectors.addCustom('X', 'https://x/mcp', 'c-1'), 'connector_add_custom', { name: 'X', url: 'https://x/mcp', replace: 'c-1' }],
      [() => connectors.signIn('https://x/mcp', 'id', 's'), 'connector_sign_in', { url: 'https://x/mcp', clientId: 'id', clientSecret: 's' }],
      [() => connectors.probeLocal('p', ['a b'], { K: 'v' }), 'connector_probe_local', { command: 'p', args: ['a b'], env: { K: 'v' }, replace: null }],
      [() => connectors.addLocal('P', 'p', [], {}, 'c-1'), 'connector_add_local', { name: 'P', command: 'p', args: [], env: {}, replace: 'c-1' }],
      [() => connectors.cancelLocal(), 'connector_cancel_local', {}],
      [() => connectors.cancelConnect(), 'connector_cancel_connect', {}],
      [() => connectors.connect('github'), 'connector_connect', { id: 'github' }],
      [() => connectors.connectToken('t'), 'connector_connect_token', { token: 't', host: null }],
      [() => connectors.disconnect(k), 'connector_disconnect', k],
      [() => connectors.rename(k, 'N'), 'connector_rename', { ...k, name: 'N' }],
      [() => connectors.allowRisky(k, true), 'connector_allow_risky', { ...k, allow: true }],
      [() => connectors.setReadOnly(k, false), 'connector_set_read_only', { ...k, readOnly: false }],
      [() => connectors.setToolsOff(k, []), 'connector_set_tools_off', { ...k, off: [] }],
      [() => connectors.names(k), 'connector_names', k],
      [() => connectors.tools(k, true), 'connector_tools', { ...k, refresh: true }],
      [() => connectors.call('r-1', k, 'echo', null), 'connector_call', { requestId: 'r-1', ...k, name: 'echo', arguments: null }],
      [() => connectors.callCancel('r-1'), 'connector_call_cancel', { requestId: 'r-1' }],
    ];
    for (const [call] of cases) await call();
    expect(core.calls.map((c) => [c.command, c.args])).toEqual(cases.map(([, command, args]) => [command, args]));
    expect(new Set(cases.map(([, c]) => c)).size).toBe(19);
  });
});

it('labels each tool by what it may do', async () => {
  await open(connectorsCore([docs], { connector_tools: () => [echo, add, drop] }));
  await click(section().querySelector('.connector-row') as HTMLElement);
  expect(Array.from(section().querySelectorAll('.tool-kind')).map((e) => e.textContent)).toEqual(['Read-only', 'Can change things', 'Can delete']);
});
