// One turn of a chat: the model is asked; when it calls tools, each call is described, put to the user
// as the tool asks (or refused), run on allow, and its result goes back to the model, round after
// round, until the model answers without tools, a result ends the turn or the rounds are spent. Every
// tool of the turn is settled at the end, however the turn ended, and Stop ends all of it: the request,
// the question waiting for the user and the tool that runs.
import { accountState } from '../account/state';
import { latch } from '../core/latch';
import { applyEvents, emptyAnswer, emptyEntry, joinTexts, type Answer, type Chosen, type Entry, type Shown, type ToolRound, type TurnExtras, type Usage } from './answer';
import type { ChatMessage, ChatRequest, ChatTarget, DataUse, ToolCall, ToolSpec } from './providers';
import { runChat, type RunningChat } from './session';
import { permissions } from './permissions';
import { toolArguments, type ChatTool, type Permission } from './tools';

export type Decision = 'allow' | 'refuse' | 'always';

export const kStoppedResult = 'The user stopped the answer before this ran.';
export const unknownToolResult = (name: string, tools: ChatTool[]) =>
  `There is no tool called “${name}”. The tools are: ${tools.map((t) => t.name).join(', ')}.`;
export const failedToolResult = (name: string, error: string) => `${name} failed: ${error}`;

const notRun = (tool: ChatTool | undefined) => tool?.notRunResult ?? kStoppedResult;

const errorOf = (e: unknown) => (typeof e === 'string' ? e : e instanceof Error ? e.message : String(e));

type Waiting = { kind: 'ask'; resolve: (d: Decision | null) => void; chosen: Record<string, string> } | { kind: 'questions'; resolve: (a: Chosen[] | null | undefined) => void };

export interface TurnSetup {
  target: ChatTarget;
  model: string;
  messages: ChatMessage[];
  tools: ChatTool[];
  // The conversation's data, which every request of the turn carries to the data guard.
  data?: DataUse;
  // The model thinks before it answers, where it can.
  thinking?: boolean;
  // Told of every change of the entry (the store hands it to the screen once a frame).
  onChange: () => void;
}

export class TurnLoop {
  entry: Entry;
  // The answer of the request now running (or the last one).
  answer: Answer = emptyAnswer();
  private rounds: ToolRound[] = [];
  private shown: Shown = { pictures: [], videos: [], files: [] };
  private usage: Usage | null = null;
  private stopped = false;
  private running: RunningChat | null = null;
  private abort: AbortController | null = null;
  private waiting: Waiting | null = null;
  // The entry as last told to `onChange`.
  private told: Entry | null = null;
  // Settles once the turn's first request has been handed to the core, or the turn ended without one.
  private readonly askedLatch = latch();
  readonly asked = this.askedLatch.opened;

  constructor(private setup: TurnSetup) {
    this.entry = emptyEntry(setup.model);
  }

  // The whole turn; never throws: a failure ends as the entry's error.
  async run(): Promise<void> {
    const { tools } = this.setup;
    const turns = [...this.setup.messages];
    const system = tools.map((t) => t.system).filter((s): s is string => !!s);
    if (system.length > 0) turns.unshift({ role: 'system', content: system.join('\n\n') });
    const specs: ToolSpec[] = tools.map((t) => ({ name: t.name, description: t.description, parameters: t.parameters }));
    const roundsOf = (n: number | undefined) => (Number.isInteger(n) && (n as number) > 0 ? (n as number) : 1);
    let limit = Math.max(1, ...tools.map((t) => roundsOf(t.rounds)));
    try {
      for (let round = 0; !this.stopped; ) {
        const request: ChatRequest = { model: this.setup.model, messages: [...turns], stream: true };
        if (this.setup.data) request.data = this.setup.data;
        if (this.setup.thinking) request.thinking = true;
        // Once the rounds are spent the tools are still described (the conversation holds calls of
        // theirs), but the model may not call them again.
        if (specs.length > 0) Object.assign(request, { tools: specs, toolChoice: round >= limit ? 'none' : 'auto' });
        await this.ask(request);
        const calls = this.answer.toolCalls;
        if (this.stopped || this.answer.error || calls.length === 0 || specs.length === 0 || round >= limit) break;
        round++;
        for (const c of calls) limit = Math.max(limit, roundsOf(tools.find((t) => t.name === c.name)?.callRounds));
        const { endsTurn, results } = await this.callAll(calls);
        const { text, reasoning, signature } = this.answer;
        const done: ToolRound = { text, calls, results };
        if (reasoning || signature) done.reasoning = signature ? { text: reasoning, signature } : { text: reasoning };
        this.rounds.push(done);
        turns.push({ role: 'assistant', content: text, toolCalls: calls, reasoning: done.reasoning });
        for (const r of results) turns.push({ role: 'tool', content: r.text, toolCallId: r.id });
        this.answer = { ...emptyAnswer(), finished: true };
        this.show();
        if (endsTurn) break;
      }
    } finally {
      this.askedLatch.open();
      await this.settle();
    }
    this.answer = { ...this.answer, stopped: this.stopped || this.answer.stopped, usage: this.usage ?? undefined };
    this.entry = { ...this.entry, note: null, notePreview: null, ask: null, askAlways: null, askAllowLabel: null, askRefuseLabel: null, askOptions: null, questions: null, questionsIntro: null };
    this.show(this.stopped ? 'stopped' : this.answer.error ? 'failed' : 'done');
  }

