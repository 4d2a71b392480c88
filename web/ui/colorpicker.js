// The highlighter's colours as swatches; a click picks one and closes the picker.

import { attempt, boot, makeElement } from './bridge.js';

// Index and colour as the annotation draws them (index 0 falls back to the default yellow).
export const HIGHLIGHT_COLORS = [
  { index: 0, name: 'Yellow', css: '#ffff00' },
  { index: 1, name: 'Yellow', css: '#ffff00' },
  { index: 2, name: 'Chartreuse', css: '#7fff00' },
  { index: 3, name: 'Turquoise', css: '#40e0d0' },
  { index: 4, name: 'Light pink', css: '#ffb6c1' },
  { index: 5, name: 'Sky blue', css: '#00bfff' },
  { index: 6, name: 'Red', css: '#ff0000' },
  { index: 7, name: 'Orange', css: '#ffa500' },
];

// Builds the swatches into doc.body; resolves once the current colour is marked.
export async function startColorPicker({ doc, annotate }) {
  const grid = makeElement(doc, 'div', {
    className: 'window swatches', attrs: { role: 'radiogroup', 'aria-label': 'Highlighter colour' },
  });
  const ui = { swatches: [], pending: null };
  for (const color of HIGHLIGHT_COLORS) {
    const swatch = makeElement(doc, 'button', {
      className: 'swatch', attrs: { role: 'radio', 'aria-checked': 'false', title: color.name, 'aria-label': color.name },
    });
    swatch.type = 'button';
    swatch.style.backgroundColor = color.css;
    swatch.dataset.index = String(color.index);
    swatch.addEventListener('click', () => {
      ui.pending = (async () => {
        await attempt(() => annotate.set('HighlightColor', color.index));
        await attempt(() => annotate.call('HideColorPicker'));
      })();
      return ui.pending;
    });
    ui.swatches.push(swatch);
    grid.append(swatch);
  }
  doc.title = 'Highlighter colour';
  doc.body.replaceChildren(grid);

  const current = Number(await attempt(() => annotate.get('HighlightColor')));
  for (const swatch of ui.swatches) {
    const chosen = Number(swatch.dataset.index) === current;
    swatch.setAttribute('aria-checked', chosen ? 'true' : 'false');
    if (chosen) swatch.focus();
  }
  ui.current = Number.isInteger(current) ? current : null;
  return ui;
}

if (typeof document !== 'undefined' && document.body?.dataset.page === 'colorpicker') {
  boot(['Annotate'], ({ doc, bridge }) => startColorPicker({ doc, annotate: bridge.Annotate }));
}
