// Where the next answer comes from: the models of each cloud connection that has a key (an
// OpenAI-compatible one also without), and the local models that are running.
import { useEffect, useState, useSyncExternalStore } from 'react';
import { cloud, local, type CloudModel, type Connection } from '../core/commands';
import { errorText } from '../core/ipc';
import type { ChatTarget } from './providers';
import { modelManager } from '../models/manager';
import { modelLists } from '../cloud/modelLists';

export interface PickerOption {
  key: string;
  label: string;
  detail: string;
  target: ChatTarget;
}

export interface PickerState {
  notice?: string | null;
  options: PickerOption[];
  problems: { source: string; sentence: string }[];
  loading: boolean;
}

function price(m: CloudModel): string {
  const parts: string[] = [];
  if (m.context) parts.push(`${Math.round(m.context / 1000)}k context`);
  if (m.price) parts.push(`$${m.price.input} in / $${m.price.output} out per million`);
  return parts.join(', ');
}

export function usable(c: Connection): boolean {
  return c.hasKey || c.kind === 'custom';
}

export async function loadPicker(): Promise<PickerState> {
  const options: PickerOption[] = [];
  const problems: { source: string; sentence: string }[] = [];
  let notice: string | null = null;
  try {
    notice = await cloud.keychainNotice();
  } catch (e) {
    problems.push({ source: 'System keychain', sentence: errorText(e) });
  }
  try {
    const connections = (await cloud.connections()).filter(usable);
    // A list that a save just brought back is used as it is.
    const lists = await Promise.allSettled(connections.map((c) => modelLists.saved(c.id) ?? cloud.models(c.id)));
    connections.forEach((c, i) => {
      const list = lists[i];
      if (list.status === 'rejected') {
        problems.push({ source: c.name, sentence: errorText(list.reason) });
        return;
      }
      for (const m of list.value) {
        options.push({
          key: `cloud:${c.id}:${m.id}`,
          label: `${c.name}: ${m.name}`,
          detail: price(m),
          target: {
            kind: 'cloud',
            connectionId: c.id,
            connectionKind: c.kind,
            model: m.id,
            server: m.server ?? null,
            context: m.context,
          },
        });
      }
    });
  } catch (e) {
    problems.push({ source: 'Cloud connections', sentence: errorText(e) });
  }
  try {
    for (const s of await local.servers()) {
      if (!s.role.startsWith('chat-')) continue;
      options.push({
        key: `local:${s.role}`,
        label: `On this computer: ${modelManager().model(s.modelId)?.name ?? s.modelId}`,
        detail: `${s.contextSize.toLocaleString('en')} tokens of context`,
        target: { kind: 'local', role: s.role, modelId: s.modelId, vision: s.vision },
      });
    }
  } catch (e) {
    problems.push({ source: 'Local models', sentence: errorText(e) });
  }
  return { notice, options, problems, loading: false };
}

interface Props {
  // The connections are read only once the user reaches for a model: reading keys may make the system
  // ask to unlock its keyring, which should not happen just because the window opened.
  active: boolean;
  onActivate: () => void;
  value: PickerOption | null;
  onChange: (o: PickerOption | null) => void;
}

export function Picker({ active, onActivate, value, onChange }: Props) {
  const [state, setState] = useState<PickerState>({ options: [], problems: [], loading: false });
  // A connection saved or deleted elsewhere changes what there is to choose from.
  const generation = useSyncExternalStore(modelLists.subscribe, modelLists.generation);
  // A model started or stopped on the models pages comes and goes here too.
  const servers = useSyncExternalStore(
    (l) => modelManager().subscribe(l),
    () => modelManager().view().servers,
  );
  useEffect(() => {
    if (!active) return;
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    void loadPicker().then((s) => {
      if (!live) return;
      setState(s);
      const kept = value ? s.options.find((o) => o.key === value.key) : undefined;
      onChange(kept ?? s.options[0] ?? null);
    });
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [active, generation, servers]);
  return (
    <div className="picker">
      <label>
        <span className="picker-label">Model</span>
        <select
          value={value?.key ?? ''}
          onFocus={onActivate}
          onMouseDown={onActivate}
          onChange={(e) => onChange(state.options.find((o) => o.key === e.target.value) ?? null)}
        >
          {state.options.length === 0 && (
            <option value="">{!active ? 'Choose a model' : state.loading ? 'Loading models…' : 'No model to choose'}</option>
          )}
          {state.options.map((o) => (
            <option key={o.key} value={o.key} title={o.detail}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      {value?.detail && <span className="picker-detail">{value.detail}</span>}
      {state.notice && (
        <p className="banner" role="status">
          {state.notice}
        </p>
      )}
      {state.problems.map((p) => (
        <p className="problem" key={p.source}>
          {p.source}: {p.sentence}
        </p>
      ))}
    </div>
  );
}