  extras(): TurnExtras {
    const extras: TurnExtras = { steps: this.entry.steps, sources: this.entry.sources, shown: this.shown, rounds: this.rounds };
    const read = [...(this.setup.data?.turn ?? [])];
    if (read.length > 0) extras.dataSources = read;
    return extras;
  }

  async stop(): Promise<void> {
    this.stopped = true;
    this.abort?.abort();
    const w = this.waiting;
    this.waiting = null;
    if (w?.kind === 'ask') w.resolve(null);
    if (w?.kind === 'questions') w.resolve(undefined);
    await this.running?.stop();
  }

  // The user's answer to the permission question; false when none is waiting.
  decide(decision: Decision, chosen: Record<string, string> = {}): boolean {
    const w = this.waiting;
    if (w?.kind !== 'ask') return false;
    this.waiting = null;
    Object.assign(w.chosen, chosen);
    w.resolve(decision);
    return true;
  }

  // The user's answers to the questions, or null for none; false when no questions wait.
  answerQuestions(answers: Chosen[] | null): boolean {
    const w = this.waiting;
    if (w?.kind !== 'questions') return false;
    this.waiting = null;
    w.resolve(answers);
    return true;
  }

  private async ask(request: ChatRequest): Promise<void> {
    this.answer = emptyAnswer();
    this.show('writing');
    try {
      const chat = runChat(this.setup.target, request, (events) => {
        this.answer = applyEvents(this.answer, events);
        this.show();
      });
      this.running = chat;
      void chat.sent.then(this.askedLatch.open);
      // Stopped while the call was being made: the stop reached no call, so it is sent now.
      if (this.stopped) await chat.stop();
      await chat.done;
    } catch (e) {
      this.answer = { ...this.answer, error: errorOf(e) };
      accountState().hostedCallFailed(errorOf(e));
    } finally {
      this.running = null;
    }
    const u = this.answer.usage;
    if (u) this.usage = { promptTokens: (this.usage?.promptTokens ?? 0) + u.promptTokens, completionTokens: (this.usage?.completionTokens ?? 0) + u.completionTokens };
    this.show();
  }

  private async callAll(calls: ToolCall[]): Promise<{ endsTurn: boolean; results: { id: string; text: string }[] }> {
    const results: { id: string; text: string }[] = [];
    let endsTurn = false;
    for (const call of calls) {
      // Every call gets its result under its own id, also those a stop leaves unrun.
      const text = this.stopped ? notRun(this.setup.tools.find((t) => t.name === call.name)) : await this.call(call).then((r) => {
        if (r.endsTurn) endsTurn = true;
        return r.text;
      });
      results.push({ id: call.id, text });
    }
    return { endsTurn, results };
  }

