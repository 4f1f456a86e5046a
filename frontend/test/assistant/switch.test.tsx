// @vitest-environment happy-dom
// "Answer requests from my phone" in Settings → Permissions, as a user turns it off and on again: the
// bridge is told each time and the choice is kept for the next start.
import { expect, it } from 'vitest';
import { act } from 'react';
import { accountState } from '../../src/account/state';
import { kPhoneKey, phoneStore } from '../../src/assistant/phone';
import { button, click, mount, screen, settleUntil, useScreen } from '../user';
import { assistantCore } from './assistant-core';

useScreen();

const section = () => screen.host.querySelector('section[aria-labelledby="settings-permissions"]') as HTMLElement;
const box = () =>
  Array.from(section().querySelectorAll('label')).find((l) => l.textContent?.trim() === 'Answer requests from my phone')?.querySelector('input') as HTMLInputElement;

it('turns the phone bridge off and on from the Permissions section, and keeps the choice', async () => {
  const api = assistantCore({ permissions_list: () => [] });
  await mount(api.core);
  await click(button('Settings'));
  await settleUntil(() => section() !== null && accountState().view().status.kind !== 'checking');
  await act(async () => phoneStore().settled());
  expect(box().checked).toBe(true);
  expect(api.core.called('bridge_enable').at(-1)).toEqual({ on: true });
  await click(box());
  await act(async () => phoneStore().settled());
  expect([box().checked, localStorage.getItem(kPhoneKey), api.core.called('bridge_enable').at(-1)]).toEqual([false, 'false', { on: false }]);
  await click(box());
  await act(async () => phoneStore().settled());
  expect([box().checked, localStorage.getItem(kPhoneKey), api.core.called('bridge_enable').at(-1)]).toEqual([true, 'true', { on: true }]);
});
