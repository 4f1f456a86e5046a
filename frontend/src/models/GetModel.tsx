// "Get a model": a Hugging Face GGUF file's header read before anything is downloaded (what the model is,
// how large, whether it fits here), then its download, with an optional image add-on beside it.
import { useState } from 'react';
import { local } from '../core/commands';
import { errorText } from '../core/ipc';
import { Confirm } from './DownloadControls';
import { modelDownloads } from './downloads';
import { addOnFolderOf, fitLabel, parametersText, sizeText } from './facts';
import { GgufError, readGguf } from './gguf';
import { addOnDescription, downloadRequest, headerAssessment, headerFacts, kNotAnAddress, modelDescription, modelIdOf, modelPaths, parseHfAddress, validFile, type HeaderFacts, type HfFile } from './hub';
import type { HardwareProfile } from './hardware';
import { modelManager } from './manager';

export const kPartialHeader = 'Only the first 2 MB could be read; some details are missing.';
export const kAddOnFile = 'This is an image add-on: add it with its model (Image add-on, below).';

interface Read {
  file: HfFile;
  id: string;
  facts: HeaderFacts;
}

const gb = (bytes: number) => `${Math.round(bytes / 1e8) / 10}`;

function FactList({ read, profile }: { read: Read; profile: HardwareProfile | null }) {
  const f = read.facts;
  const a = headerAssessment(read.id, f, profile);
  const rows: [string, string][] = [];
  if (f.architecture) rows.push(['Architecture', f.architecture]);
  if (f.sizeLabel || f.parameters) rows.push(['Size', f.sizeLabel ?? parametersText(f.parameters as number)]);
  if (f.quantisation) rows.push(['Quantisation', f.quantisation]);
  if (f.contextLength) rows.push(['Context length', `${f.contextLength.toLocaleString('en')} tokens`]);
  if (f.layers) rows.push(['Layers', String(f.layers)]);
  if (f.kvHeads) rows.push(['Key-value heads', String(f.kvHeads)]);
  if (f.vocabulary) rows.push(['Vocabulary', `${f.vocabulary.toLocaleString('en')} tokens`]);
  rows.push(['Chat template', f.chatTemplate ? 'included' : 'none']);
  const shards = modelPaths(read.file.path).length;
  if (f.sizeEstimate) rows.push(['Download', `about ${sizeText(f.sizeEstimate * shards)}`]);
  if (f.memoryBytes)
    rows.push([`Memory at ${f.contextSize.toLocaleString('en')} tokens of context`, `about ${sizeText(f.memoryBytes)}${a.fit ? ` · ${fitLabel(a.fit)}` : ''}`]);
  return (
    <div className="header-facts" aria-label="What the file holds">
      <h3>{f.name ?? read.file.path}</h3>
      <dl>
        {rows.map(([k, v]) => (
          <div key={k}>
            <dt>{k}</dt>
            <dd>{v}</dd>
          </div>
        ))}
      </dl>
      {a.cannot && <p className="problem">{a.cannot}</p>}
      {f.partial && <p className="note">{kPartialHeader}</p>}
      {f.addOn && <p className="note">{kAddOnFile}</p>}
    </div>
  );
}

export function GetModel({ profile }: { profile: HardwareProfile | null }) {
  const [address, setAddress] = useState('');
  const [path, setPath] = useState('');
  const [addOn, setAddOn] = useState('');
  const [read, setRead] = useState<Read | null>(null);
  const [reading, setReading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [disk, setDisk] = useState<string | null>(null);
  const [started, setStarted] = useState<string | null>(null);

  const readHeader = async () => {
    setError(null);
    setRead(null);
    setStarted(null);
    const file = parseHfAddress(address, path);
    if (!file) return setError(kNotAnAddress);
    setReading(true);
    try {
      const bytes = await local.ggufHeader(file.repo, file.path);
      setRead({ file, id: modelIdOf(file.repo, file.path), facts: headerFacts(readGguf(bytes)) });
    } catch (e) {
      setError(e instanceof GgufError ? e.message : errorText(e));
    } finally {
      setReading(false);
    }
  };

  const estimate = read?.facts.sizeEstimate ? read.facts.sizeEstimate * modelPaths(read.file.path).length : null;

  const download = async (checked: boolean) => {
    if (!read) return;
    setError(null);
    setDisk(null);
    const addOnPath = addOn.trim();
    if (addOnPath !== '' && !validFile(read.file.repo, addOnPath)) return setError(kNotAnAddress);
    try {
      if (!checked && estimate !== null) {
        const free = (await local.hardware()).freeDiskBytes;
        if (free !== null && estimate > free) return setDisk(`This needs about ${gb(estimate)} GB and ${gb(free)} GB are free. Download anyway?`);
      }
      const service = modelDownloads();
      const addOnFile = addOnPath === '' ? null : { ...read.file, path: addOnPath };
      const request = downloadRequest(read.id, read.file);
      const addOnName = addOnFile ? addOnPath.slice(addOnPath.lastIndexOf('/') + 1) : null;
      await service.start(modelDescription(read.file, request, read.facts, addOnName), request);
      if (addOnFile) {
        const addOnRequest = downloadRequest(addOnFolderOf(read.id), addOnFile);
        await service.start(addOnDescription(read.id, addOnFile, addOnRequest), addOnRequest);
      }
      setStarted(read.facts.name ?? read.id);
      void modelManager().refresh();
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <section className="get-model" aria-labelledby="get-model-title">
      <h2 id="get-model-title">Get a model</h2>
      <label>
        Hugging Face file address, or the repository ({'{owner}/{name}'})
        <input aria-label="File address" value={address} onChange={(e) => setAddress(e.target.value)} placeholder="https://huggingface.co/…/blob/main/….gguf" />
      </label>
      <label>
        File in the repository (when the address is a repository)
        <input aria-label="File path" value={path} onChange={(e) => setPath(e.target.value)} placeholder="model-Q4_K_M.gguf" />
      </label>
      <div className="model-actions">
        <button type="button" className="primary" disabled={reading || address.trim() === ''} onClick={() => void readHeader()}>
          {reading ? 'Reading…' : 'Read the header'}
        </button>
      </div>
      {error && (
        <p className="problem" role="alert">
          {error}
        </p>
      )}
      {read && (
        <>
          <FactList read={read} profile={profile} />
          <label>
            Image add-on (optional: its file in the same repository)
            <input aria-label="Image add-on" value={addOn} onChange={(e) => setAddOn(e.target.value)} placeholder="mmproj-F16.gguf" />
          </label>
          {disk ? (
            <Confirm
              text={disk}
              yes="Download anyway"
              no="Don't download"
              onYes={() => {
                setDisk(null);
                void download(true);
              }}
              onNo={() => setDisk(null)}
            />
          ) : (
            <div className="model-actions">
              <button type="button" className="primary" disabled={read.facts.addOn} aria-label={`Download ${read.facts.name ?? read.id}`} onClick={() => void download(false)}>
                Download
              </button>
            </div>
          )}
          {started && <p className="model-state">Downloading {started}: it is listed under Models on this computer.</p>}
        </>
      )}
    </section>
  );
}
