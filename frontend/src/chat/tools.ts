// The tools a chat's model may call. Each feature that offers a tool registers a maker here; every turn
// asks each maker for its tool (or none) with what it knows of the turn, and the chat's turn loop is
// the one that offers them, asks the user, runs them and sends their results back.
import type { Chosen, Question, Source } from './answer';
import type { ChatTarget, DataUse, Json, ToolCall } from './providers';
import { isObject, parseJson } from './providers';
import { firstChars } from '../core/text';

// What a maker knows of the turn it builds its tool for.
export interface TurnInfo {
  // The user's question (the words of the message being answered).
  question: string;
  // The conversation's id.
  chatId: string;
  // Where the turn's requests go.
  target?: ChatTarget;
  // The data the conversation drew on, which the turn's data tools add to.
  data?: DataUse;
  // The pictures attached to the chat, newest first (data addresses), with the names they were sent under.
  pictures?: { name: string; dataUrl: string }[];
  // The latest picture a tool made in this chat.
  lastPicture?: { id: string; prompt: string } | null;
  // The project the conversation belongs to.
  projectId?: string;
}

// Where "Always allow" choices are kept. The app's list (`permissions()`, shown on the Settings page) is
// the default; a tool may keep its own instead (per chat, per project, for as long as the app runs).
export interface AllowedChoices {
  allows(key: string): boolean;
  allow(key: string, label: string): void;
}

// A choice the user may change on the permission question (a picture's shape, where it is made).
export interface AskOption {
  key: string;
  label: string;
  // The value chosen at first.
  value: string;
  choices: { value: string; label: string }[];
}

// What the user is asked before a call runs. `always` offers "Always allow" under its key; a tool whose
// calls change or delete things leaves it out, so each call is asked.
export interface Permission {
  kind: 'ask';
  question: string;
  allowLabel?: string;
  refuseLabel?: string;
  always?: { key: string; label: string; kept?: AllowedChoices };
  options?: AskOption[];
  // The result the model gets when the user says no.
  declined: string;
}

export type Described =
  // The call is not run; the text is its result.
  | { kind: 'refuse'; text: string }
  // The call runs without a question (it only reads what the user chose for the chat).
  | { kind: 'run' }
  | Permission
  // The call is a few multiple-choice questions to the user; the chosen answers go to run.
  | { kind: 'questions'; intro: string; questions: Question[] };

export interface RunContext {
  signal: AbortSignal;
  // What the tool is doing now, shown under the answer while it runs, with a picture of it when it has one.
  note(text: string, preview?: string | null): void;
  // A line of what the answer did, kept with it.
  step(text: string): void;
  // For a call described as questions: the user's answers, or null when the user answered none.
  answers: Chosen[] | null;
  // For a permission question with options: the value of each, by key (as offered when not changed).
  chosen: Record<string, string>;
}

export interface ToolResult {
  // What goes back to the model.
  text: string;
  // What the answer shows the user: ids of pictures and videos, names of files.
  pictures?: string[];
  videos?: string[];
  files?: string[];
  // Pages the result was read from, listed under the answer.
  sources?: Source[];
  // The result is the turn's answer: nothing more is asked of the model.
  endsTurn?: boolean;
}

export interface ChatTool {
  name: string;
  description: string;
  // The JSON schema of its arguments.
  parameters: Record<string, unknown>;
  // Added to the system prompt of the turn.
  system?: string;
  // The rounds of tool calls the turn may take when this tool is offered (1 when not said).
  rounds?: number;
  // The rounds the turn may take once the model has called this tool in it: for tools used one step
  // after another (search, read, act), which must not give every other tool's turn more rounds.
  callRounds?: number;
  describe(args: Json, call: ToolCall): Described | Promise<Described>;
  run(args: Json, context: RunContext): Promise<ToolResult>;
  // Called once the turn is done, however it ended.
  settle?(): void | Promise<void>;
  // What the model reads of a call of this tool that Stop ended while it ran, and of one that Stop
  // left unrun (the loop's own sentence when not said).
  stoppedResult?: string;
  notRunResult?: string;
}

// A maker offers one tool, several (a feature whose tools the user adds, such as connectors) or none.
export type ToolMaker = (turn: TurnInfo) => ChatTool | ChatTool[] | null;

// The arguments as the model wrote them: text that is not a JSON object counts as an empty object.
export function toolArguments(text: string): Json {
  const v = parseJson(text);
  return isObject(v) ? v : {};
}

// The longest result a tool gives the model; a longer one is cut with kCut after it.
export const kMaxResultChars = 20_000;
export const kCut = '… (cut)';

// The text at most `max` characters long (never splitting a character), "… (cut)" after what was cut.
export function cutResult(text: string, max = kMaxResultChars): string {
  if (text.length <= max) return text;
  const head = firstChars(text, max);
  return head.length === text.length ? text : head + kCut;
}

interface Made {
  // Only offered beside other tools (a helper of theirs, never a reason for a turn to carry tools).
  companion: boolean;
  make: ToolMaker;
}

export class ToolRegistry {
  private makers: Made[] = [];

  // Gives the way to take the maker back out.
  register(make: ToolMaker, options: { companion?: boolean } = {}): () => void {
    const made = { make, companion: options.companion ?? false };
    this.makers.push(made);
    return () => {
      this.makers = this.makers.filter((m) => m !== made);
    };
  }

  // The tools of one turn, by name; a maker that fails offers nothing this turn. A later tool of a name
  // already taken is left out, so a call reaches exactly one tool.
  forTurn(turn: TurnInfo): ChatTool[] {
    const own: ChatTool[] = [];
    const companions: ChatTool[] = [];
    for (const m of this.makers) {
      let made: ChatTool | ChatTool[] | null = null;
      try {
        made = m.make(turn);
      } catch (e) {
        console.error(`a chat tool could not be made: ${e instanceof Error ? e.message : String(e)}`);
      }
      const tools = Array.isArray(made) ? made : made ? [made] : [];
      (m.companion ? companions : own).push(...tools);
    }
    if (own.length === 0) return [];
    const names = new Set<string>();
    return [...own, ...companions].filter((t) => !names.has(t.name) && names.add(t.name));
  }
}

let shared: ToolRegistry | null = null;

export function chatTools(): ToolRegistry {
  shared ??= new ToolRegistry();
  return shared;
}

export function resetChatTools(): void {
  shared = null;
}
