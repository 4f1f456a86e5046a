// The chat's connector tools: every tool of every connection, as the user left them on, offered to the
// model under names every provider accepts. A tool the server marks read-only runs at once; any other
// asks first, and one that deletes (or merges) asks every time. The core applies the same consent rules
// again to every call, so a refusal of its own is a result the model reads.
import { connectors, type ConnectorRecord, type McpTool } from '../core/commands';
import { errorText } from '../core/ipc';
import { requestId } from '../core/ids';
import type { Json, ToolCall } from '../chat/providers';
import { chatTools, type AllowedChoices, type ChatTool, type Described, type TurnInfo } from '../chat/tools';
import { kGitHubRisky, kGitHubTools, kStopped } from './github';
import { connectorName, connectorsState, keyText, kindOf } from './state';

export const kMaxResultChars = 50_000;
export const kCutHere = '(The result was cut here.)';
export const kBadArguments = "The tool arguments weren't valid JSON.";
export const kNotAllowed = "The user didn't allow this tool call.";
export const kAllowForChat = 'Allow for this chat';
export const kDontAllow = "Don't allow";
export const kRounds = 10;
export const kNotRun = 'Not run';
export const wantsToRun = (connector: string, tool: string) => `${connector} wants to run ${tool}`;
export const usedStep = (tool: string, connector: string) => `Used ${tool} on ${connector}`;

// Tool names every provider takes.
export const kToolName = /^[a-zA-Z0-9_-]{1,64}$/;
const kMaxName = 64;
const kHashDigits = 6;

// Six hex digits that tell long or clashing names apart (FNV-1a over the UTF-16 units).
function shortHash(text: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h.toString(16).padStart(8, '0').slice(0, kHashDigits);
}

export const slugOf = (text: string) => text.toLowerCase().replace(/[^a-z0-9_-]+/g, '_').replace(/^_+|_+$/g, '') || 'connector';

const withHash = (base: string, seed: string) => `${base.slice(0, kMaxName - kHashDigits - 1)}_${shortHash(seed)}`;

export interface Offered {
  // The name the model calls it by.
  name: string;
  connection: ConnectorRecord;
  tool: McpTool;
}

// The names of one request's tools: "{connector}__{tool}", made safe, cut with a hash when too long,
// and unique: a clash gets the hash of which connection and tool it is.
export function nameTools(tools: { connection: ConnectorRecord; tool: McpTool }[]): Offered[] {
  const taken = new Set<string>();
  return tools.map(({ connection, tool }) => {
    const seed = `${keyText(connection)}\n${tool.name}`;
    let name = `${slugOf(connectorName(connection))}__${tool.name.replace(/[^a-zA-Z0-9_-]/g, '_')}`;
    if (name.length > kMaxName) name = withHash(name, seed);
    for (let n = 0; taken.has(name); n++) name = withHash(name, `${seed}\n${n}`);
    taken.add(name);
    return { name, connection, tool };
  });
}

// The tools of one connection that the chat may offer: those on, those this app uses of GitHub's (the
// risky pair only when allowed), only those marked read-only on a read-only connection, and only those
// whose arguments are an object.
export function offeredTools(c: ConnectorRecord, tools: McpTool[]): McpTool[] {
  const off = new Set(c.offTools ?? []);
  const github = kindOf(c) === 'github';
  return tools.filter((t) => {
    if (off.has(t.name)) return false;
    if (github && !kGitHubTools.includes(t.name)) return false;
    if (github && kGitHubRisky.includes(t.name) && !c.allowRisky) return false;
    if (c.readOnly && t.readOnly !== true) return false;
    const schema = t.inputSchema as { type?: unknown } | null;
    return typeof schema === 'object' && schema !== null && schema.type === 'object';
  });
}

const risky = (o: Offered) => o.tool.destructive === true || (kindOf(o.connection) === 'github' && kGitHubRisky.includes(o.tool.name));

// What one chat chose: connectors turned off for it, and calls allowed for the rest of it.
class ChatChoices implements AllowedChoices {
  readonly off = new Set<string>();
  private allowed = new Set<string>();
  allows(key: string): boolean {
    return this.allowed.has(key);
  }
  allow(key: string): void {
    this.allowed.add(key);
  }
}

