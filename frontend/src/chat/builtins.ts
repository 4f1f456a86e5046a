// The chat's own tools: multiple-choice questions to the user, which ride along with the other tools of
// a turn, and the tool of the test build that the window tests drive the turn loop with.
import type { Chosen, Question } from './answer';
import type { Json } from './providers';
import { chatTools, type ChatTool, type TurnInfo } from './tools';

export const kQuestionsTool = 'ask_questions';
export const kMaxQuestions = 4;
export const kMaxOptions = 6;
const kMaxText = 300;

export const kQuestionsRefusal = `${kQuestionsTool} needs "questions": 1 to ${kMaxQuestions} questions, each with a "question" and 2 to ${kMaxOptions} different "options".`;
export const kNoAnswers = 'The user answered none of the questions. Go on with what you know, or ask in your reply.';

const clean = (v: unknown) => (typeof v === 'string' ? Array.from(v.replace(/\s+/g, ' ').trim()).slice(0, kMaxText).join('') : '');

// The questions the model asked, when they are questions a user can answer.
export function readQuestions(args: Json): { intro: string; questions: Question[] } | null {
  const raw = args.questions;
  if (!Array.isArray(raw) || raw.length < 1 || raw.length > kMaxQuestions) return null;
  const questions: Question[] = [];
  for (const q of raw) {
    if (typeof q !== 'object' || q === null) return null;
    const { question, options, multiple } = q as Record<string, unknown>;
    const text = clean(question);
    if (!text || !Array.isArray(options)) return null;
    const opts = [...new Set(options.map(clean).filter((o) => o !== ''))];
    if (opts.length < 2 || opts.length > kMaxOptions) return null;
    questions.push({ question: text, options: opts, multiple: multiple === true });
  }
  return { intro: clean(args.intro), questions };
}

// The answers as the model reads them; an answer that is not one of its options is left out.
export function answersText(questions: Question[], answers: Chosen[] | null): string {
  if (!answers || answers.every((a) => a.chosen.length === 0)) return kNoAnswers;
  const lines = questions.map((q, i) => {
    const chosen = (answers[i]?.chosen ?? []).filter((c) => q.options.includes(c));
    return `${i + 1}. ${q.question} ${chosen.length > 0 ? chosen.join('; ') : '(not answered)'}`;
  });
  return `The user answered:\n${lines.join('\n')}`;
}

export const questionsTool = (): ChatTool => ({
  name: kQuestionsTool,
  description: `Ask the user 1 to ${kMaxQuestions} multiple-choice questions, each with 2 to ${kMaxOptions} short options, when you need their choice to go on. Their answers come back as the result.`,
  parameters: {
    type: 'object',
    properties: {
      intro: { type: 'string', description: 'One short sentence that says why you ask.' },
      questions: {
        type: 'array',
        minItems: 1,
        maxItems: kMaxQuestions,
        items: {
          type: 'object',
          properties: {
            question: { type: 'string' },
            options: { type: 'array', items: { type: 'string' }, minItems: 2, maxItems: kMaxOptions },
            multiple: { type: 'boolean', description: 'True when more than one option may be chosen.' },
          },
          required: ['question', 'options'],
        },
      },
    },
    required: ['questions'],
  },
  describe: (args) => {
    const read = readQuestions(args);
    return read ? { kind: 'questions', ...read } : { kind: 'refuse', text: kQuestionsRefusal };
  },
  run: async (args, context) => {
    const read = readQuestions(args);
    if (!read) return { text: kQuestionsRefusal };
    return { text: answersText(read.questions, context.answers) };
  },
});

export const kTestTool = 'test_tool';
export const kTestToolKey = 'test';
export const testToolResult = (text: string) => `The test tool says: ${text}`;

// The rounds a test turn may take: "tool rounds N" in the question (at most 50), else 1.
export function testRounds(question: string): number {
  const m = /\btool rounds (\d{1,2})\b/.exec(question);
  return m ? Math.min(50, Math.max(1, Number(m[1]))) : 1;
}

// Echoes its text; exists in the test build only.
export const testTool = (turn?: TurnInfo): ChatTool => ({
  rounds: testRounds(turn?.question ?? ''),
  name: kTestTool,
  description: 'A tool of the test build: answers with the text it is given.',
  parameters: {
    type: 'object',
    properties: {
      text: { type: 'string', description: 'What the tool answers with.' },
      ends_turn: { type: 'boolean', description: 'True when its result is the whole answer.' },
    },
    required: ['text'],
  },
  system: 'You can call test_tool, a tool of the test build.',
  describe: (args) => {
    const text = clean(args.text);
    return {
      kind: 'ask',
      question: `Run the test tool with “${text}”?`,
      allowLabel: 'Run it',
      always: { key: kTestToolKey, label: 'Always allow the test tool' },
      declined: 'The user chose not to run the test tool.',
    };
  },
  run: async (args, context) => {
    const text = clean(args.text);
    context.note('Running the test tool…');
    context.step(`Ran the test tool: “${text}”`);
    return { text: testToolResult(text), endsTurn: args.ends_turn === true };
  },
});

const isTestBuild = (identifier: string) => identifier.endsWith('.test');

// The built-in tools, for the app with this identifier; gives the way to take them out again.
export function registerBuiltInTools(identifier: string): () => void {
  const out = [chatTools().register(() => questionsTool(), { companion: true })];
  if (isTestBuild(identifier)) out.push(chatTools().register((turn) => testTool(turn)));
  return () => out.forEach((f) => f());
}
