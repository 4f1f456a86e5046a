// The app's one update manager: when to look for a new version, which way to get it (a Linux package,
// the macOS bundle swap, or the framework's updater), its download in the background, the notice that
// it is ready, and the install on restart. The banner, the app menu's item, the account page's card and
// the no-longer-supported notice render it.
import { app, notifications, updates, type DownloadProgress, type UpdaterEvent } from '../core/commands';
import { errorText, underSubject } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { keepText, storedText } from '../core/storage';

export type UpdateStatus = 'idle' | 'checking' | 'up-to-date' | 'downloading' | 'ready' | 'installing' | 'package' | 'error';

export interface UpdateView {
  // False in a development build: nothing is checked.
  enabled: boolean;
  status: UpdateStatus;
  current: string | null;
  version: string | null;
  notes: string | null;
  packageUrl: string | null;
  // The download's fraction done, 0 to 1; null while unknown.
  progress: number | null;
  error: string | null;
  lastChecked: number | null;
  // "Later" was chosen for the banner.
  dismissed: boolean;
  // The last check was asked for from the no-longer-supported notice.
  askedFromNotice: boolean;
}

// An update on offer: how to download it (reporting the fraction done) and how to install it.
interface Offered {
  version: string;
  notes: string | null;
  packageUrl: string | null;
  download: (onFraction: (f: number | null) => void) => Promise<void>;
  install: () => Promise<void>;
}

export const kCheckEvery = 21_600_000;
export const kUpdaterLimit = 30_000;
export const kNotifiedKey = 'vm.update.notified';
export const kCouldntCheck = "Couldn't check for updates";
export const kCouldntInstall = "Couldn't install the update";
export const kAlsoDownload = ' You can also download the package and install it yourself.';
export const kUpdaterTooSlow = "The update check didn't answer within 30 seconds.";
export const readyTitle = (version: string) => `Velmoran ${version} is ready`;
export const kReadyBody = 'Restart the app to update. Your chats and models stay as they are.';

// While one of these holds, a check is refused: one is under way, or an update is in hand.
const kBusy: ReadonlySet<UpdateStatus> = new Set(['checking', 'downloading', 'installing', 'ready', 'package']);
// The states the banner shows.
const kBannered: ReadonlySet<UpdateStatus> = new Set(['downloading', 'ready', 'installing', 'package']);

// done ÷ total, at most 1; none while the total is unknown.
export const fraction = (done: number, total: number | null | undefined): number | null => (total && total > 0 ? Math.min(1, done / total) : null);

const text = (v: unknown): string | null => (typeof v === 'string' && v.trim() !== '' ? v : null);

function withLimit<T>(call: Promise<T>, ms: number, sentence: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(sentence)), ms);
    call.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  });
}

// Where an update comes from: a .deb or .rpm copy asks its package record and nothing else; every other
// copy asks the framework's updater, within its time limit.
export async function findUpdate(): Promise<Offered | null> {
  const info = await updates.packageUpdate();
  if (info.kind === 'deb' || info.kind === 'rpm') {
    if (!info.version || !info.url) return null;
    return {
      version: info.version,
      notes: info.notes,
      packageUrl: info.url,
      download: async (onFraction) => void (await updates.linuxDownload((p: DownloadProgress) => onFraction(fraction(p.done, p.total)))),
      install: async () => void (await updates.linuxInstall()),
    };
  }
  const found = await withLimit(updates.check(kUpdaterLimit), kUpdaterLimit, kUpdaterTooSlow);
  if (!found) return null;
  const { rid, update } = found;
  const version = text(update.version) ?? '';
  const notes = text(update.body) ?? text(update.notes);
  if (/mac/i.test(globalThis.navigator?.userAgent ?? ''))
    return {
      version,
      notes,
      packageUrl: null,
      download: async (onFraction) => void (await updates.macDownload(rid, (p) => onFraction(fraction(p.done, p.total)))),
      install: async () => void (await updates.macInstall()),
    };
  return {
    version,
    notes,
    packageUrl: null,
    download: async (onFraction) => {
      let total: number | null = null;
      let done = 0;
      await updates.updaterDownload(rid, (e: UpdaterEvent) => {
        if (e.event === 'Started') total = e.data.contentLength ?? null;
        else if (e.event === 'Progress') done += e.data.chunkLength;
        else return;
        onFraction(fraction(done, total));
      });
    },
    install: async () => void (await updates.updaterInstall(rid)),
  };
}

