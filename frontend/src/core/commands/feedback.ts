// Feedback reports and crash texts: the crash the last run left, the log tail a report would carry,
// sending a report, and the interface's own errors written to the app's log. Arguments to commands are
// built in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface Report {
  text: string;
  images: string[];
  model: string | null;
  includeLogs: boolean;
  crash: string | null;
}

export const feedback = {
  pendingCrash: () => invoke<string | null>('feedback_pending_crash'),
  forgetCrash: () => invoke<null>('feedback_forget_crash'),
  logs: () => invoke<string>('feedback_logs'),
  send: (report: Report) => invoke<null>('feedback_send', { report }),
  logError: (message: string) => invoke<null>('feedback_log_error', { message }),
};
