// Fresh data folders for a core that the tests run as `velmoran-cli`: HOME and the XDG folders under one
// temporary root, removed when the file's tests end.
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll } from 'vitest';

export interface CoreFolders {
  root: string;
  // The application's own data folder inside them.
  data: string;
  env: () => NodeJS.ProcessEnv;
}

export function coreFolders(prefix: string): CoreFolders {
  const root = mkdtempSync(join(tmpdir(), prefix));
  afterAll(() => rmSync(root, { recursive: true, force: true }));
  return {
    root,
    data: join(root, 'data', 'com.velmoran.app'),
    env: () => {
      for (const d of ['home', 'data', 'state', 'cache', 'config', 'run']) mkdirSync(join(root, d), { recursive: true });
      chmodSync(join(root, 'run'), 0o700);
      return {
        PATH: process.env.PATH,
        // The session bus of the keyring the test runs in, when it runs in one.
        ...(process.env.DBUS_SESSION_BUS_ADDRESS ? { DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS } : {}),
        HOME: join(root, 'home'),
        XDG_DATA_HOME: join(root, 'data'),
        XDG_STATE_HOME: join(root, 'state'),
        XDG_CACHE_HOME: join(root, 'cache'),
        XDG_CONFIG_HOME: join(root, 'config'),
        // No program of the machine's: opening a web page finds no handler instead of starting a browser.
        XDG_DATA_DIRS: join(root, 'data'),
        GSETTINGS_SCHEMA_DIR: '/usr/share/glib-2.0/schemas',
        XDG_RUNTIME_DIR: join(root, 'run'),
      };
    },
  };
}
