// The refusals of the local API's answers and the model names it uses: "local/<id>" for a model on this
// computer, "cloud/<connection>/<model>" for a model of a cloud connection.
import { errorText } from '../core/ipc';
import { kNoRoom, kOneAtATime } from '../models/manager';

export type ApiCode =
  | 'BAD_REQUEST'
  | 'MODEL_NOT_FOUND'
  | 'CANNOT_RUN'
  | 'NOT_LOADED'
  | 'NO_ROOM'
  | 'LOAD_FAILED'
  | 'ONE_AT_A_TIME'
  | 'NOT_SUPPORTED'
  | 'CANCELLED'
  | 'MEDIA_FAILED';

export class ApiError extends Error {
  readonly status: number;
  readonly code: ApiCode | null;
  constructor(status: number, message: string, code: ApiCode | null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

export const kCancelled = 'The request was cancelled.';
export const cancelled = () => new ApiError(499, kCancelled, 'CANCELLED');

// Any failure as the client gets it: the two sentences other parts of the app pass on have codes of
// their own; anything else is the model's or the provider's failure, told as the app words it.
export function apiErrorOf(e: unknown): ApiError {
  if (e instanceof ApiError) return e;
  const text = errorText(e);
  if (text === kOneAtATime) return new ApiError(409, text, 'ONE_AT_A_TIME');
  if (text === kNoRoom) return new ApiError(409, text, 'NO_ROOM');
  return new ApiError(502, text, null);
}

export const kNameAModel = 'Name a model: see GET /v1/models.';
export const noModel = (name: string) => new ApiError(404, `No model ${name}: see GET /v1/models.`, 'MODEL_NOT_FOUND');

export type ModelName = { kind: 'local'; id: string; name: string } | { kind: 'cloud'; connection: string; model: string; name: string };

const kLocal = 'local/';
const kCloud = 'cloud/';

export function readModelName(model: unknown): ModelName {
  if (typeof model !== 'string' || model.trim() === '') throw new ApiError(400, kNameAModel, 'BAD_REQUEST');
  if (model.startsWith(kCloud)) {
    const rest = model.slice(kCloud.length);
    // The first "/" ends the connection: a model's own id may hold more of them.
    const cut = rest.indexOf('/');
    if (cut <= 0 || cut === rest.length - 1) throw noModel(model);
    return { kind: 'cloud', connection: rest.slice(0, cut), model: rest.slice(cut + 1), name: model };
  }
  return { kind: 'local', id: model.startsWith(kLocal) ? model.slice(kLocal.length) : model, name: model };
}
