// What the update manager shows: the banner, the app menu's item, the account page's card and the
// notice that this version is no longer supported.
import { accountState } from '../account/state';
import { localDateTime } from '../account/service';
import { app } from '../core/commands';
import { linkFailed } from '../feedback/errors';
import { Icon } from '../ui/Icon';
import { Problem } from '../ui/Problem';
import { useStore } from '../ui/useStore';
import { percent, updateManager, type UpdateView } from './manager';

export const kDevOff = 'Updates are off in development builds. Installed apps check on their own.';
export const kCantReplace = "This copy was installed as a package, so it can't replace itself.";
export const kNoNewer = ' No newer version is offered here yet: download the latest from the website.';

// While an update is being checked, downloaded or installed, its items wait.
export const working = (v: UpdateView) => v.status === 'checking' || v.status === 'downloading' || v.status === 'installing';

function useUpdates(): UpdateView {
  const store = updateManager();
  return useStore(store, () => store.view());
}

// Opens the package's address in the browser; a failure goes into the log and under the banner.
async function openPackage(url: string | null): Promise<void> {
  if (!url) return;
  try {
    await app.openUrl(url);
  } catch (e) {
    linkFailed(e);
    throw e;
  }
}

export function bannerText(v: UpdateView): string | null {
  const version = v.version ?? '';
  switch (v.status) {
    case 'downloading':
      return `Downloading version ${version}${v.progress === null ? '…' : `: ${percent(v.progress)}%`} It's ready to install when this finishes.`;
    case 'ready':
      return `Version ${version} is ready.`;
    case 'installing':
      return `Installing ${version}…`;
    case 'package':
      return `Version ${version} is available. ${v.notes ?? kCantReplace}`;
    default:
      return null;
  }
}

export function UpdateBanner() {
  const store = updateManager();
  const v = useUpdates();
  const line = bannerText(v);
  if (!v.enabled || line === null || v.dismissed) return null;
  return (
    <div className="banner update-banner" role="status">
      <span>{line}</span>{' '}
      {v.status === 'ready' && (
        <button type="button" className="primary" onClick={() => void store.restart()}>
          Restart to update
        </button>
      )}
      {v.status === 'package' && (
        <button type="button" onClick={() => void openPackage(v.packageUrl).catch(() => {})}>
          Download the package
        </button>
      )}{' '}
      {v.status !== 'installing' && (
        <button type="button" onClick={() => store.later()}>
          Later
        </button>
      )}
    </div>
  );
}

export function menuLabel(v: UpdateView): string {
  const version = v.version ?? 'update';
  switch (v.status) {
    case 'checking':
      return 'Checking for updates…';
    case 'downloading':
      return v.progress === null ? `Downloading ${version}…` : `Downloading ${version} · ${percent(v.progress)}%`;
    case 'installing':
      return `Installing ${version}…`;
    case 'up-to-date':
      return 'Up to date';
    default:
      return 'Check for updates';
  }
}

export const menuTooltip = (v: UpdateView) => `Check for a new version now${v.current ? ` · v${v.current}` : ''}`;

// The app menu's item: a restart when an update is ready, else a check.
export function UpdateMenuItem({ onDone }: { onDone?: () => void }) {
  const store = updateManager();
  const v = useUpdates();
  if (!v.enabled) return null;
  const busy = working(v);
  if (v.status === 'ready')
    return (
      <button
        type="button"
        role="menuitem"
        title={menuTooltip(v)}
        onClick={() => {
          onDone?.();
          void store.restart();
        }}
      >
        <span className="badge">{v.version}</span> Restart to update
      </button>
    );
  return (
    <button type="button" role="menuitem" title={menuTooltip(v)} disabled={busy} onClick={() => void store.check(true)}>
      <span className={busy ? 'spin' : undefined} aria-hidden="true">
        <Icon name="refresh" />
      </span>{' '}
      {menuLabel(v)}
    </button>
  );
}

export function cardLine(v: UpdateView): string {
  const version = v.version ?? '';
  switch (v.status) {
    case 'checking':
      return 'Checking for updates…';
    case 'downloading':
      return v.progress === null ? `Downloading ${version}…` : `Downloading ${version}: ${percent(v.progress)}%`;
    case 'installing':
      return `Installing ${version}…`;
    case 'ready':
      return `Version ${version} is ready. Restart to use it.`;
    case 'package':
      return v.notes ?? `Version ${version} is available. This copy can't replace itself.`;
    default:
      return v.lastChecked !== null
        ? `Checks after it opens and every few hours. Last checked ${localDateTime(new Date(v.lastChecked))}.`
        : 'Checks after it opens and every few hours, and asks before restarting.';
  }
}

// The card in the account page's update slot.
export function UpdateCard() {
  const store = updateManager();
  const v = useUpdates();
  if (!v.enabled)
    return (
      <div className="update-card">
        <p className="hint">{kDevOff}</p>
      </div>
    );
  const badge = v.status === 'up-to-date' ? 'Up to date' : v.status === 'ready' ? `${v.version} ready` : null;
  let action;
  if (v.status === 'ready')
    action = (
      <button type="button" className="primary" onClick={() => void store.restart()}>
        Restart to update
      </button>
    );
  else if (v.status === 'package' && v.packageUrl)
    action = (
      <button type="button" onClick={() => void openPackage(v.packageUrl).catch(() => {})}>
        Download the package
      </button>
    );
  else
    action = (
      <button type="button" disabled={working(v)} onClick={() => void store.check(true)}>
        Check for updates
      </button>
    );
  return (
    <div className="update-card" aria-label="Updates">
      <p>
        <strong>Velmoran</strong> {v.current !== null && `v${v.current}`} {badge && <span className="badge">{badge}</span>}
      </p>
      <p className="hint" role="status">
        {cardLine(v)}
      </p>
      {v.status === 'error' && <Problem text={v.error} />}
      {action}
    </div>
  );
}

export function noticeText(latest: string | null, v: UpdateView): string {
  let line = `This version is no longer supported. Update to ${latest ?? 'the latest version'}.`;
  if (v.status === 'error' && v.error) line += ` ${v.error}`;
  if (v.askedFromNotice && v.status === 'up-to-date') line += kNoNewer;
  return line;
}

// Shown when the account service says this version must be updated.
export function UpdateNotice() {
  const store = updateManager();
  const account = accountState();
  const required = useStore(account, () => account.view().update);
  const v = useUpdates();
  if (!required) return null;
  return (
    <div className="banner update-notice" role="alert">
      <span>{noticeText(required.latest, v)}</span>{' '}
      {v.enabled && v.status === 'ready' && v.dismissed && (
        <button type="button" className="primary" onClick={() => void store.restart()}>
          Restart to update
        </button>
      )}
      {v.enabled && (v.status === 'idle' || v.status === 'up-to-date' || v.status === 'error') && (
        <button type="button" onClick={() => void store.check(true, true)}>
          Update
        </button>
      )}
    </div>
  );
}
