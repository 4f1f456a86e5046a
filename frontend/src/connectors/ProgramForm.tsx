// Adding (or editing) a program on this computer that serves MCP over its standard input and output:
// check starts it once and lists its tools; add sends the very launch that was checked. Variable values
// are typed into password fields and never shown again: an edited program's saved values read empty
// and are kept when left empty.
import { useEffect, useState } from 'react';
import { connectors, type ConnectorRecord, type ProbeResult } from '../core/commands';
import { errorText } from '../core/ipc';
import { useStore } from '../ui/useStore';
import { connectorsState, type Launch } from './state';
import { AddFooter } from './ToolRows';

export const kSavedValue = 'Saved · leave empty to keep';
export const starting = (command: string) => `Starting ${command}…`;

interface EnvRow {
  name: string;
  value: string;
  saved: boolean;
}

// The launch the fields describe; arguments are kept as typed, spaces and all.
export function launchOf(command: string, args: string[], env: EnvRow[], replace?: string): Launch {
  const vars: Record<string, string> = {};
  for (const r of env) if (r.name.trim() !== '') vars[r.name.trim()] = r.value;
  return { command: command.trim(), args, env: vars, replace };
}

export function ProgramForm({ replace, onClose }: { replace?: ConnectorRecord; onClose: () => void }) {
  const state = connectorsState();
  const checking = useStore(state, () => state.view().checking);
  const [name, setName] = useState(replace?.name ?? '');
  const [command, setCommand] = useState(replace?.command ?? '');
  const [args, setArgs] = useState<string[]>(replace?.args ?? []);
  const [env, setEnv] = useState<EnvRow[]>((replace?.envNames ?? []).map((n) => ({ name: n, value: '', saved: true })));
  const [checked, setChecked] = useState<{ launch: Launch; answer: ProbeResult } | null>(null);
  const [edited, setEdited] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // Closing lets go of a program the core keeps from the check.
  useEffect(() => () => void state.cancelLocal(), [state]);

  const changed = () => {
    if (checked) setEdited(true);
  };
  const setArg = (i: number, v: string) => {
    setArgs(args.map((a, j) => (j === i ? v : a)));
    changed();
  };
  const setVar = (i: number, change: Partial<EnvRow>) => {
    setEnv(env.map((r, j) => (j === i ? { ...r, ...change } : r)));
    changed();
  };

  const check = async () => {
    const launch = launchOf(command, args, env, replace?.id);
    setError(null);
    setChecked(null);
    try {
      const answer = await state.checkLocal(launch);
      if (answer) {
        setChecked({ launch, answer });
        setEdited(false);
      }
    } catch (e) {
      setError(errorText(e));
    }
  };

  const add = async () => {
    if (!checked) return;
    const { launch } = checked;
    setBusy(true);
    setError(null);
    try {
      await state.added(await connectors.addLocal(name.trim(), launch.command, launch.args, launch.env, launch.replace));
      onClose();
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="dialog connector-program" role="dialog" aria-label={replace ? `Edit ${replace.name ?? replace.command}` : 'Add a program'}>
      <label>
        Name{' '}
        <input
          value={name}
          onChange={(e) => {
            setName(e.target.value);
            changed();
          }}
        />
      </label>
      <label>
        Command{' '}
        <input
          value={command}
          placeholder="/usr/bin/my-server"
          onChange={(e) => {
            setCommand(e.target.value);
            changed();
          }}
        />
      </label>
      <fieldset>
        <legend>Arguments</legend>
        {args.map((a, i) => (
          <p key={i}>
            <input aria-label={`Argument ${i + 1}`} value={a} onChange={(e) => setArg(i, e.target.value)} />
            <button
              type="button"
              aria-label={`Remove argument ${i + 1}`}
              onClick={() => {
                setArgs(args.filter((_, j) => j !== i));
                changed();
              }}
            >
              Remove
            </button>
          </p>
        ))}
        <button type="button" onClick={() => setArgs([...args, ''])}>
          Add an argument
        </button>
      </fieldset>
      <fieldset>
        <legend>Environment</legend>
        {env.map((r, i) => (
          <p key={i}>
            <input aria-label={`Variable ${i + 1} name`} value={r.name} readOnly={r.saved} onChange={(e) => setVar(i, { name: e.target.value })} />
            <input
              aria-label={`Variable ${i + 1} value`}
              type="password"
              autoComplete="off"
              value={r.value}
              placeholder={r.saved ? kSavedValue : ''}
              onChange={(e) => setVar(i, { value: e.target.value })}
            />
            <button
              type="button"
              aria-label={`Remove variable ${i + 1}`}
              onClick={() => {
                setEnv(env.filter((_, j) => j !== i));
                changed();
              }}
            >
              Remove
            </button>
          </p>
        ))}
        <button type="button" onClick={() => setEnv([...env, { name: '', value: '', saved: false }])}>
          Add a variable
        </button>
      </fieldset>
      {checking !== null ? (
        <p className="waiting">
          {starting(checking)}{' '}
          <button type="button" onClick={() => void state.cancelLocal()}>
            Cancel
          </button>
        </p>
      ) : (
        <button type="button" disabled={command.trim() === ''} onClick={() => void check()}>
          Check
        </button>
      )}
      <AddFooter tools={checked ? checked.answer.tools : null} error={error} canAdd={!busy && !edited && name.trim() !== ''} onAdd={() => void add()} onClose={onClose} />
    </div>
  );
}
