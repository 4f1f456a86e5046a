// What an assistant call says about the app's models and one of its chats: the models on this computer
// and in the cloud, which run and which answer, the app's model choice, and a named chat's model. Read
// from the model manager, the model choices and the chat-session store: the app's own state, no copy.
import { kLocalGroup, modelChoices, refOf, type ModelRef, type PickerOption } from '../chat/choices';
import type { ChatTarget } from '../chat/providers';
import { chatSessions } from '../chat/store';
import { kGB } from '../models/hardware';
import { modelManager, roleOf, type LocalModel } from '../models/manager';

type CloudTarget = Extract<ChatTarget, { kind: 'cloud' }>;

// How calls name a model: "local:" and a model id, or a cloud selection (the connection, ":" and the model).
export function modelText(ref: ModelRef): string {
  return ref.connection.startsWith('local:') ? `local:${ref.model}` : `${ref.connection}:${ref.model}`;
}

export const localRef = (id: string): ModelRef => ({ connection: `local:${roleOf(id)}`, model: id });

// The picker's option for a model on this computer: the list's own once it lists the running model.
export function localOption(m: LocalModel): PickerOption {
  const found = modelChoices().find(localRef(m.id));
  if (found) return found;
  const vision = m.state.kind === 'ready' ? m.state.server.vision : false;
  return { key: `local:${m.role}`, label: m.name, group: kLocalGroup, detail: '', target: { kind: 'local', role: m.role, modelId: m.id, vision } };
}

// The list of models as it stands once any reading under way has ended.
export async function readChoices(): Promise<PickerOption[]> {
  await modelChoices().activate();
  await modelChoices().settled();
  return modelChoices().view().options;
}

export const cloudOptions = (options: PickerOption[]) => options.filter((o): o is PickerOption & { target: CloudTarget } => o.target.kind === 'cloud');

const ready = (m: LocalModel) => m.state.kind === 'ready';

// The model the chat engine has ready: the app's choice when that runs, else the first that runs.
export function engineModel(): LocalModel | null {
  const running = modelManager().view().models.filter(ready);
  const choice = chatSessions().appChoice();
  return running.find((m) => choice && modelText(choice) === `local:${m.id}`) ?? running[0] ?? null;
}

// Whether the chat can answer now: it has a model, and a local one runs.
export function chatReady(option: PickerOption | null): boolean {
  if (!option) return false;
  if (option.target.kind === 'cloud') return true;
  const m = modelManager().model(option.target.modelId);
  return !!m && ready(m);
}

export interface ChatFacts {
  id: string;
  key: string;
}

export async function statusOf(chat: ChatFacts | null): Promise<Record<string, unknown>> {
  const manager = modelManager();
  await manager.load();
  const options = await readChoices();
  const models = manager.view().models.filter((m) => m.fit !== 'incompatible');
  const groups = new Map<string, { name: string; kind: string; models: { id: string; name: string }[] }>();
  for (const o of cloudOptions(options)) {
    const group = groups.get(o.target.connectionId) ?? { name: o.group, kind: o.target.connectionKind, models: [] };
    group.models.push({ id: `${o.target.connectionId}:${o.target.model}`, name: o.label });
    groups.set(o.target.connectionId, group);
  }
  const choice = chatSessions().appChoice();
  const loading = models.find((m) => m.state.kind === 'installing' || m.state.kind === 'starting');
  const status: Record<string, unknown> = {
    models: models.map((m) => ({
      id: m.id,
      name: m.name,
      sizeGB: Math.round((m.sizeBytes / kGB) * 10) / 10,
      tokPerSec: m.tokPerSec === null ? null : Math.round(m.tokPerSec),
      ...(m.cannot ? { cannot: m.cannot } : {}),
    })),
    loaded: engineModel()?.id ?? null,
    loading: loading?.id ?? null,
    cloud: [...groups.values()],
    selected: choice && !choice.connection.startsWith('local:') ? modelText(choice) : null,
    running: manager
      .view()
      .models.filter(ready)
      .map((m) => ({ id: m.id, answering: manager.isAnswering(m.id) })),
  };
  if (chat) {
    const view = chatSessions().view(chat.key);
    const ref = view.choice ? refOf(view.choice.target) : view.wanted;
    status.chatId = chat.id;
    status.chatModel = ref ? modelText(ref) : null;
    status.chatReady = chatReady(view.choice);
  }
  return status;
}
