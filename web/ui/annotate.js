// The annotation toolbar: pointer and highlighter as toggles, the colour picker, clear, end.
// Opened fresh it switches both tools off, so the buttons and the tools agree; with noinit=true
// (the toolbar coming back over a running annotation) it leaves the tools as they are.

import { attempt, boot, makeElement, queryFlag } from './bridge.js';

export const TOOLS = [
  { key: 'pointer', label: 'Pointer', member: 'EnablePointer' },
  { key: 'highlighter', label: 'Highlighter', member: 'EnableHighlighter' },
];

// Builds the toolbar into doc.body; resolves once the tools are reset (unless noinit).
export async function startAnnotate({ doc, annotate, query, origin }) {
  const bar = makeElement(doc, 'div', { className: 'window toolbar', attrs: { role: 'toolbar' } });
  const ui = { tools: {}, buttons: {}, pending: null };
  const run = (work) => {
    ui.pending = work();
    return ui.pending;
  };

  for (const tool of TOOLS) {
    const button = makeElement(doc, 'button', { text: tool.label, attrs: { 'aria-pressed': 'false' } });
    button.type = 'button';
    ui.tools[tool.key] = false;
    button.addEventListener('click', () => run(async () => {
      const on = !ui.tools[tool.key];
      await attempt(() => annotate.call(tool.member, on ? 1 : 0));
      ui.tools[tool.key] = on;
      button.setAttribute('aria-pressed', on ? 'true' : 'false');
    }));
    ui.buttons[tool.key] = button;
    bar.append(button);
  }
  const actions = [
    ['colour', 'Colour', () => annotate.call('ShowColorPicker', `${origin}/webagent/colorpicker.html`)],
    ['clear', 'Clear', () => annotate.call('Clear')],
    ['end', 'End', () => annotate.call('End')],
  ];
  for (const [key, label, action] of actions) {
    const button = makeElement(doc, 'button', { text: label });
    button.type = 'button';
    button.addEventListener('click', () => run(() => attempt(action)));
    ui.buttons[key] = button;
    bar.append(button);
  }
  doc.title = 'Annotate';
  doc.body.replaceChildren(bar);

  if (!queryFlag(query, 'noinit')) {
    for (const tool of TOOLS) await attempt(() => annotate.call(tool.member, 0));
  }
  return ui;
}

if (typeof document !== 'undefined' && document.body?.dataset.page === 'annotate') {
  boot(['Annotate'], ({ doc, bridge, query, origin }) =>
    startAnnotate({ doc, annotate: bridge.Annotate, query, origin }));
}
