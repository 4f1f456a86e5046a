// The Settings page: one section per area of the app, in the order of kSettingsSections. Each area's
// section renders its own store.
import { useSyncExternalStore, type ComponentType } from 'react';
import { AccountSection } from '../account/AccountSection';
import { ConnectorsSection } from '../connectors/ConnectorsSection';
import { SpeechSection } from '../speech/SpeechSection';
import { WebSection } from '../web/WebSection';
import { permissions } from '../chat/permissions';
import { phoneStore } from '../assistant/phone';
import { LocalApiSection } from '../localApi/LocalApiSection';
import { ImageSection, VideoSection } from '../media/MediaSections';
import { kSettingsSections, type SettingsSection } from '../ui/places';
import { Problem } from '../ui/Problem';

function PermissionsSection() {
  const store = permissions();
  const { allowed, error } = useSyncExternalStore(
    (l) => store.subscribe(l),
    () => store.view(),
  );
  const phone = phoneStore();
  const { answering } = useSyncExternalStore(
    (l) => phone.subscribe(l),
    () => phone.view(),
  );
  return (
    <section className="settings-section" aria-labelledby="settings-permissions">
      <h2 id="settings-permissions" tabIndex={-1}>
        Permissions
      </h2>
      <p className="hint">What the assistant's tools may do without asking first. Take a choice back and it asks again next time.</p>
      {allowed.length === 0 ? (
        <p className="empty">Nothing is always allowed yet.</p>
      ) : (
        <ul className="permission-list" aria-label="Always allowed">
          {allowed.map((a) => (
            <li key={a.key}>
              <span>{a.label}</span>
              <button type="button" aria-label={`Ask again: ${a.label}`} onClick={() => store.revoke(a.key)}>
                Ask again
              </button>
            </li>
          ))}
        </ul>
      )}
      <Problem text={error ?? undefined} />
      <label className="switch">
        <input type="checkbox" checked={answering} onChange={(e) => void phone.setAnswering(e.target.checked)} />
        Answer requests from my phone
      </label>
      <p className="hint">While you are signed in, your paired phone can use the app's chats and models as you do here.</p>
    </section>
  );
}

const kSections: Record<SettingsSection, ComponentType> = {
  Account: AccountSection,
  Connectors: ConnectorsSection,
  Web: WebSection,
  'Local API': LocalApiSection,
  Speech: SpeechSection,
  'Image generation': ImageSection,
  'Video generation': VideoSection,
  Permissions: PermissionsSection,
};

export function Settings() {
  return (
    <section className="settings" aria-label="Settings">
      <h1>Settings</h1>
      {kSettingsSections.map((s) => {
        const Section = kSections[s];
        return <Section key={s} />;
      })}
    </section>
  );
}
