// The pictures a turn's tools may use: those attached to the chat (newest first, each once, each under
// a name of its own) and the latest picture a tool made in it.
import type { StoredMessage } from '../core/commands';
import { readMeta } from './answer';

export interface AttachedPicture {
  name: string;
  dataUrl: string;
}

// "logo.png" taken: "logo (2).png", then "logo (3).png"; a name without an extension gets it at its end.
export function freeName(name: string, taken: Set<string>): string {
  if (!taken.has(name)) return name;
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  for (let n = 2; ; n++) {
    const candidate = `${stem} (${n})${ext}`;
    if (!taken.has(candidate)) return candidate;
  }
}

// The user's messages from the newest back; in each, its pictures with the names they were sent under.
export function attachedPictures(history: StoredMessage[]): AttachedPicture[] {
  const out: AttachedPicture[] = [];
  const seen = new Set<string>();
  const names = new Set<string>();
  for (const m of [...history].reverse()) {
    if (m.role !== 'user') continue;
    const meta = readMeta(m.meta);
    const sent = (meta.attachments ?? []).filter((a) => a.kind === 'image').map((a) => a.name);
    (meta.pictures ?? []).forEach((dataUrl, i) => {
      if (seen.has(dataUrl)) return;
      seen.add(dataUrl);
      const name = freeName(sent[i] || 'picture.png', names);
      names.add(name);
      out.push({ name, dataUrl });
    });
  }
  return out;
}

const kMadeId = /Its id is ([0-9a-f]{24})/;

// The latest picture `create_image` made in the chat, with the prompt it was made from.
export function lastMadePicture(history: StoredMessage[]): { id: string; prompt: string } | null {
  for (const m of [...history].reverse()) {
    if (m.role !== 'assistant') continue;
    const rounds = readMeta(m.meta).rounds ?? [];
    for (const r of [...rounds].reverse()) {
      for (const call of [...r.calls].reverse()) {
        if (call.name !== 'create_image') continue;
        const id = kMadeId.exec(r.results.find((x) => x.id === call.id)?.text ?? '')?.[1];
        if (!id) continue;
        let prompt = '';
        try {
          const args = JSON.parse(call.arguments) as { prompt?: unknown };
          if (typeof args.prompt === 'string') prompt = args.prompt.replace(/\s+/g, ' ').trim();
        } catch {
          // the prompt stays unknown
        }
        return { id, prompt };
      }
    }
  }
  return null;
}
