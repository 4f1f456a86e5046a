// The conversations and their messages as the core stores them. Arguments to commands are built in
// this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface StoredMessage {
  seq: number;
  role: string;
  display: string;
  content: string;
  meta: string;
}

export interface ConversationSummary {
  id: string;
  title: string;
  updatedAt: number;
  projectId?: string;
}

export const conversations = {
  list: () => invoke<ConversationSummary[]>('conversations_list'),
  messages: (id: string) => invoke<StoredMessage[]>('conversation_messages', { id }),
  // The title only names a conversation that is new; renaming is `rename`.
  saveMessage: (id: string, title: string, message: StoredMessage, projectId: string | null = null) =>
    invoke<null>('conversation_save_message', { id, title, message, projectId }),
  rename: (id: string, title: string) => invoke<null>('conversation_rename', { id, title }),
  remove: (id: string) => invoke<null>('conversation_delete', { id }),
};
