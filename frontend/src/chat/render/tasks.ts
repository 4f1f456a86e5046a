// GFM task lists: a list item that starts with "[ ]" or "[x]" shows a checkbox in its place. The box is
// read-only (the answer is text, not a form) and is no form control: it is a span that says it is a
// checkbox and whether it is ticked, so nothing of a form passes the sanitizer.
import type { MarkdownIt, StateCore } from 'markdown-it';

const kMark = /^\[([ xX])\][ \t]+/;

export function taskListPlugin(md: MarkdownIt): void {
  md.core.ruler.after('inline', 'task_lists', (state: StateCore) => {
    const tokens = state.tokens;
    for (let i = 2; i < tokens.length; i++) {
      const inline = tokens[i];
      if (inline.type !== 'inline' || tokens[i - 1].type !== 'paragraph_open' || tokens[i - 2].type !== 'list_item_open') continue;
      const first = inline.children?.[0];
      const mark = first?.type === 'text' ? kMark.exec(first.content) : null;
      if (!first || !mark) continue;
      const ticked = mark[1] !== ' ';
      first.content = first.content.slice(mark[0].length);
      const box = new state.Token('html_inline', '', 0);
      box.content = `<span class="task-box" role="checkbox" aria-checked="${ticked}" aria-readonly="true" aria-label="${ticked ? 'Done' : 'Not done'}"></span>`;
      inline.children?.unshift(box);
      tokens[i - 2].attrJoin('class', 'task-item');
      // The list that holds it is drawn without bullets.
      for (let j = i - 3, depth = 0; j >= 0; j--) {
        const t = tokens[j];
        if (t.type === 'bullet_list_close' || t.type === 'ordered_list_close') depth++;
        else if (t.type === 'bullet_list_open' || t.type === 'ordered_list_open') {
          if (depth === 0) {
            if (!String(t.attrGet('class') ?? '').includes('task-list')) t.attrJoin('class', 'task-list');
            break;
          }
          depth--;
        }
      }
    }
  });
}
