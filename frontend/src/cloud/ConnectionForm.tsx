// The form for one of the user's own connections, new or edited: its name, the settings its kind needs,
// its key (for Vertex a key file) and its model names. A key lives only in its input field until the
// save sends it; a saved key is never shown, only that there is one.
import { cloneElement, useRef, useState, type FormEvent, type ReactElement } from 'react';
import { cloud, type Connection, type SavedConnection } from '../core/commands';
import { kKindNames, type OwnKind } from './kinds';
import { emptySettings, settingsFor } from './settings';
import { useAction } from '../ui/useAsync';
import { Problem } from '../ui/Problem';

interface FormProps {
  kind: OwnKind;
  initial: Connection | null;
  onSaved: (r: SavedConnection) => void;
  onCancel: () => void;
}

// One labelled control, its hint read out with it.
function Field({ id, label, hint, children }: { id: string; label: string; hint?: string; children: ReactElement<{ 'aria-describedby'?: string }> }) {
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      {hint ? cloneElement(children, { 'aria-describedby': `${id}-hint` }) : children}
      {hint && (
        <small id={`${id}-hint`} className="hint">
          {hint}
        </small>
      )}
    </div>
  );
}

export function ConnectionForm({ kind, initial, onSaved, onCancel }: FormProps) {
  const start = initial?.settings ?? emptySettings();
  const [name, setName] = useState(initial?.name ?? '');
  const [baseUrl, setBaseUrl] = useState(start.baseUrl);
  const [region, setRegion] = useState(start.region);
  const [bedrockAuth, setBedrockAuth] = useState(start.bedrockAuth || 'accessKey');
  const [accessKeyId, setAccessKeyId] = useState(start.accessKeyId);
  const [projectId, setProjectId] = useState(start.projectId);
  const [models, setModels] = useState(start.models.join('\n'));
  const key = useRef<HTMLInputElement>(null);
  const keyFile = useRef<HTMLInputElement>(null);
  const [error, run] = useAction();
  const [busy, setBusy] = useState(false);
  const hasKey = initial?.hasKey ?? false;

  async function save(e: FormEvent) {
    e.preventDefault();
    setBusy(true);
    await run(async () => {
      // The key file is read only now, straight into the call.
      let secret: string | undefined;
      if (kind === 'vertex') {
        const file = keyFile.current?.files?.[0];
        secret = file ? await file.text() : undefined;
      } else {
        const typed = key.current?.value ?? '';
        secret = typed === '' ? undefined : typed;
      }
      const settings = settingsFor(kind, { baseUrl, region, bedrockAuth, accessKeyId, projectId, models }, start);
      const saved = await cloud.save({ id: initial?.id ?? '', kind, name, settings }, secret);
      if (key.current) key.current.value = '';
      if (keyFile.current) keyFile.current.value = '';
      onSaved(saved);
    });
    setBusy(false);
  }

  const keyLabel =
    kind === 'custom'
      ? 'API key (optional)'
      : kind === 'bedrock'
        ? bedrockAuth === 'accessKey'
          ? 'Secret access key'
          : 'Bedrock API key'
        : 'API key';
  const keyHint = hasKey ? 'A key is saved. Type a new one only to replace it.' : undefined;
  const title = initial ? `Edit ${initial.name}` : `New ${kKindNames[kind]} connection`;

  return (
    <form className="connection-form" aria-label={title} onSubmit={(e) => void save(e)}>
      <h2>{title}</h2>
      <Field id="conn-name" label="Name" hint={`Shown in the model picker; ${kKindNames[kind]} when left empty.`}>
        <input id="conn-name" value={name} autoFocus onChange={(e) => setName(e.target.value)} />
      </Field>
      {(kind === 'custom' || kind === 'azure') && (
        <Field
          id="conn-address"
          label={kind === 'custom' ? 'Server address' : 'Resource address'}
          hint={kind === 'custom' ? 'The base address of its OpenAI-compatible API, such as http://localhost:11434/v1' : undefined}
        >
          <input id="conn-address" value={baseUrl} spellCheck={false} onChange={(e) => setBaseUrl(e.target.value)} />
        </Field>
      )}
      {kind === 'bedrock' && (
        <>
          <Field id="conn-region" label="Region">
            <input id="conn-region" value={region} spellCheck={false} placeholder="us-east-1" onChange={(e) => setRegion(e.target.value)} />
          </Field>
          <Field id="conn-auth" label="Sign in with">
            <select id="conn-auth" value={bedrockAuth} onChange={(e) => setBedrockAuth(e.target.value)}>
              <option value="accessKey">An access key</option>
              <option value="apiKey">A Bedrock API key</option>
            </select>
          </Field>
          {bedrockAuth === 'accessKey' && (
            <Field id="conn-access-key-id" label="Access key ID">
              <input id="conn-access-key-id" value={accessKeyId} spellCheck={false} autoComplete="off" onChange={(e) => setAccessKeyId(e.target.value)} />
            </Field>
          )}
        </>
      )}
      {kind === 'vertex' && (
        <>
          <Field id="conn-project" label="Project ID" hint="Left empty, the key file's project is used.">
            <input id="conn-project" value={projectId} spellCheck={false} onChange={(e) => setProjectId(e.target.value)} />
          </Field>
          <Field id="conn-location" label="Location" hint="global, us, eu, or a region such as europe-west4">
            <input id="conn-location" value={region} spellCheck={false} placeholder="global" onChange={(e) => setRegion(e.target.value)} />
          </Field>
          <Field
            id="conn-key-file"
            label="Service account key file (.json)"
            hint={hasKey ? `A key of ${start.clientEmail || 'the service account'} is saved. Choose a file only to replace it.` : undefined}
          >
            <input id="conn-key-file" ref={keyFile} type="file" accept=".json,application/json" />
          </Field>
        </>
      )}
      {kind !== 'vertex' && (
        <Field id="conn-key" label={keyLabel} hint={keyHint}>
          <input id="conn-key" ref={key} type="password" autoComplete="off" spellCheck={false} />
        </Field>
      )}
      <Field
        id="conn-models"
        label={kind === 'azure' ? 'Deployment names' : 'Model names'}
        hint={kind === 'azure' ? 'One a line, as under Deployments; at most 50.' : 'One a line, at most 50; they are listed with the models the provider offers.'}
      >
        <textarea id="conn-models" value={models} rows={4} spellCheck={false} onChange={(e) => setModels(e.target.value)} />
      </Field>
      <Problem text={error} />
      <div className="form-actions">
        <button type="submit" className="primary" disabled={busy}>
          {busy ? 'Checking…' : 'Save'}
        </button>
        <button type="button" onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}
