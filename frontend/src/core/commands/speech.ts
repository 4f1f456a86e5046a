// Dictation: a recording from the default microphone ("speech-level" events while it runs), its
// transcript on stop, and which speech model a transcription would use. Arguments to commands are built
// in this folder and nowhere else (see index.ts).
import { invoke } from '../ipc';

export interface SpeechStatus {
  modelReady: boolean;
  using: 'better' | 'builtIn' | null;
  better: boolean;
  recording: boolean;
}

// The payload of "speech-level": the loudest sample of the last tenth of a second (0 to 1) and the
// seconds since the recording started.
export interface SpeechLevel {
  level: number;
  seconds: number;
}

export const speech = {
  start: () => invoke<null>('speech_start'),
  stop: () => invoke<string>('speech_stop'),
  cancel: () => invoke<null>('speech_cancel'),
  status: () => invoke<SpeechStatus>('speech_status'),
};
