// The one account state of the app: is this computer signed in, whose account is it, a sign-in under
// way, the account's settings and the hosted usage. Everything that asks "signed in?" (hosted models,
// the picker, the local API, updates) reads this store; the Account section of Settings renders it.
// Nothing of it is kept in the page's storage: the core holds the token and answers again each start.
//
// Status checks run one at a time and each is numbered: an event that decides the state (a sign-in, a
// sign-out) moves the number on, so an answer of a check that began before it is dropped.
import { account, app, type AccountProfile, type SignOutResult } from '../core/commands';
import { errorText, listen } from '../core/ipc';
import { appShared } from '../core/shared';
import { LoadedStore } from '../core/store';
import { readHostedStatus, readRequiredUpdate, type HostedStatus, type RequiredUpdate } from './service';

// The core's sentences the store acts on.
export const kAccountChanged = 'The account changed while it was being checked.';
export const kSignInEnded = 'Your sign-in has ended. Sign in again on the Account page to use hosted models.';
export const kSignInForHosted = 'Sign in on the Account page to use hosted models.';

// A check is due again when the window gets the focus this long after the last one.
export const kFocusCheckAge = 10 * 60_000;
// While the website can't be reached, it is asked again this often.
export const kOfflineRetry = 60_000;
// The hosted usage (and the hosted picture models with it) is read again this often.
export const kUsageRefresh = 30 * 60_000;

export type AccountStatus =
  | { kind: 'checking' }
  | { kind: 'signedIn'; profile: AccountProfile }
  // The token stays; the website couldn't confirm it. The profile is the last one this run saw.
  | { kind: 'offline'; reason: string; profile: AccountProfile | null }
  | { kind: 'signedOut'; error: string | null };

export type Usage =
  | { kind: 'none' }
  | { kind: 'loading' }
  | { kind: 'read'; status: HostedStatus }
  | { kind: 'unreadable' }
  | { kind: 'failed'; sentence: string };

export interface AccountView {
  status: AccountStatus;
  // The browser was opened and the sign-in waits for it (or for a pasted code).
  signingIn: boolean;
  // The field for a pasted code shows.
  pasteOffered: boolean;
  // "Use another account" was chosen: the old account is gone and the new one isn't there yet.
  switchPending: boolean;
  // The core has said whether it holds a token. Until then "checking" is only the page's start, and
  // what must not run signed out (the local API's server) waits.
  tokenRead: boolean;
  // Why the last sign-in failed, as the core said it.
  loginError: string | null;
  // The last sign-out couldn't reach the website: the computer may still be listed under Devices.
  notRevoked: boolean;
  // The account's settings from the website (or the core's cache of them); null until read.
  settings: unknown;
  update: RequiredUpdate | null;
  usage: Usage;
}

const kStart: AccountView = {
  status: { kind: 'checking' },
  signingIn: false,
  pasteOffered: false,
  switchPending: false,
  tokenRead: false,
  loginError: null,
  notRevoked: false,
  settings: null,
  update: null,
  usage: { kind: 'none' },
};

export class AccountState extends LoadedStore {
  private current: AccountView = kStart;
  // Moves on with every check begun and every event that decides the state.
  private number = 0;
  private checking: Promise<void> | null = null;
  private lastCheck: number | null = null;
  private profile: AccountProfile | null = null;
  private retry: ReturnType<typeof setInterval> | null = null;
  private usageTimer: ReturnType<typeof setInterval> | null = null;
  private usageNumber = 0;

  view(): AccountView {
    return this.current;
  }

  // Hosted models, account sign-ins and the phone may be used: signed in, offline with the token kept,
  // or still checking it; never while a switch to another account waits for its sign-in.
  countsAsSignedIn(): boolean {
    const kind = this.current.status.kind;
    return kind !== 'signedOut' && !this.current.switchPending;
  }

  // Checks the stored token with the website now (one check at a time: a call during one waits for it).
  check(): Promise<void> {
    this.checking ??= this.runCheck().finally(() => {
      this.checking = null;
    });
    return this.checking;
  }

  // A hosted call failed: when its sentence says the sign-in ended, the account is checked at once.
  hostedCallFailed(sentence: string): void {
    if (sentence === kSignInEnded) void this.check();
  }

  async signIn(): Promise<void> {
    const before = this.number;
    this.update({ signingIn: true, pasteOffered: false, loginError: null, notRevoked: false });
    try {
      await account.startLogin();
    } catch (e) {
      // A sign-in that finished meanwhile (its event came first) stands.
      if (this.number === before) this.update({ signingIn: false, switchPending: false, loginError: errorText(e) });
    }
  }

  offerPaste(): void {
    if (this.current.signingIn) this.update({ pasteOffered: true });
  }

  // Throws the core's sentence for a code it can't use; the sign-in keeps waiting.
  async submitCode(code: string): Promise<void> {
    await account.submitLoginCode(code);
  }

  async cancelSignIn(): Promise<void> {
    this.update({ signingIn: false, pasteOffered: false, switchPending: false });
    await account.cancelLogin();
  }

  // Signs this computer out (the token goes even when the website can't be reached).
  async signOut(): Promise<SignOutResult> {
    const result = await account.signOut();
    this.number++;
    this.profile = null;
    this.stopTimers();
    this.update({
      status: { kind: 'signedOut', error: null },
      notRevoked: !result.remoteRevoked,
      settings: null,
      update: null,
      usage: { kind: 'none' },
      loginError: null,
    });
    return result;
  }

