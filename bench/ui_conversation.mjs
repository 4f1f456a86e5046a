// The long conversation of the window benchmarks: 500 messages (questions and answers with a formula,
// code and a list), stored through the core and opened in a fresh start of the program, and the HTML
// and style rules the product's page drew for it, for a bare WebKitGTK program to show alike.
import { By, eventually, launch } from '../tests/window/e2e/harness.mjs';

export function conversation() {
  const messages = [];
  for (let seq = 0; seq < 500; seq++) {
    const n = Math.floor(seq / 2) + 1;
    const text =
      seq % 2 === 0
        ? `Question ${n}: how does step ${n} change the total?`
        : [
            `Step ${n} adds **${n}** to the running total, so after it the sum is $\\frac{${n}(${n}+1)}{2}$.`,
            '',
            '```ts',
            `const total${n} = (${n} * (${n} + 1)) / 2;`,
            '```',
            '',
            `- the step before gave ${((n - 1) * n) / 2}`,
            `- the next one gives ${((n + 1) * (n + 2)) / 2}`,
          ].join('\n');
    messages.push({ seq, role: seq % 2 === 0 ? 'user' : 'assistant', display: text, content: text, meta: '{"v":1}' });
  }
  return messages;
}

// Stores `messages` in one run of the program, then opens them in a second one, whose session and
// WebDriver view it answers.
export async function openConversation(program, messages) {
  const first = await launch({ program });
  const driver = await first.connect();
  const stored = await driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     (async () => {
       for (const m of arguments[0])
         await window.__VELMORAN__.invoke('conversation_save_message',
           { id: '0123456789abcdef01234567', title: 'Five hundred messages', message: m, projectId: null });
     })().then(() => done('ok'), (e) => done(String(e)));`,
    messages,
  );
  if (stored !== 'ok') throw new Error(`the conversation was not stored: ${stored}`);
  await driver.close();
  await first.exited;
  await first.stopDriver();

  const run = await launch({ program });
  const view = await run.connect();
  const row = await eventually(async () => {
    for (const b of await view.findElements(By.css('nav.conversations button.conversation')))
      if ((await b.getAttribute('textContent')) === 'Five hundred messages') return b;
    return null;
  }, 'the long conversation in the list');
  await row.click();
  await eventually(async () => (await view.findElements(By.css('li.message'))).length >= 500, 'all 500 messages shown');
  return { run, view };
}

// What the page shows of the conversation, as static HTML, and its style rules.
export function staticConversation(view) {
  return view.executeScript(
    `return [document.querySelector('ol.messages').outerHTML,
             Array.from(document.styleSheets, (s) => Array.from(s.cssRules, (r) => r.cssText).join('\\n')).join('\\n')]`,
  );
}
