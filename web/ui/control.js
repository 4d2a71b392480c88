// The main sharing window: the list of applications with their ticks, share selected or
// everything, cancel, and (with showctrl=1) whether viewers may take control.

import { attempt, boot, iconSource, isOn, makeElement, queryFlag, sizeWindow } from './bridge.js';

export const REFRESH_MS = 1000;

// The program's Items text as a list of plain items; anything malformed is an empty list, and
// every field is coerced, so nothing of it reaches the page other than as text or a number.
export function parseItems(text) {
  let items;
  try {
    items = JSON.parse(text);
  } catch {
    return [];
  }
  if (!Array.isArray(items)) return [];
  return items.filter((item) => item && typeof item === 'object').map((item) => ({
    index: Number.isInteger(item.index) ? item.index : -1,
    title: String(item.title ?? ''),
    ticked: item.ticked === true,
    pid: Number.isInteger(item.pid) ? item.pid : 0,
    icon: typeof item.icon === 'string' ? item.icon : '',
  })).filter((item) => item.index >= 0);
}

// One line of the list: a checkbox-like entry with the icon and the title (as text).
function makeLine(doc, item, toggle) {
  const line = makeElement(doc, 'li', {
    className: item.ticked ? 'app ticked' : 'app',
    attrs: { role: 'checkbox', 'aria-checked': item.ticked ? 'true' : 'false', tabindex: '0' },
  });
  line.dataset.index = String(item.index);
  const box = makeElement(doc, 'span', { className: 'tick', attrs: { 'aria-hidden': 'true' } });
  const icon = makeElement(doc, 'img', { className: 'icon', attrs: { alt: '', width: 16, height: 16 } });
  icon.src = iconSource(item.icon);
  const title = makeElement(doc, 'span', { className: 'title', text: item.title });
  line.append(box, icon, title);
  line.addEventListener('click', () => toggle(item.index));
  line.addEventListener('keydown', (event) => {
    if (event.key === ' ' || event.key === 'Spacebar') {
      event.preventDefault?.();
      toggle(item.index);
    }
  });
  return line;
}

// Draws items into list, keeping the keyboard on the line of the same index.
export function renderItems(doc, list, items, toggle) {
  const focused = doc.activeElement?.dataset?.index;
  const lines = items.map((item) => makeLine(doc, item, toggle));
  list.replaceChildren(...lines);
  const again = lines.find((line) => line.dataset.index === focused);
  if (again) again.focus();
  return lines;
}

// Builds the window into doc.body and keeps it current; `every(ms, fn)` repeats fn (the
// browser's setInterval, a fake in tests). Resolves once the first list is drawn and the
// window sized.
export async function startMainUi({ doc, appList, query, every }) {
  const content = makeElement(doc, 'main', { className: 'window main-ui' });
  const heading = makeElement(doc, 'h1', { text: 'Application Sharing' });
  const hint = makeElement(doc, 'p', { className: 'hint', text: 'Tick what the others may see.' });
  const list = makeElement(doc, 'ul', { className: 'apps', attrs: { 'aria-label': 'Applications' } });
  const empty = makeElement(doc, 'p', { className: 'empty', text: 'No application windows are open.' });
  const shareSelected = makeElement(doc, 'button', { className: 'primary', text: 'Share selected' });
  const shareAll = makeElement(doc, 'button', { text: 'Share everything' });
  const cancel = makeElement(doc, 'button', { text: 'Cancel' });
  for (const button of [shareSelected, shareAll, cancel]) button.type = 'button';
  const buttons = makeElement(doc, 'div', { className: 'buttons' });
  buttons.append(shareSelected, shareAll, cancel);
  content.append(heading, hint, list, empty);

  let control = null;
  if (queryFlag(query, 'showctrl')) {
    const label = makeElement(doc, 'label', { className: 'option' });
    control = makeElement(doc, 'input');
    control.type = 'checkbox';
    label.append(control, makeElement(doc, 'span', { text: 'Allow viewers to control' }));
    content.append(label);
  }
  content.append(buttons);
  doc.title = 'Application Sharing';
  doc.body.replaceChildren(content);

  const ui = { items: [], list, shareSelected, shareAll, cancel, control, stop: () => {} };
  let lastText = null;
  let refreshing = null;

  const draw = (items) => {
    ui.items = items;
    renderItems(doc, list, items, toggle);
    empty.hidden = items.length > 0;
    shareSelected.disabled = !items.some((item) => item.ticked);
  };
  // One read at a time; a request while one runs makes that one read once more after it.
  let again = false;
  const refresh = () => {
    if (refreshing) {
      again = true;
      return refreshing;
    }
    refreshing = (async () => {
      do {
        again = false;
        const text = await attempt(() => appList.get('Items'));
        if (typeof text === 'string' && text !== lastText) {
          lastText = text;
          draw(parseItems(text));
        }
      } while (again);
    })().finally(() => { refreshing = null; });
    return refreshing;
  };
  async function toggle(index) {
    await attempt(() => appList.call('Toggle', index));
    await refresh();
  }
  const readControl = async () => {
    if (control) control.checked = isOn(await attempt(() => appList.get('ControlEnabled')));
  };
  ui.refresh = refresh;
  ui.toggle = toggle;

  shareSelected.addEventListener('click', () => attempt(() => appList.call('ShareSelected')));
  shareAll.addEventListener('click', () => attempt(() => appList.call('ShareAll')));
  cancel.addEventListener('click', () => attempt(() => appList.call('CancelMainUI')));
  control?.addEventListener('change', () =>
    attempt(() => appList.set('ControlEnabled', control.checked ? 1 : 0)));
  doc.addEventListener('OnItemsSelected', () => refresh());
  if (control) doc.addEventListener('OnControlEnableChanged', () => readControl());

  draw([]);
  await refresh();
  await readControl();
  ui.stop = every(REFRESH_MS, () => refresh());
  await sizeWindow(appList, 'MainUI', content);
  return ui;
}

if (typeof document !== 'undefined' && document.body?.dataset.page === 'control') {
  boot(['AppList'], ({ doc, bridge, query }) => startMainUi({
    doc, appList: bridge.AppList, query,
    every: (ms, fn) => { const id = setInterval(fn, ms); return () => clearInterval(id); },
  }));
}