let choices = new Map<string, ChatChoices>();

export function chatConnectorChoices(chatId: string): ChatChoices {
  let c = choices.get(chatId);
  if (!c) {
    c = new ChatChoices();
    choices.set(chatId, c);
  }
  return c;
}

export const resetConnectorChoices = () => {
  choices = new Map();
};

// The composer's "Tools" menu: a connector on or off for one chat.
export function setConnectorInChat(chatId: string, connection: ConnectorRecord, on: boolean): void {
  const off = chatConnectorChoices(chatId).off;
  if (on) off.delete(keyText(connection));
  else off.add(keyText(connection));
}

export const connectorInChat = (chatId: string, connection: ConnectorRecord) => !chatConnectorChoices(chatId).off.has(keyText(connection));

// A tool result as the model reads it: the text, or the structured content when there is none.
export function resultText(r: { text: string; structured?: unknown }): string {
  const text = r.text === '' && r.structured !== undefined && r.structured !== null ? JSON.stringify(r.structured) : r.text;
  return text.length > kMaxResultChars ? `${text.slice(0, kMaxResultChars)}\n${kCutHere}` : text;
}

class ToolCallFailed extends Error {}

function connectorTool(o: Offered, turn: TurnInfo): ChatTool {
  const connector = connectorName(o.connection);
  const tool = o.tool.title ?? o.tool.name;
  const key = { id: o.connection.id, account: o.connection.account };
  // The loop describes a call and then runs it, one call at a time: the raw arguments go from one to
  // the other.
  let args: unknown = {};
  return {
    name: o.name,
    description: `${connector}: ${o.tool.description || tool}`,
    parameters: o.tool.inputSchema as Record<string, unknown>,
    rounds: kRounds,
    stoppedResult: kStopped,
    notRunResult: kNotRun,
    describe(_parsed: Json, call: ToolCall): Described {
      const text = call.arguments.trim();
      try {
        args = text === '' ? {} : JSON.parse(text);
      } catch {
        return { kind: 'refuse', text: kBadArguments };
      }
      if (o.tool.readOnly === true) return { kind: 'run' };
      return {
        kind: 'ask',
        question: `${wantsToRun(connector, tool)}\n${JSON.stringify(args, null, 2)}`,
        allowLabel: 'Allow',
        refuseLabel: kDontAllow,
        always: risky(o) ? undefined : { key: `${keyText(key)}\n${o.tool.name}`, label: kAllowForChat, kept: chatConnectorChoices(turn.chatId) },
        declined: kNotAllowed,
      };
    },
    async run(_parsed, context) {
      const id = requestId();
      const cancel = () => void connectors.callCancel(id).catch(() => {});
      context.signal.addEventListener('abort', cancel, { once: true });
      try {
        const r = await connectors.call(id, key, o.tool.name, args);
        if (r.isError) throw new ToolCallFailed(resultText(r));
        if (o.tool.readOnly === true) context.step(usedStep(tool, connector));
        return { text: resultText(r) };
      } catch (e) {
        throw e instanceof ToolCallFailed ? e : new ToolCallFailed(errorText(e));
      } finally {
        context.signal.removeEventListener('abort', cancel);
      }
    },
  };
}

// The connector tools of one turn, from the tool lists the connectors state holds. A connection whose
// list failed is left out (Settings shows why).
export function connectorToolsFor(turn: TurnInfo): ChatTool[] {
  const state = connectorsState();
  void state.load();
  const picked: { connection: ConnectorRecord; tool: McpTool }[] = [];
  for (const c of state.view().connections) {
    if (!connectorInChat(turn.chatId, c)) continue;
    const list = state.toolsOf(c).tools;
    if (!list) continue;
    for (const tool of offeredTools(c, list)) picked.push({ connection: c, tool });
  }
  return nameTools(picked).map((o) => connectorTool(o, turn));
}

export function registerConnectorTools(): () => void {
  return chatTools().register(connectorToolsFor);
}
