// The long answer the chat benchmarks stream: 2,000 lines of Markdown (prose, code, formulas, a
// diagram), and its cutting into pieces.
export function longAnswer() {
  const lines = [];
  let n = 0;
  while (lines.length < 2000) {
    n++;
    lines.push(`## Part ${n}`, '');
    for (let p = 0; p < 3; p++)
      lines.push(
        `Paragraph ${p + 1} of part ${n} explains how the numbers move, with a formula $x_${n} = x_0 + ${p}t^2$ inline`,
        `and a second line that carries **bold words**, \`inline code\` and a [link](https://example.org/${n}).`,
        '',
      );
    lines.push('```ts', `function step${n}(x: number): number {`, `  const y = x * ${n};`, '  return y + 1;', '}', '```', '');
    lines.push('$$', `\\sum_{i=1}^{${n}} i = \\frac{${n}(${n}+1)}{2}`, '$$', '');
    if (n === 20) lines.push('```mermaid', 'graph LR', '  A[Question] --> B[Answer]', '  B --> C[Next part]', '```', '');
    lines.push('- a point to remember', '- and another one', '');
  }
  return lines.slice(0, 2000).join('\n') + '\n';
}

export function split(text, size) {
  const out = [];
  for (let i = 0; i < text.length; i += size) out.push(text.slice(i, i + size));
  return out;
}
