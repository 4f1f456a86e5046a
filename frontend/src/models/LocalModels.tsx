// The models on this computer: each one's size, parameters and context, whether and how fast it runs
// here, and its state as a chat model, with Start and Stop. "Running" lists the model servers the core
// runs. Both read the one models manager.
import { useState } from 'react';
import { errorText } from '../core/ipc';
import { useStore } from '../ui/useStore';
import { Confirm, DownloadControls, useDownloads } from './DownloadControls';
import { modelDownloads, type Download } from './downloads';
import { backendLabel } from './engine';
import { GetModel } from './GetModel';
import { fitLabel, kMaxTokPerSec, sizeText, parametersText } from './facts';
import { kNoVerifiedEngine, modelManager, type LocalModel, type ManagerView, type ModelState } from './manager';

export function useModels(): ManagerView {
  const manager = modelManager();
  return useStore(manager, () => manager.view());
}

const percent = (part: number, whole: number) => (whole > 0 ? Math.min(100, Math.round((part * 100) / whole)) : null);

// The engine's first install shows how far its download and unpacking have come.
export function stateText(state: ModelState): string {
  switch (state.kind) {
    case 'off':
      return 'Off';
    case 'installing': {
      if (state.phase === 'extracting') return 'Getting the engine ready (first time only)… unpacking';
      const done = state.totalBytes ? ` ${sizeText(state.receivedBytes)} of ${sizeText(state.totalBytes)}` : ` ${sizeText(state.receivedBytes)}`;
      return `Getting the engine ready (first time only)…${done}`;
    }
    case 'starting': {
      const p = percent(state.loadedBytes, state.totalBytes);
      return p === null || state.loadedBytes === 0 ? 'Starting…' : `Starting… ${p}%`;
    }
    case 'ready':
      return 'Ready for chat';
    case 'error':
      return state.text;
  }
}

function Progress({ state }: { state: ModelState }) {
  if (state.kind === 'installing') {
    return state.totalBytes ? (
      <progress aria-label="Engine download" max={state.totalBytes} value={state.receivedBytes} />
    ) : (
      <progress aria-label="Engine download" />
    );
  }
  if (state.kind === 'starting') return <progress aria-label="Loading the model" max={state.totalBytes || 1} value={state.loadedBytes} />;
  return null;
}

function facts(m: LocalModel): string {
  const parts = [sizeText(m.sizeBytes)];
  if (m.parameters !== null) parts.push(parametersText(m.parameters));
  if (m.contextLength !== null) parts.push(`${m.contextLength.toLocaleString('en')} tokens of context`);
  if (m.mmproj) parts.push('reads pictures');
  return parts.join(' · ');
}

export const deleteQuestion = (name: string, running: boolean) =>
  `Delete the model ${name} from this computer? You can download it again later.${running ? ' It is running now and will be stopped.' : ''}`;

function DeleteButton({ id, name, running, onError }: { id: string; name: string; running: boolean; onError: (text: string | null) => void }) {
  const [asking, setAsking] = useState(false);
  if (asking)
    return (
      <Confirm
        text={deleteQuestion(name, running)}
        yes="Delete"
        no="Keep"
        onYes={() => {
          setAsking(false);
          onError(null);
          modelDownloads()
            .remove(id)
            .catch((e) => onError(errorText(e)));
        }}
        onNo={() => setAsking(false)}
      />
    );
  return (
    <button type="button" aria-label={`Delete ${name}`} onClick={() => setAsking(true)}>
      Delete
    </button>
  );
}

function ModelRow({ m, download, onError }: { m: LocalModel; download: Download | undefined; onError: (text: string | null) => void }) {
  const manager = modelManager();
  const servers = manager.view().servers;
  const busy = m.state.kind === 'installing' || m.state.kind === 'starting';
  const blocked = m.cannot !== null || m.fit === 'incompatible' || m.partial || manager.view().noEngine;
  const run = (action: () => Promise<unknown>) => {
    onError(null);
    action().catch((e) => onError(errorText(e)));
  };
  return (
    <li className="model" aria-label={m.name}>
      <div className="model-head">
        <strong>{m.name}</strong>
        {m.answering && <span className="badge">answering in the app</span>}
      </div>
      <p className="model-facts">{facts(m)}</p>
      {m.cannot && <p className="problem">{m.cannot}</p>}
      {m.partial && !download && <p className="problem">Still downloading.</p>}
      {download && <DownloadControls d={download} name={m.name} />}
      {m.fit && (
        <p className={`fit fit-${m.fit}`}>
          {fitLabel(m.fit)}
          {m.tokPerSec !== null && (m.tokPerSec >= kMaxTokPerSec ? ` · over ${kMaxTokPerSec} tokens per second` : ` · about ${Math.round(m.tokPerSec)} tokens per second`)}
        </p>
      )}
      <p className={m.state.kind === 'error' ? 'problem' : 'model-state'} role="status">
        {stateText(m.state)}
      </p>
      <Progress state={m.state} />
      <div className="model-actions">
        {m.state.kind === 'ready' || busy ? (
          <button type="button" aria-label={`Stop ${m.name}`} onClick={() => run(() => manager.stop(m.id))}>
            Stop
          </button>
        ) : (
          <button type="button" className="primary" aria-label={`Start ${m.name} for chat`} disabled={blocked} onClick={() => run(() => manager.start(m.id))}>
            Start for chat
          </button>
        )}
        {m.source === 'app' && !m.partial && !download && <DeleteButton id={m.id} name={m.name} running={servers.some((s) => s.modelId === m.id)} onError={onError} />}
      </div>
    </li>
  );
}

