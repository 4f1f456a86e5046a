// The files of a chat as the page keeps them: what each attachment was (shown again when the conversation
// is reopened), how a stored document is named inside an answer, and which files go when a chat goes.
import { conversations, files, type AttachedFile, type ChatFiles, type PastedFile, type StoredMessage } from '../core/commands';
import { readMeta } from './answer';

// An attachment as its message keeps it: what the chip showed, and the kept copy's id when there is one.
// The text and the picture themselves are in the message's content and pictures.
export interface SentAttachment {
  name: string;
  kind: 'image' | 'text';
  size: number;
  fileId: string | null;
}

export const sentAttachment = (f: AttachedFile): SentAttachment => ({ name: f.name, kind: f.kind, size: f.size, fileId: f.fileId });

export const kNoPictures = "This model can't read pictures.";

// Why a waiting file will not go with the message, or null when it will: the core's sentence, or a
// picture the chosen model can't see.
export function refusal(f: AttachedFile, acceptsPictures: boolean): string | null {
  if (f.error) return f.error;
  if (f.kind === 'image' && !acceptsPictures) return kNoPictures;
  if (f.kind === 'image' ? !f.image : f.text === null) return 'Nothing of this file can be sent.';
  return null;
}

// A stored document inside an answer's shown files: "{id}/{name}". The id is hexadecimal and a
// document's name holds no "/", so the pair reads back unambiguously.
export interface DocumentRef {
  id: string;
  name: string;
}

export const documentRef = (d: DocumentRef) => `${d.id}/${d.name}`;

export function parseDocumentRef(text: string): DocumentRef | null {
  const m = /^([0-9a-fA-F]{24})\/([^/]+)$/.exec(text);
  return m ? { id: m[1], name: m[2] } : null;
}

// A size as a chip shows it.
export function sizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${Math.round(bytes / 1024)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

// Every file the chat's messages name: kept copies of attachments, the stored documents, pictures and
// videos its answers showed.
export function chatFilesOf(messages: StoredMessage[]): ChatFiles {
  const out: ChatFiles = { images: [], videos: [], documents: [], attachments: [] };
  const add = (list: string[], id: string) => {
    if (!list.includes(id)) list.push(id);
  };
  for (const m of messages) {
    const meta = readMeta(m.meta);
    for (const a of meta.attachments ?? []) if (a.fileId) add(out.attachments, a.fileId);
    for (const p of meta.shown?.pictures ?? []) add(out.images, p);
    for (const v of meta.shown?.videos ?? []) add(out.videos, v);
    for (const f of meta.shown?.files ?? []) {
      const d = parseDocumentRef(f);
      if (d) add(out.documents, d.id);
    }
  }
  return out;
}

// Deletes a conversation, then its files. The conversation goes first: files are removed only once
// nothing refers to them. A failure to remove the files does not undo the delete; it is given back
// (null when everything went) so the screen can say so once.
export async function deleteConversation(id: string): Promise<string | null> {
  const failed = (e: unknown) => {
    const sentence = e instanceof Error ? e.message : String(e);
    console.warn(`The files of conversation ${id} were not removed: ${sentence}`);
    return `The conversation is deleted, but its files could not be removed: ${sentence}`;
  };
  let list: ChatFiles | null = null;
  let note: string | null = null;
  try {
    list = chatFilesOf(await conversations.messages(id));
  } catch (e) {
    note = failed(e);
  }
  await conversations.remove(id);
  if (!list || list.images.length + list.videos.length + list.documents.length + list.attachments.length === 0) return note;
  try {
    await files.deleteChatFiles(list);
    return null;
  } catch (e) {
    return failed(e);
  }
}

// Files pasted into the page, read as data URLs off the main thread (FileReader) and handed to the
// core's per-file step, which applies its own limits and readers.
export async function pasted(list: File[]): Promise<AttachedFile[]> {
  const read = (f: File) =>
    new Promise<PastedFile>((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => {
        const url = String(reader.result);
        resolve({ name: f.name || (f.type.startsWith('image/') ? `pasted.${f.type.slice(6)}` : 'pasted'), data: url.slice(url.indexOf(',') + 1) });
      };
      reader.onerror = () => reject(reader.error ?? new Error('The pasted file could not be read.'));
      reader.readAsDataURL(f);
    });
  return files.fromPage(await Promise.all(list.map(read)));
}
