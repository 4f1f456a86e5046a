// What a user does to a screen under test: mount the app on a fake core, type, press keys, click, and
// find things by the names a person (or an assistive tool) sees.
import { resetPhoneStore } from '../src/assistant/phone';
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';
import { resetAccountState } from '../src/account/state';
import { useBridge } from '../src/core/ipc';
import { resetLocalApiStore } from '../src/localApi/settings';
import { resetModelDownloads } from '../src/models/downloads';
import { resetMediaMaker } from '../src/media/maker';
import { resetModelManager } from '../src/models/manager';
import { App } from '../src/App';
import { modelLists } from '../src/cloud/modelLists';
import { resetModelChoices } from '../src/chat/choices';
import { resetChatSessions } from '../src/chat/store';
import { resetChatBindings } from '../src/data/bindings';
import { resetKnowledgeBase } from '../src/data/knowledge';
import { resetMenus } from '../src/menu/menus';
import { resetThemeState } from '../src/menu/theme';
import { resetReports } from '../src/feedback/report';
import { resetUpdateManager } from '../src/updates/manager';
import { resetProjectsStore } from '../src/projects/store';
import { resetProjectRuns } from '../src/projects/runs';
import { resetReviews } from '../src/projects/review';
import { resetReadHashes } from '../src/projects/expected';
import { resetProjectAllows } from '../src/projects/tools';
import { resetTerminalSessions } from '../src/projects/terminals';
import { resetConnectorsState } from '../src/connectors/state';
import { resetConnectorChoices } from '../src/connectors/tools';
import { resetBrowserPane } from '../src/browser/pane';
import { resetWebPrefs } from '../src/web/prefs';
import type { FakeCore } from './fake-core';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export const screen = { root: null as Root | null, host: null as unknown as HTMLDivElement };

// Each test file that drives the app calls this once.
export function useScreen() {
  beforeEach(() => {
    screen.host = document.createElement('div');
    document.body.append(screen.host);
    modelLists.reset();
    globalThis.localStorage?.clear();
    globalThis.sessionStorage?.clear();
  });
  afterEach(async () => {
    const root = screen.root;
    if (root) await act(async () => root.unmount());
    screen.root = null;
    screen.host.remove();
    resetChatSessions();
    resetModelChoices();
    await resetLocalApiStore();
    await resetMediaMaker();
    await resetPhoneStore();
    await resetModelDownloads();
    await resetModelManager();
    await resetAccountState();
    await resetKnowledgeBase();
    resetChatBindings();
    resetMenus();
    resetThemeState();
    await resetReports();
    await resetUpdateManager();
    await resetProjectsStore();
    await resetProjectRuns();
    await resetReviews();
    resetReadHashes();
    resetProjectAllows();
    await resetTerminalSessions();
    await resetConnectorsState();
    resetConnectorChoices();
    await resetBrowserPane();
    await resetWebPrefs();
    useBridge(null);
  });
}

export const settle = () => act(async () => new Promise<void>((r) => setTimeout(r, 30)));

// Settles until `ready` holds, for work whose length depends on the machine (reading a file, say);
// gives up after a few seconds and leaves the test's own check to tell what is missing.
export async function settleUntil(ready: () => boolean, rounds = 200) {
  for (let i = 0; i < rounds && !ready(); i++) await settle();
}

export async function mount(core: FakeCore, bridge = core.bridge()) {
  useBridge(bridge);
  const root = createRoot(screen.host);
  screen.root = root;
  await act(async () => root.render(createElement(App)));
  await settle();
}

export function type(el: Element | null, value: string) {
  if (!(el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement)) throw new Error('nothing to type into');
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value')?.set?.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

export async function typeIn(el: Element | null, value: string) {
  await act(async () => type(el, value));
}

export async function press(el: Element | null, key: string, shiftKey = false) {
  if (!el) throw new Error(`nothing to press ${key} in`);
  await act(async () => {
    el.dispatchEvent(new KeyboardEvent('keydown', { key, shiftKey, bubbles: true, cancelable: true }));
  });
  await settle();
}

export async function click(el: Element | null | undefined) {
  if (!el) throw new Error('nothing to click');
  await act(async () => (el as HTMLElement).click());
  await settle();
}

export async function focus(el: Element | null) {
  if (!el) throw new Error('nothing to focus');
  await act(async () => (el as HTMLElement).focus());
  await settle();
}

// A button by its text or its accessible label.
export const button = (label: string, within: ParentNode = screen.host) =>
  Array.from(within.querySelectorAll('button')).find((b) => b.textContent === label || b.getAttribute('aria-label') === label);

// A field by the text of its label.
export function field(label: string, within: ParentNode = screen.host): HTMLInputElement | HTMLTextAreaElement | HTMLSelectElement {
  const found = Array.from(within.querySelectorAll('label')).find((l) => l.textContent === label);
  const control = found?.htmlFor ? within.querySelector(`#${found.htmlFor}`) : found?.querySelector('input, textarea, select');
  if (!control) throw new Error(`no field labelled ${label}`);
  return control as HTMLInputElement;
}

export async function choose(select: Element, value: string) {
  await act(async () => {
    (select as HTMLSelectElement).value = value;
    select.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
}

export const texts = (selector: string, within: ParentNode = screen.host) =>
  Array.from(within.querySelectorAll(selector)).map((e) => e.textContent);

export const alerts = (within: ParentNode = screen.host) => texts('[role="alert"]', within);

// The picker's entries as read: "group: model", or the placeholder's words.
export function pickerTexts(): string[] {
  return Array.from(screen.host.querySelectorAll('.picker option')).map((o) => {
    const group = o.parentElement instanceof HTMLOptGroupElement ? o.parentElement.label : null;
    return group ? `${group}: ${o.textContent}` : (o.textContent ?? '');
  });
}
