// What the account website answers through the core, which passes these answers on unread. The shapes:
//
//   account_hosted_status → {"models": [{"id", "name"}],
//                            "limits": [{"id", "label", "used", "limit", "resetsAt"}],
//                            "imageModels": [{"id", "name"}]}
//     `models` is also what the core reads for the hosted model list; `imageModels` are the hosted
//     picture models; `resetsAt` is a date the website understands as ISO 8601 (or milliseconds).
//   account_hosted_image → {"image": base64 of PNG or JPEG bytes}
//   account_config       → {..., "update": {"required": true, "latest": "0.4.0"}}: this version must be
//                          updated; `latest` may be missing.
//
// Readers ignore members they don't know, and a missing or ill-typed member counts as absent: an entry
// without what it needs is left out rather than shown half.

export interface HostedModel {
  id: string;
  name: string;
}

export interface UsageLimit {
  id: string;
  label: string;
  used: number;
  limit: number;
  // When the limit starts again, if the website said.
  resetsAt: Date | null;
}

export interface HostedStatus {
  models: HostedModel[];
  limits: UsageLimit[];
  imageModels: HostedModel[];
}

export interface RequiredUpdate {
  latest: string | null;
}

export const kNoPicture = "Velmoran Cloud didn't send a picture back.";

type Members = Record<string, unknown>;

const isObject = (v: unknown): v is Members => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const count = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const entries = (v: unknown): Members[] => (Array.isArray(v) ? v.filter(isObject) : []);

function date(v: unknown): Date | null {
  if (typeof v !== 'string' && count(v) === null) return null;
  const d = new Date(v as string | number);
  return Number.isNaN(d.getTime()) ? null : d;
}

function models(v: unknown): HostedModel[] {
  const out: HostedModel[] = [];
  for (const m of entries(v)) {
    const id = text(m.id);
    const name = text(m.name);
    if (id && name !== null) out.push({ id, name });
  }
  return out;
}

function limits(v: unknown): UsageLimit[] {
  const out: UsageLimit[] = [];
  for (const l of entries(v)) {
    const id = text(l.id);
    const label = text(l.label);
    const used = count(l.used);
    const limit = count(l.limit);
    if (id === null || label === null || used === null || limit === null) continue;
    out.push({ id, label, used, limit, resetsAt: date(l.resetsAt) });
  }
  return out;
}

// The hosted status, or null when the answer is no object at all.
export function readHostedStatus(answer: unknown): HostedStatus | null {
  if (!isObject(answer)) return null;
  return { models: models(answer.models), limits: limits(answer.limits), imageModels: models(answer.imageModels) };
}

// The picture's base64 text; an answer without one is refused with the sentence users see.
export function readHostedImage(answer: unknown): string {
  const image = isObject(answer) ? text(answer.image) : null;
  if (!image) throw new Error(kNoPicture);
  return image;
}

// Whether the settings say this version must be updated, and to which one.
export function readRequiredUpdate(settings: unknown): RequiredUpdate | null {
  if (!isObject(settings) || !isObject(settings.update) || settings.update.required !== true) return null;
  return { latest: text(settings.update.latest) };
}

// The date and time in the user's own notation.
export const localDateTime = (d: Date) => d.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });

// One line of the usage list: "{label}: {used} of {limit}", and when it resets.
export function limitLine(l: UsageLimit): string {
  const line = `${l.label}: ${l.used} of ${l.limit}`;
  return l.resetsAt ? `${line} · resets ${localDateTime(l.resetsAt)}` : line;
}
