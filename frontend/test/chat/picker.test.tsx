// @vitest-environment happy-dom
// The chat's model picker: it reads nothing until used, and shows what the core says as it says it.
import { act } from 'react';
import { describe, expect, it } from 'vitest';
import { mount, screen, settle, useScreen } from '../user';
import { chatCore } from './helpers';

useScreen();

describe('model picker', () => {
  it('reads nothing until used, then shows each refusal and the keychain notice as the core says them', async () => {
    const { core } = chatCore({
      keychain_notice: () => 'No system keychain is answering, so API keys can\u2019t be saved.',
      cloud_models: () => {
        throw 'Command cloud_models not found';
      },
    });
    await mount(core);
    // Only whether an account token is stored (the app must know at once whether it is signed in) and
    // whether the last run left a crash to report; and the chats' data bindings are pruned once with the
    // list of conversations. (The window's menu bar is built at start too, the phone bridge is told
    // whether to poll, and a browser pane an earlier page left is hidden; none of them reads anything.)
    const reads = core.calls.map((c) => c.command).filter((c) => !c.startsWith('plugin:menu|') && c !== 'bridge_enable' && c !== 'browser_hide');
    expect(reads.sort()).toEqual(['account_has_token', 'conversations_list', 'data_chat_prune', 'feedback_pending_crash']);
    await act(async () => (screen.host.querySelector('.picker select') as HTMLSelectElement).focus());
    await settle();
    expect(screen.host.querySelector('.picker [role="status"]')?.textContent).toBe('No system keychain is answering, so API keys can\u2019t be saved.');
    expect(Array.from(screen.host.querySelectorAll('.picker .problem')).map((p) => p.textContent)).toEqual([
      'My server: Command cloud_models not found',
      'Local models: Command servers_list not found',
    ]);
    expect((screen.host.querySelector('button[type="submit"]') as HTMLButtonElement).disabled).toBe(true);
  });
});
