// The Account section of Settings: signing in (through the browser, or with a pasted code), whose
// account this computer uses, its hosted usage, and signing out. It renders the one account state.
import { useEffect, useRef, useState } from 'react';
import { account, type AccountProfile } from '../core/commands';
import { Problem } from '../ui/Problem';
import { useAction, useFocusReturn } from '../ui/useAsync';
import { useStore } from '../ui/useStore';
import { UpdateCard } from '../updates/UpdateViews';
import { limitLine } from './service';
import { accountState, type AccountView, type Usage } from './state';

export const kSignedOutText = 'Sign in to use hosted models, connect GitHub through your account and reach this computer from your phone.';
export const kFinishInBrowser = 'Finish signing in in your browser.';
export const kPasteHint = "If the browser didn't come back to the app, paste the sign-in code or the whole address from the browser's address bar.";
export const kChecking = 'Checking your account…';
export const kOfflinePrefix = "Couldn't check your account: ";
export const kSignOutQuestion = 'Sign out on this computer? Hosted models, account sign-ins of connectors and the phone stop until you sign in again.';
export const kNotRevoked = "Signed out on this computer. The account website couldn't be reached, so this computer may still be listed under Devices.";
export const kNoLimits = 'No limits to show.';
export const kNoUsage = "Usage isn't available right now.";

function SignIn({ view }: { view: AccountView }) {
  const store = accountState();
  const [error, run] = useAction();
  const [code, setCode] = useState('');
  const [pasteError, submit, clearPaste] = useAction();
  const [signInButton, focusSignIn] = useFocusReturn<HTMLButtonElement>();
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (view.pasteOffered) field.current?.focus();
    else clearPaste();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [view.pasteOffered]);

  if (!view.signingIn)
    return (
      <>
        <p>{kSignedOutText}</p>
        <button type="button" ref={signInButton} onClick={() => void run(() => store.signIn())}>
          Sign in
        </button>
        <Problem text={view.loginError ?? error} />
      </>
    );
  return (
    <>
      <p role="status">{kFinishInBrowser}</p>
      <button
        type="button"
        onClick={() =>
          void run(async () => {
            await store.cancelSignIn();
            focusSignIn();
          })
        }
      >
        Cancel
      </button>{' '}
      {!view.pasteOffered && (
        <button type="button" className="link" onClick={() => store.offerPaste()}>
          Paste a code instead
        </button>
      )}
      {view.pasteOffered && (
        <form
          className="paste-code"
          onSubmit={(e) => {
            e.preventDefault();
            void submit(() => store.submitCode(code.trim()));
          }}
        >
          <label htmlFor="account-code">{kPasteHint}</label>
          <input id="account-code" ref={field} value={code} autoComplete="off" spellCheck={false} onChange={(e) => setCode(e.target.value)} />
          <button type="submit" disabled={code.trim() === ''}>
            Continue
          </button>
          <Problem text={pasteError} />
        </form>
      )}
      <Problem text={error} />
    </>
  );
}

function UsageLines({ usage }: { usage: Usage }) {
  if (usage.kind === 'none' || usage.kind === 'loading') return <p className="hint">Reading usage…</p>;
  if (usage.kind === 'unreadable') return <p className="empty">{kNoUsage}</p>;
  if (usage.kind === 'failed') return <Problem text={usage.sentence} />;
  const limits = usage.status.limits;
  if (limits.length === 0) return <p className="empty">{kNoLimits}</p>;
  return (
    <ul className="usage-list" aria-label="Hosted usage">
      {limits.map((l) => (
        <li key={l.id}>{limitLine(l)}</li>
      ))}
    </ul>
  );
}

function Profile({ profile }: { profile: AccountProfile }) {
  return (
    <dl className="account-profile">
      <dt>Name</dt>
      <dd>{profile.user.name}</dd>
      <dt>E-mail</dt>
      <dd>{profile.user.email}</dd>
      <dt>Plan</dt>
      <dd>{`${profile.plan.name} · ${profile.plan.status}`}</dd>
    </dl>
  );
}

function SignedIn({ view, profile }: { view: AccountView; profile: AccountProfile | null }) {
  const store = accountState();
  const [error, run, clear] = useAction();
  const [confirming, setConfirming] = useState(false);
  const [signOutButton, focusSignOut] = useFocusReturn<HTMLButtonElement>();
  useEffect(() => {
    void store.refreshUsage();
  }, [store]);
  return (
    <>
      {profile && <Profile profile={profile} />}
      <p className="account-links">
        <button type="button" onClick={() => void run(() => account.openPage('account'))}>
          Manage account
        </button>{' '}
        <button type="button" onClick={() => void run(() => account.openPage('account/billing'))}>
          Billing
        </button>{' '}
        <button type="button" onClick={() => void run(() => account.openDevices())}>
          Devices
        </button>{' '}
        <button type="button" onClick={() => void run(() => account.openPage('pricing'))}>
          Plans
        </button>
      </p>
      <h3>Hosted usage</h3>
      <UsageLines usage={view.usage} />
      <div className="account-update" data-slot="update">
        <UpdateCard />
      </div>
      {confirming ? (
        <div className="confirm" role="alertdialog" aria-label="Sign out">
          <p>{kSignOutQuestion}</p>
          <button
            type="button"
            autoFocus
            onClick={() =>
              void run(async () => {
                setConfirming(false);
                await store.signOut();
              })
            }
          >
            Sign out
          </button>{' '}
          <button
            type="button"
            onClick={() => {
              setConfirming(false);
              focusSignOut();
            }}
          >
            Cancel
          </button>
        </div>
      ) : (
        <p className="account-actions">
          <button
            type="button"
            onClick={() => {
              clear();
              void run(() => store.switchAccount());
            }}
          >
            Use another account
          </button>{' '}
          <button type="button" ref={signOutButton} onClick={() => setConfirming(true)}>
            Sign out
          </button>
        </p>
      )}
      <Problem text={error} />
    </>
  );
}

export function AccountSection() {
  const store = accountState();
  const view = useStore(store, () => store.view());
  const [error, run] = useAction();
  const { status } = view;
  let body;
  if (view.signingIn || status.kind === 'signedOut') body = <SignIn view={view} />;
  else if (status.kind === 'checking') body = <p role="status">{kChecking}</p>;
  else if (status.kind === 'offline')
    body = (
      <>
        <p className="problem" role="status">
          {kOfflinePrefix + status.reason}{' '}
          <button type="button" onClick={() => void run(() => store.check())}>
            Try again
          </button>
        </p>
        <SignedIn view={view} profile={status.profile} />
      </>
    );
  else body = <SignedIn view={view} profile={status.profile} />;
  return (
    <section className="settings-section" aria-labelledby="settings-account">
      <h2 id="settings-account" tabIndex={-1}>
        Account
      </h2>
      {status.kind === 'signedOut' && status.error && <Problem text={status.error} />}
      {status.kind === 'signedOut' && view.notRevoked && !view.signingIn && (
        <p className="notice" role="status">
          {kNotRevoked}{' '}
          <button type="button" onClick={() => void run(() => account.openDevices())}>
            Devices
          </button>
        </p>
      )}
      {body}
      <Problem text={error} />
    </section>
  );
}
