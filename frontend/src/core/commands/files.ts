// A chat's files: attachments read by the core, stored documents, and the removal of a chat's files.
// Arguments to commands are built in this folder and nowhere else (see index.ts).
import { invoke, invokeRaw } from '../ipc';
import type { AttachedFile } from './app';

// A document kept by the core, named by the pair it was stored under.
export interface StoredDocument {
  id: string;
  name: string;
  sizeBytes: number;
}

// Every file of one chat that goes when the chat goes, by the id each kind is kept under.
export interface ChatFiles {
  images: string[];
  videos: string[];
  documents: string[];
  attachments: string[];
}

// A file pasted into the page, handed to the core's per-file step as base64.
export interface PastedFile {
  name: string;
  data: string;
}

export const files = {
  // The open-file dialog; the core's title and filters, its limits. A cancelled dialog gives [].
  pick: () => invoke<AttachedFile[]>('attachments_pick'),
  // Files the page holds (a paste), read by the same step as a dialog's.
  fromPage: (list: PastedFile[]) => invoke<AttachedFile[]>('attachments_from_phone', { files: list }),
  // The bytes of an attachment's kept copy.
  attachment: (id: string, name: string) => invoke<ArrayBuffer>('attachment_file', { id, name }),
  // The bytes go as the raw body; the name as a percent-encoded header.
  storeDocument: (name: string, bytes: Uint8Array) =>
    invokeRaw<StoredDocument>('document_store', bytes, { 'x-name': encodeURIComponent(name) }),
  document: (id: string, name: string) => invoke<ArrayBuffer>('document_file', { id, name }),
  // null when the document is no longer there.
  documentSize: (id: string, name: string) => invoke<number | null>('document_size', { id, name }),
  // false when the user cancelled the save dialog.
  saveDocument: (id: string, name: string) => invoke<boolean>('document_save', { id, name }),
  openDocument: (id: string, name: string) => invoke<null>('document_open', { id, name }),
  revealDocument: (id: string, name: string) => invoke<null>('document_reveal', { id, name }),
  deleteChatFiles: (list: ChatFiles) => invoke<null>('chat_files_delete', { files: list }),
};