  private async call(call: ToolCall): Promise<{ text: string; endsTurn: boolean }> {
    const tool = this.setup.tools.find((t) => t.name === call.name);
    if (!tool) return { text: unknownToolResult(call.name, this.setup.tools), endsTurn: false };
    const args = toolArguments(call.arguments);
    let answers: Chosen[] | null = null;
    const chosen: Record<string, string> = {};
    // Until the tool runs, a stop leaves the call unrun; once it runs, the stop ends it.
    let started = false;
    const stoppedNow = () => ({ text: started ? (tool.stoppedResult ?? kStoppedResult) : notRun(tool), endsTurn: false });
    try {
      const described = await tool.describe(args, call);
      if (described.kind === 'refuse') return { text: described.text, endsTurn: false };
      if (described.kind === 'run') {
        // nothing to ask
      } else if (described.kind === 'ask') {
        for (const o of described.options ?? []) chosen[o.key] = o.value;
        const allowed = await this.permit(described, chosen);
        if (allowed === null) return stoppedNow();
        if (!allowed) return { text: described.declined, endsTurn: false };
      } else {
        const chosen = await this.putQuestions(described.intro, described.questions);
        if (chosen === undefined) return stoppedNow();
        answers = chosen;
      }
      if (this.stopped) return stoppedNow();
      started = true;
      const abort = new AbortController();
      this.abort = abort;
      this.show('running');
      // A tool that does not heed its signal is not waited for once the turn is stopped.
      const stopped = new Promise<never>((_resolve, reject) => abort.signal.addEventListener('abort', () => reject(new Error('stopped')), { once: true }));
      stopped.catch(() => {});
      const running = tool.run(args, {
        signal: abort.signal,
        answers,
        chosen,
        note: (text, preview) => {
          this.entry = { ...this.entry, note: text, notePreview: preview ?? null };
          this.show();
        },
        step: (text) => {
          this.entry = { ...this.entry, steps: [...this.entry.steps, text] };
          this.show();
        },
      });
      const result = await Promise.race([running, stopped]);
      const add = (have: string[], more?: string[]) => [...have, ...(more ?? []).filter((x) => typeof x === 'string' && !have.includes(x))];
      this.shown = { pictures: add(this.shown.pictures, result.pictures), videos: add(this.shown.videos, result.videos), files: add(this.shown.files, result.files) };
      const sources = (result.sources ?? []).filter((x) => typeof x?.title === 'string' && typeof x?.url === 'string' && !this.entry.sources.some((y) => y.url === x.url));
      this.entry = { ...this.entry, pictures: this.shown.pictures, videos: this.shown.videos, files: this.shown.files, sources: [...this.entry.sources, ...sources] };
      if (this.stopped) return stoppedNow();
      return { text: typeof result.text === 'string' ? result.text : '', endsTurn: result.endsTurn === true };
    } catch (e) {
      if (this.stopped) return stoppedNow();
      const text = failedToolResult(tool.name, errorOf(e));
      this.entry = { ...this.entry, steps: [...this.entry.steps, text] };
      return { text, endsTurn: false };
    } finally {
      this.abort = null;
      this.entry = { ...this.entry, note: null, notePreview: null };
      this.show();
    }
  }

  // Whether the user allows the call (null: the turn was stopped meanwhile).
  private async permit(p: Permission, chosen: Record<string, string>): Promise<boolean | null> {
    const kept = p.always?.kept ?? permissions();
    if (p.always && kept.allows(p.always.key)) return true;
    if (this.stopped) return null;
    const decision = await new Promise<Decision | null>((resolve) => {
      this.waiting = { kind: 'ask', resolve, chosen };
      this.entry = {
        ...this.entry,
        ask: p.question,
        askAllowLabel: p.allowLabel ?? 'Allow',
        askRefuseLabel: p.refuseLabel ?? null,
        askAlways: p.always?.label ?? null,
        askOptions: p.options ?? null,
      };
      this.show('asking');
    });
    this.entry = { ...this.entry, ask: null, askAllowLabel: null, askRefuseLabel: null, askAlways: null, askOptions: null };
    this.show();
    if (decision === null) return null;
    if (decision === 'always' && p.always) kept.allow(p.always.key, p.always.label);
    return decision !== 'refuse';
  }

  private async putQuestions(intro: string, questions: Entry['questions']): Promise<Chosen[] | null | undefined> {
    if (this.stopped) return undefined;
    const answers = await new Promise<Chosen[] | null | undefined>((resolve) => {
      this.waiting = { kind: 'questions', resolve };
      this.entry = { ...this.entry, questions, questionsIntro: intro };
      this.show('asking');
    });
    this.entry = { ...this.entry, questions: null, questionsIntro: null };
    this.show();
    return answers;
  }

  private async settle(): Promise<void> {
    for (const t of this.setup.tools) {
      try {
        await t.settle?.();
      } catch (e) {
        console.error(`${t.name} could not settle: ${errorOf(e)}`);
      }
    }
  }

  // Tells of the entry when it changed: events that change nothing on screen (a tool call being
  // streamed, the end of a request) draw nothing.
  private show(status?: Entry['status']): void {
    const e = this.entry;
    const next = {
      status: status ?? e.status,
      text: joinTexts([...this.rounds.map((r) => r.text), this.answer.text]),
      thinking: joinTexts([...this.rounds.map((r) => r.reasoning?.text ?? ''), this.answer.reasoning]),
      error: this.answer.error ?? null,
      stats: this.usage,
    };
    const same = e === this.told && next.status === e.status && next.text === e.text && next.thinking === e.thinking && next.error === e.error && next.stats === e.stats;
    if (same) return;
    this.entry = { ...e, ...next };
    this.told = this.entry;
    this.setup.onChange();
  }
}
