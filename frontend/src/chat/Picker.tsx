// Where the next answer of a chat comes from: the models of each usable cloud connection and the local
// models that are running, grouped by where they come from. The list is the shared one of
// modelChoices(); the choice is the chat session's.
import { useEffect, useRef, useSyncExternalStore } from 'react';
import { modelChoices, type PickerOption } from './choices';
import { placeIn } from '../ui/places';
import { PlaceButton } from '../ui/Problem';
import { chatSessions } from './store';

export { usable, type PickerOption } from './choices';

interface Props {
  session: string;
  onGo?: (page: 'connections' | 'models') => void;
}

function groups(options: PickerOption[]): [string, PickerOption[]][] {
  const out = new Map<string, PickerOption[]>();
  for (const o of options) out.set(o.group, [...(out.get(o.group) ?? []), o]);
  return [...out];
}

export function Picker({ session, onGo }: Props) {
  const store = chatSessions();
  const choices = useSyncExternalStore(
    (l) => modelChoices().subscribe(l),
    () => modelChoices().view(),
  );
  const chat = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.outline(session),
  );
  const select = useRef<HTMLSelectElement>(null);
  const value = chat.choice;
  // The chat asked for a model (Regenerate with its model gone, Send without one): the list is read
  // and the picker takes the focus.
  useEffect(() => {
    if (chat.picking) select.current?.focus();
  }, [chat.picking]);
  // The list is read as soon as the pointer or the focus comes near, so it is there when it opens.
  const reach = () => store.reachForModel(session);
  const none = !choices.idle && !choices.loading && choices.options.length === 0;
  return (
    <div className="picker">
      <label>
        <span className="picker-label">Model</span>
        <select
          ref={select}
          value={value?.key ?? ''}
          title={value ? `${value.group}: ${value.label}` : undefined}
          onPointerEnter={reach}
          onFocus={reach}
          onMouseDown={reach}
          onChange={(e) => store.choose(session, choices.options.find((o) => o.key === e.target.value) ?? null)}
        >
          {(value === null || choices.options.length === 0) && (
            <option value="">{choices.idle ? 'Choose a model' : choices.loading && choices.options.length === 0 ? 'Loading models…' : none ? 'No model to choose' : 'Choose a model'}</option>
          )}
          {groups(choices.options).map(([group, options]) => (
            <optgroup key={group} label={group}>
              {options.map((o) => (
                <option key={o.key} value={o.key} title={o.detail ? `${o.label} (${o.detail})` : o.label}>
                  {o.label}
                </option>
              ))}
            </optgroup>
          ))}
        </select>
      </label>
      {value?.detail && <span className="picker-detail">{value.detail}</span>}
      {none && (
        <p className="picker-none">
          No model to choose yet: add a connection with an API key, or start a model on this computer.{' '}
          <button type="button" onClick={() => onGo?.('connections')}>
            Connections
          </button>{' '}
          <button type="button" onClick={() => onGo?.('models')}>
            Local models
          </button>
        </p>
      )}
      {choices.notice && (
        <p className="banner" role="status">
          {choices.notice}
        </p>
      )}
      {choices.problems.map((p) => (
        <p className="problem" key={p.source}>
          {p.source}: {p.sentence}
          {placeIn(p.sentence) && ' '}
          <PlaceButton sentence={p.sentence} />
        </p>
      ))}
    </div>
  );
}
