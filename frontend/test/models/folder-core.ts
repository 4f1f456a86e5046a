// The core's model folder commands and model servers over lists that a test holds: model_save_info
// writes the description (making the folder), model_cancel and model_delete remove the folder, and
// models_scan lists a copy, so a test sees what each call changed.
import type { RunningServer } from '../../src/core/commands';
import type { ModelEntry } from '../../src/models/facts';
import type { Handler } from '../fake-core';

export const runningServer = (id: string, contextSize = 8192): RunningServer => ({ role: `chat-${id}`, modelId: id, port: 40123, contextSize, vision: false, onCpu: false });

// The model servers over a list that a test holds: a start adds the model's server, a stop removes it.
export function serverHandlers(servers: RunningServer[]): Record<string, Handler> {
  return {
    servers_list: () => [...servers],
    server_stop: (a) => {
      const i = servers.findIndex((s) => s.role === a.role);
      if (i >= 0) servers.splice(i, 1);
      return null;
    },
    runtime_ensure: () => null,
    server_start: (a) => {
      const s = runningServer(a.request.modelId, a.request.contextSize);
      servers.push(s);
      return s;
    },
  };
}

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