function Hardware({ view }: { view: ManagerView }) {
  const p = view.profile;
  if (view.probing) return <p className="hardware">Checking what this computer can run…</p>;
  if (!p) {
    return (
      <p className="hardware">
        Models run on the processor.
        {view.probeError && <span className="problem"> The hardware check failed: {view.probeError}</span>}
      </p>
    );
  }
  const where = p.onCard ? `${p.device} (${backendLabel(p.backend)})` : p.device;
  return (
    <p className="hardware">
      Models run on {where}: {Math.floor(p.budgetGB * 10) / 10} GB for models, about {Math.round(p.bandwidthGBs)} GB/s.
    </p>
  );
}

export function LocalModels() {
  const view = useModels();
  const downloads = useDownloads();
  const [error, setError] = useState<string | null>(null);
  const byId = new Map(downloads.map((d) => [d.modelId, d]));
  // Downloads without a row of their own: image add-ons, other kinds, and files not yet begun.
  const others = downloads.filter((d) => !view.models.some((m) => m.id === d.modelId));
  return (
    <section className="models" aria-labelledby="models-title">
      <header className="page-head">
        <h1 id="models-title">Models on this computer</h1>
        <button type="button" aria-label="Rescan the model folders" disabled={view.scanning} onClick={() => void modelManager().rescan()}>
          {view.scanning ? 'Scanning…' : 'Rescan'}
        </button>
      </header>
      <Hardware view={view} />
      {view.noEngine && (
        <p className="banner" role="status">
          {kNoVerifiedEngine}
        </p>
      )}
      {view.scanError && (
        <p className="problem" role="alert">
          {view.scanError}
        </p>
      )}
      {error && (
        <p className="problem" role="alert">
          {error}
        </p>
      )}
      {view.models.length === 0 && !view.scanning && <p className="empty">No chat models in the model folders.</p>}
      <ul className="model-list">
        {view.models.map((m) => (
          <ModelRow key={m.id} m={m} download={byId.get(m.id)} onError={setError} />
        ))}
        {others.map((d) => (
          <li className="model" key={d.modelId} aria-label={d.name}>
            <div className="model-head">
              <strong>{d.name}</strong>
            </div>
            <DownloadControls d={d} name={d.name} />
          </li>
        ))}
      </ul>
      <GetModel profile={view.profile} />
    </section>
  );
}

export function Running() {
  const view = useModels();
  const [error, setError] = useState<string | null>(null);
  const manager = modelManager();
  const nameOf = (role: string, modelId: string) => view.models.find((m) => m.role === role)?.name ?? modelId;
  const stop = (role: string, modelId: string) => {
    setError(null);
    const owned = view.models.find((m) => m.role === role);
    (owned ? manager.stop(owned.id) : manager.stopRole(role)).catch((e) => setError(errorText(e)));
  };
  return (
    <section className="models" aria-labelledby="running-title">
      <header className="page-head">
        <h1 id="running-title">Running</h1>
        <button type="button" aria-label="Refresh the running models" onClick={() => void manager.refresh()}>
          Refresh
        </button>
      </header>
      {error && (
        <p className="problem" role="alert">
          {error}
        </p>
      )}
      {view.servers.length === 0 && <p className="empty">No model is running.</p>}
      <ul className="model-list">
        {view.servers.map((s) => {
          const name = nameOf(s.role, s.modelId);
          const answering = view.models.find((m) => m.role === s.role)?.answering ?? false;
          return (
            <li className="model" key={s.role} aria-label={name}>
              <div className="model-head">
                <strong>{name}</strong>
                {answering && <span className="badge">answering in the app</span>}
              </div>
              <p className="model-facts">
                {s.role} · {s.contextSize.toLocaleString('en')} tokens of context
                {s.vision ? ' · reads pictures' : ''}
                {s.onCpu ? ' · partly on the processor' : ''}
              </p>
              <div className="model-actions">
                <button type="button" aria-label={`Stop ${name}`} onClick={() => stop(s.role, s.modelId)}>
                  Stop
                </button>
              </div>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
