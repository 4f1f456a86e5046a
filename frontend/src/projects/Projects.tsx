// The Projects page: the list with "Open folder" and "New project", and the open project with its
// files, git, runs, apps, terminals and settings.
import { useEffect, useId, useState } from 'react';
import { projects, type Project } from '../core/commands';
import { errorText } from '../core/ipc';
import { useStore } from '../ui/useStore';
import { Problem } from '../ui/Problem';
import { FilesPanel } from './Files';
import { GitPanel } from './Git';
import { RunsPanel } from './Runs';
import { TerminalsPanel } from './Terminals';
import { changedFields, formProblem, projectsStore, removeQuestion, type SettingsForm } from './store';

const formOf = (p: Project): SettingsForm => ({ name: p.name, instructions: p.instructions, checks: p.checks.join('\n'), verify: p.verify });

function Settings({ project }: { project: Project }) {
  const [form, setForm] = useState(() => formOf(project));
  const [problem, setProblem] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const ids = useId();
  useEffect(() => setForm(formOf(project)), [project]);
  const set = (change: Partial<SettingsForm>) => {
    setForm({ ...form, ...change });
    setSaved(false);
  };
  const unchanged = Object.keys(changedFields(project, form)).length === 0;
  return (
    <form
      className="project-settings"
      aria-label="Project settings"
      onSubmit={(e) => {
        e.preventDefault();
        void projectsStore()
          .save(project.id, form)
          .then((p) => {
            setProblem(p);
            setSaved(p === null);
          });
      }}
    >
      <label>
        Name<input value={form.name} onChange={(e) => set({ name: e.target.value })} />
      </label>
      <label htmlFor={`${ids}-instructions`}>Instructions</label>
      <textarea id={`${ids}-instructions`} rows={5} value={form.instructions} onChange={(e) => set({ instructions: e.target.value })} />
      <label htmlFor={`${ids}-checks`}>Checks (one command a line)</label>
      <textarea id={`${ids}-checks`} rows={3} value={form.checks} onChange={(e) => set({ checks: e.target.value })} />
      <label>
        <input type="checkbox" checked={form.verify} onChange={(e) => set({ verify: e.target.checked })} /> Run the checks on a copy before applying changes
      </label>
      {formProblem(form) && <p className="problem under-field">{formProblem(form)}</p>}
      <Problem text={problem} />
      <button type="submit" disabled={unchanged || formProblem(form) !== null}>
        Save
      </button>
      {saved && unchanged && <span className="note">Saved.</span>}
    </form>
  );
}

const kTabs = ['Files', 'Git', 'Runs', 'Terminals', 'Settings'] as const;
type Tab = (typeof kTabs)[number];

function OpenProject({ project }: { project: Project }) {
  const store = projectsStore();
  const view = useStore(store, () => store.view());
  const [tab, setTab] = useState<Tab>('Files');
  const [removing, setRemoving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const act = (work: () => Promise<unknown>) =>
    void work().then(
      () => setProblem(null),
      (e) => setProblem(errorText(e)),
    );
  return (
    <section className="project" aria-label={project.name}>
      <div className="page-head">
        <h1>{project.name}</h1>
        <button type="button" onClick={() => act(() => projects.reveal(project.id))}>
          Show in Files
        </button>
        <button type="button" onClick={() => act(() => projects.terminal(project.id))}>
          Open terminal window
        </button>
        <button type="button" onClick={() => setRemoving(true)}>
          Remove from list
        </button>
        <button type="button" onClick={() => store.close()}>
          All projects
        </button>
      </div>
      <p className="note">{project.path}</p>
      {removing && (
        <div className="confirm" role="alertdialog" aria-label="Remove project">
          <p>{removeQuestion(project.name)}</p>
          <button type="button" className="danger" onClick={() => void store.remove(project.id)}>
            Remove
          </button>
          <button type="button" onClick={() => setRemoving(false)}>
            Cancel
          </button>
        </div>
      )}
      <Problem text={problem} />
      {view.notes.map((n) => (
        <Problem key={n} text={n} />
      ))}
      {view.guide && <p className="note">Guide: {view.guide[0]}</p>}
      <div className="tabs" role="tablist">
        {kTabs.map((t) => (
          <button type="button" role="tab" key={t} aria-selected={tab === t} onClick={() => setTab(t)}>
            {t}
          </button>
        ))}
      </div>
      {tab === 'Files' && <FilesPanel id={project.id} />}
      {tab === 'Git' && <GitPanel id={project.id} />}
      {tab === 'Runs' && <RunsPanel project={project} />}
      {/* Terminals stay mounted while another tab shows, so their shells and scrollback live on. */}
      <div hidden={tab !== 'Terminals'}>
        <TerminalsPanel id={project.id} shown={tab === 'Terminals'} />
      </div>
      {tab === 'Settings' && <Settings project={project} />}
    </section>
  );
}

export function Projects() {
  const store = projectsStore();
  const view = useStore(store, () => store.view());
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');
  const open = store.project(view.openId);
  if (open) return <OpenProject key={open.id} project={open} />;
  return (
    <section className="page projects" aria-label="Projects">
      <div className="page-head">
        <h1>Projects</h1>
        <button type="button" onClick={() => void store.pick()}>
          Open folder
        </button>
        <button type="button" onClick={() => setNaming(true)}>
          New project
        </button>
      </div>
      {naming && (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void store.create(name.trim()).then(() => setNaming(false));
          }}
        >
          <label>
            Project name<input value={name} autoFocus onChange={(e) => setName(e.target.value)} />
          </label>
          <button type="submit" disabled={name.trim() === ''}>
            Create
          </button>
          <button type="button" onClick={() => setNaming(false)}>
            Cancel
          </button>
        </form>
      )}
      <Problem text={view.listError} />
      {view.notes.map((n) => (
        <Problem key={n} text={n} />
      ))}
      {view.loaded && view.projects.length === 0 && <p className="note">No projects yet. Open a folder to work in it with the assistant.</p>}
      <ul className="project-list">
        {view.projects.map((p) => (
          <li key={p.id}>
            <button type="button" className="link" onClick={() => void store.openProject(p.id)}>
              {p.name}
            </button>{' '}
            <span className="note">{p.path}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}