// The system notice, when notifications are allowed or the user allows them now; failures are let go.
async function notifyReady(version: string): Promise<void> {
  try {
    const granted = (await notifications.granted()) || (await notifications.requestPermission()) === 'granted';
    if (granted) await notifications.notify(readyTitle(version), kReadyBody);
  } catch {
    // no notice then: the banner says it too
  }
}

const kStart: UpdateView = {
  enabled: true,
  status: 'idle',
  current: null,
  version: null,
  notes: null,
  packageUrl: null,
  progress: null,
  error: null,
  lastChecked: null,
  dismissed: false,
  askedFromNotice: false,
};

export class UpdateManager extends LoadedStore {
  private current: UpdateView = kStart;
  private offered: Offered | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private started = false;

  view(): UpdateView {
    return this.current;
  }

  // Once per run, for the signed-in user: reads the version, checks at once, then every six hours. A
  // development build checks nothing.
  async start(): Promise<void> {
    if (this.started) return;
    this.started = true;
    let identifier = '';
    try {
      const [version, id] = await Promise.all([app.version(), app.identifier()]);
      identifier = id;
      this.update({ current: version });
    } catch {
      // the version stays unknown; the checks still run
    }
    if (identifier.endsWith('.dev')) {
      this.update({ enabled: false });
      return;
    }
    this.timer = setInterval(() => void this.check(false), kCheckEvery);
    await this.check(false);
  }

  // A check on the schedule (`asked` false: a failure is silent) or because the user asked.
  async check(asked: boolean, fromNotice = false): Promise<void> {
    if (!this.current.enabled || kBusy.has(this.current.status)) return;
    this.update({ status: 'checking', error: null, askedFromNotice: fromNotice });
    let offered: Offered | null;
    try {
      offered = await findUpdate();
    } catch (e) {
      this.update({ lastChecked: Date.now() });
      return this.failed(asked, e);
    }
    this.update({ lastChecked: Date.now() });
    if (!offered) return this.update({ status: 'up-to-date' });
    this.offered = offered;
    this.moveTo('downloading', { version: offered.version, notes: offered.notes, packageUrl: offered.packageUrl, progress: null });
    try {
      await offered.download((progress) => {
        if (this.current.status === 'downloading') this.update({ progress });
      });
    } catch (e) {
      if (offered.packageUrl) return this.offerPackage(e);
      return this.failed(asked, e);
    }
    this.moveTo('ready', {});
    if (storedText(kNotifiedKey) !== offered.version) {
      keepText(kNotifiedKey, offered.version);
      void notifyReady(offered.version);
    }
  }

  // Installs the update in hand and restarts the app.
  async restart(): Promise<void> {
    const offered = this.offered;
    if (this.current.status !== 'ready' || !offered) return;
    this.moveTo('installing', {});
    try {
      await offered.install();
      await updates.restart();
    } catch (e) {
      if (offered.packageUrl) return this.offerPackage(e);
      this.update({ status: 'error', error: underSubject(kCouldntInstall, errorText(e)) });
    }
  }

  later(): void {
    this.update({ dismissed: true });
  }

  override async dispose(): Promise<void> {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    await super.dispose();
  }

  protected async init(): Promise<void> {}

  private failed(asked: boolean, e: unknown): void {
    if (asked) return this.update({ status: 'error', error: underSubject(kCouldntCheck, errorText(e)) });
    this.offered = null;
    this.update({ status: 'idle', version: null, notes: null, packageUrl: null, progress: null });
  }

  private offerPackage(e: unknown): void {
    this.moveTo('package', { notes: underSubject(kCouldntInstall, errorText(e)) + kAlsoDownload });
  }

  // A new state; one the banner shows brings the banner back after "Later".
  private moveTo(status: UpdateStatus, change: Partial<UpdateView>): void {
    this.update({ ...change, status, dismissed: kBannered.has(status) ? false : this.current.dismissed });
  }

  private update(change: Partial<UpdateView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new UpdateManager());

export const updateManager = (): UpdateManager => shared.get();

// Tests start each case with a manager of their own.
export const resetUpdateManager = (): Promise<void> => shared.reset();

// The rounded percentage of a fraction.
export const percent = (f: number) => Math.round(f * 100);
