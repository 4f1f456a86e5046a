// The web-search settings: the user's search server and its access token. The token goes to the core
// and never comes back: the core only says whether it holds one. Arguments to commands are built in this
// folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface WebSettings {
  // The server's address without trailing "/"s; null for none.
  searxngUrl: string | null;
  hasToken: boolean;
}

export interface WebSettingsUpdate {
  // An empty text clears the server.
  searxngUrl?: string;
}

export const web = {
  settings: () => invoke<WebSettings>('web_settings'),
  set: (update: WebSettingsUpdate) => invoke<null>('web_settings_set', { update: update.searxngUrl === undefined ? {} : { searxngUrl: update.searxngUrl } }),
  // Always sent: a blank token removes the stored one.
  setToken: (token: string) => invoke<null>('web_token_set', { token: token.trim() }),
};
