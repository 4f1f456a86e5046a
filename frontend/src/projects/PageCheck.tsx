// "Check page": loads a page in the core's hidden view and lists what went wrong there (console errors,
// failed loads and requests), for a running app's address or an HTML file of the project.
import { useStore } from '../ui/useStore';
import { Problem } from '../ui/Problem';
import { kNoPageErrors, kPageLoaded, kPageNotLoaded, pageKey, projectRunsStore, type PageTarget } from './runs';

export const kCheckPage = 'Check page';
export const kChecking = 'Checking…';

export const isPageFile = (path: string) => /\.html?$/i.test(path);

export function PageCheckView({ target }: { target: PageTarget }) {
  const store = projectRunsStore();
  const state = useStore(store, () => store.view().pageChecks[pageKey(target)]);
  return (
    <div className="page-check">
      <button type="button" disabled={state?.busy === true} onClick={() => void store.checkPage(target)}>
        {state?.busy ? kChecking : kCheckPage}
      </button>
      <Problem text={state?.error} />
      {state?.result && (
        <div className="page-check-result" aria-label="Page check">
          <p className={state.result.loaded ? 'note' : 'problem'}>
            <code>{state.result.url}</code> {state.result.loaded ? kPageLoaded : kPageNotLoaded}
          </p>
          {state.result.errors.length === 0 ? (
            <p className="note">{kNoPageErrors}</p>
          ) : (
            <ul className="page-errors">
              {state.result.errors.map((e, i) => (
                <li key={i}>{e}</li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}
