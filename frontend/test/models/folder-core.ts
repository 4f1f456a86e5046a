// The core's model folder commands over a list of folders that a test holds: model_save_info writes the
// description (making the folder), model_cancel and model_delete remove the folder, and models_scan
// lists a copy, so a test sees what each call changed.
import type { ModelEntry } from '../../src/models/facts';
import type { Handler } from '../fake-core';

export function folderHandlers(folders: ModelEntry[]): Record<string, Handler> {
  const removeFolder: Handler = ({ modelId }) => {
    const i = folders.findIndex((x) => x.id === modelId);
    if (i >= 0) folders.splice(i, 1);
    return null;
  };
  return {
    models_scan: () => structuredClone(folders),
    model_save_info: ({ modelId, info }) => {
      const f = folders.find((x) => x.id === modelId);
      if (f) f.info = info;
      else folders.push({ id: modelId, source: 'app', files: [], info });
      return null;
    },
    model_download: () => null,
    model_pause: () => null,
    model_cancel: removeFolder,
    model_delete: removeFolder,
  };
}
