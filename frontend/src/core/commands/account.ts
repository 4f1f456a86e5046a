// The account: desktop sign-in, the account's state, signing out, the hosted extras, the account's
// settings and the website's pages. The device token never crosses: the core only says whether it has
// one. Arguments to commands are built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface AccountProfile {
  user: { id: string; name: string; email: string };
  // `status` is the website's own wording, not a closed set.
  plan: { id: string; name: string; status: string };
}

// The core's answer about the stored token: "unverified" keeps the token (the website couldn't say).
export type CoreAccountState =
  | { state: 'signedIn'; profile: AccountProfile }
  | { state: 'signedOut' }
  | { state: 'unverified'; error: string };

export interface SignOutResult {
  // False when the website couldn't be reached: the token is gone here but may still be listed there.
  remoteRevoked: boolean;
}

// The pages of the account website the app opens in the browser (the core's list).
export type WebsitePage = 'docs' | 'account' | 'account/billing' | 'account/devices' | 'pricing' | 'contact';

export interface HostedImageRequest {
  model: string;
  prompt: string;
  width: number;
  height: number;
}

// The account's settings as the website sends them for this platform and version.
export const kPlatform = 'linux';

export const account = {
  hasToken: () => invoke<boolean>('account_has_token'),
  status: () => invoke<CoreAccountState>('account_get_status'),
  startLogin: () => invoke<null>('account_start_login'),
  // The code, or the whole address the browser shows after signing in.
  submitLoginCode: (code: string) => invoke<null>('account_submit_login_code', { code }),
  cancelLogin: () => invoke<null>('account_cancel_login'),
  signOut: () => invoke<SignOutResult>('account_sign_out'),
  // The service's answers pass through the core unread: account/service.ts reads them.
  hostedStatus: () => invoke<unknown>('account_hosted_status'),
  hostedImage: (request: HostedImageRequest) => {
    const { model, prompt, width, height } = request;
    return invoke<unknown>('account_hosted_image', { request: { model, prompt, width, height } });
  },
  // Null when neither the website nor the core's cache has settings.
  config: (appVersion: string) => invoke<unknown>('account_config', { platform: kPlatform, appVersion }),
  openPage: (page: WebsitePage) => invoke<null>('account_open_page', { page }),
  openDevices: () => invoke<null>('account_open_devices'),
};

// The payload of "bridge-request"; "bridge-cancel" carries the id alone.
export interface PhoneRequest {
  id: string;
  body: unknown;
}

// The paired phone's relay: whether it may poll, and the answer lines of the requests it hands over.
export const phoneBridge = {
  enable: (on: boolean) => invoke<null>('bridge_enable', { on }),
  // One line of the answer, without a line break of its own.
  send: (id: string, line: string) => invoke<null>('bridge_send', { id, line }),
  end: (id: string) => invoke<null>('bridge_end', { id }),
};
