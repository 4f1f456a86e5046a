// Splits an answer into top-level blocks so a streamed answer renders each finished block once and only
// re-renders the open tail. A block ends at a blank line outside a fence or a $$ formula, unless the next
// line continues it (indented, or a list item or quote going on).
export interface Blocks {
  finished: string[];
  tail: string;
}

const fenceRe = /^ {0,3}(`{3,}|~{3,})/;
const continuesRe = /^(\s|[-*+] |\d+[.)] |>)/;

export function splitBlocks(text: string): Blocks {
  return splitFrom(text, []);
}

// The split of a text that extends one split before: the finished blocks stay as they were, and only
// what follows them is looked at again, so an answer's frame costs the same however long it grows.
// A finished block is always followed by the start of the next, where the split begins afresh.
export function splitGrown(text: string, before: { text: string; blocks: Blocks } | null): Blocks {
  if (!before || !text.startsWith(before.text) || before.blocks.finished.length === 0) return splitBlocks(text);
  let offset = 0;
  for (const b of before.blocks.finished) offset += b.length + 1;
  return splitFrom(text.slice(offset), before.blocks.finished.slice());
}

function splitFrom(text: string, finished: string[]): Blocks {
  const lines = text.split('\n');
  let current: string[] = [];
  let fence: string | null = null;
  let inMath = false;
  let blank = false;
  for (let n = 0; n < lines.length; n++) {
    const line = lines[n];
    if (fence) {
      current.push(line);
      const m = fenceRe.exec(line);
      if (m && m[1][0] === fence[0] && m[1].length >= fence.length && line.trim() === m[1]) fence = null;
      continue;
    }
    if (inMath) {
      current.push(line);
      if (line.trimEnd().endsWith('$$') || line.trimEnd().endsWith('\\]')) inMath = false;
      continue;
    }
    if (line.trim() === '') {
      blank = true;
      current.push(line);
      continue;
    }
    // The last line may still be growing: too short a start can't yet tell whether it goes on a list.
    const undecided = n === lines.length - 1 && line.length < 4;
    if (blank && !undecided && current.some((l) => l.trim() !== '') && !continuesRe.test(line)) {
      finished.push(current.join('\n'));
      current = [];
    }
    blank = false;
    current.push(line);
    const m = fenceRe.exec(line);
    if (m) {
      fence = m[1];
      continue;
    }
    const t = line.trim();
    if (t.startsWith('$$') || t.startsWith('\\[')) {
      const rest = t.slice(2).trimEnd();
      if (!rest.endsWith('$$') && !rest.endsWith('\\]')) inMath = true;
    }
  }
  return { finished, tail: current.join('\n') };
}