  // Signs out and starts the sign-in of another account; nothing counts as signed in in between.
  async switchAccount(): Promise<void> {
    this.update({ switchPending: true });
    try {
      await this.signOut();
    } catch (e) {
      this.update({ switchPending: false });
      throw e;
    }
    await this.signIn();
  }

  // Reads the hosted usage again (the page does when it shows).
  async refreshUsage(): Promise<void> {
    if (!this.countsAsSignedIn()) return;
    const mine = ++this.usageNumber;
    if (this.current.usage.kind !== 'read') this.update({ usage: { kind: 'loading' } });
    let usage: Usage;
    try {
      const status = readHostedStatus(await account.hostedStatus());
      usage = status ? { kind: 'read', status } : { kind: 'unreadable' };
    } catch (e) {
      usage = { kind: 'failed', sentence: errorText(e) };
    }
    if (mine === this.usageNumber && this.countsAsSignedIn()) this.update({ usage });
  }

  override async dispose(): Promise<void> {
    this.stopTimers();
    this.number++;
    await super.dispose();
  }

  protected async init(): Promise<void> {
    const onFocus = () => {
      if (this.lastCheck !== null && Date.now() - this.lastCheck >= kFocusCheckAge) void this.check();
    };
    globalThis.addEventListener?.('focus', onFocus);
    this.unlisten.push(() => globalThis.removeEventListener?.('focus', onFocus));
    this.unlisten.push(
      await listen<AccountProfile>('account-signed-in', (profile) => this.signedIn(profile)),
      await listen<string>('account-login-error', (message) =>
        this.update({ signingIn: false, pasteOffered: false, switchPending: false, loginError: message }),
      ),
      await listen<null>('account-login-paste', () => this.offerPaste()),
    );
    const first = this.number;
    let stored: boolean;
    try {
      stored = await account.hasToken();
    } catch (e) {
      this.update({ tokenRead: true });
      if (first === this.number) this.settle({ kind: 'signedOut', error: errorText(e) });
      return;
    }
    this.update({ tokenRead: true });
    if (first !== this.number) return;
    if (!stored) return this.settle({ kind: 'signedOut', error: null });
    await this.check();
    if (this.countsAsSignedIn()) void this.readSettings();
  }

  private async runCheck(): Promise<void> {
    for (let tries = 0; tries < 2; tries++) {
      const mine = ++this.number;
      let answer;
      try {
        answer = await account.status();
      } catch (e) {
        if (mine !== this.number) return;
        this.lastCheck = Date.now();
        const sentence = errorText(e);
        // Asked about one account and answered about another: ask once more.
        if (sentence === kAccountChanged && tries === 0) continue;
        this.settle({ kind: 'signedOut', error: sentence });
        return;
      }
      if (mine !== this.number) return;
      this.lastCheck = Date.now();
      if (answer.state === 'signedIn') {
        this.profile = answer.profile;
        this.settle({ kind: 'signedIn', profile: answer.profile });
      } else if (answer.state === 'unverified') {
        this.settle({ kind: 'offline', reason: answer.error, profile: this.profile });
      } else {
        this.profile = null;
        this.settle({ kind: 'signedOut', error: null });
      }
      return;
    }
  }

  private signedIn(profile: AccountProfile): void {
    this.number++;
    this.lastCheck = Date.now();
    this.profile = profile;
    this.update({ signingIn: false, pasteOffered: false, switchPending: false, tokenRead: true, loginError: null, notRevoked: false });
    this.settle({ kind: 'signedIn', profile });
    void this.readSettings();
    void this.refreshUsage();
  }

  private async readSettings(): Promise<void> {
    const mine = this.number;
    let settings: unknown;
    try {
      settings = await account.config(await app.version());
    } catch {
      // The core answers with its cache or null; only a broken bridge gets here: nothing to show.
      return;
    }
    if (mine === this.number && this.countsAsSignedIn()) this.update({ settings, update: readRequiredUpdate(settings) });
  }

  // A decided state, with the timers that belong to it.
  private settle(status: AccountStatus): void {
    const offline = status.kind === 'offline';
    if (offline && this.retry === null) this.retry = setInterval(() => void this.check(), kOfflineRetry);
    if (!offline && this.retry !== null) {
      clearInterval(this.retry);
      this.retry = null;
    }
    const counted = status.kind !== 'signedOut';
    if (counted && this.usageTimer === null) this.usageTimer = setInterval(() => void this.refreshUsage(), kUsageRefresh);
    if (!counted) {
      if (this.usageTimer !== null) clearInterval(this.usageTimer);
      this.usageTimer = null;
    }
    this.update(counted ? { status } : { status, settings: null, update: null, usage: { kind: 'none' } });
  }

  private stopTimers(): void {
    if (this.retry !== null) clearInterval(this.retry);
    if (this.usageTimer !== null) clearInterval(this.usageTimer);
    this.retry = null;
    this.usageTimer = null;
  }

  private update(change: Partial<AccountView>): void {
    this.current = { ...this.current, ...change };
    this.notify();
  }
}

const shared = appShared(() => new AccountState());

export const accountState = (): AccountState => shared.get();

// Tests start each case with a state of its own.
export const resetAccountState = (): Promise<void> => shared.reset();
