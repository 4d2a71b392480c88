// The main sharing window: the list of applications with their ticks, share selected or
// everything, cancel, and (with showctrl=1) whether viewers may take control.

import { attempt, boot, iconSource, isOn, makeElement, queryFlag, sizeWindow } from './bridge.js';

export const REFRESH_MS = 1000;
// Typed letters that find a line start afresh after this long without a key.
export const TYPE_RESET_MS = 1000;

// The access key of each control (Alt+key in WebKitGTK and in browsers).
export const ACCESS_KEYS = { shareSelected: 's', shareAll: 'e', cancel: 'c', tickAll: 'a' };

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

// Fills element with text, the access key's letter underlined: the first word starting with
// it, else its first occurrence.
function labelWithKey(doc, element, text, key) {
  const word = [...text.matchAll(/(^|\s)(\S)/g)].find((m) => m[2].toLowerCase() === key);
  const at = word ? word.index + word[1].length : text.toLowerCase().indexOf(key);
  const parts = at < 0 ? [makeElement(doc, 'span', { text })] : [
    makeElement(doc, 'span', { text: text.slice(0, at) }),
    makeElement(doc, 'span', { className: 'key', text: text[at] }),
    makeElement(doc, 'span', { text: text.slice(at + 1) }),
  ].filter((part) => part.textContent !== '');
  element.replaceChildren(...parts);
}

// Gives control the access key, and titled (the control, or its label) the key as tooltip.
function giveKey(control, key, titled = control) {
  control.setAttribute('accesskey', key);
  titled.setAttribute('title', `Alt+${key.toUpperCase()}`);
}

// Keys typed while the list has the focus, as the start of a title to find. The text starts
// afresh when resetMs passed since the last key; now() is the clock (injected in tests).
export class TypeFinder {
  constructor(now, resetMs = TYPE_RESET_MS) {
    this.now = now;
    this.resetMs = resetMs;
    this.typed = '';
    this.last = -Infinity;
  }
  // Whether a keydown adds to the text: one printable character, no Ctrl/Alt/Meta (Alt is the
  // access keys), and not Space, which toggles the focused line.
  static takes(event) {
    return [...String(event.key ?? '')].length === 1 && event.key !== ' ' &&
      !event.ctrlKey && !event.altKey && !event.metaKey && !event.isComposing;
  }
  // Adds key and answers the position of the first title that starts with the text so far
  // (case-insensitive), or -1.
  find(key, titles) {
    const time = this.now();
    if (time - this.last >= this.resetMs) this.typed = '';
    this.last = time;
    this.typed += key.toLowerCase();
    return titles.findIndex((title) => title.toLowerCase().startsWith(this.typed));
  }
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
// browser's setInterval, a fake in tests) and now() is the clock of the type-to-find text.
// Resolves once the first list is drawn and the window sized.
export async function startMainUi({ doc, appList, query, every, now = () => Date.now() }) {
  const content = makeElement(doc, 'main', { className: 'window main-ui' });
  const heading = makeElement(doc, 'h1', { text: 'Application Sharing' });
  const hint = makeElement(doc, 'p', { className: 'hint', text: 'Tick what the others may see.' });
  const tickAllLabel = makeElement(doc, 'label', { className: 'option tick-all' });
  const tickAll = makeElement(doc, 'input', { className: 'tick-all' });
  tickAll.type = 'checkbox';
  const tickAllText = makeElement(doc, 'span');
  labelWithKey(doc, tickAllText, 'Tick all', ACCESS_KEYS.tickAll);
  giveKey(tickAll, ACCESS_KEYS.tickAll, tickAllLabel);
  tickAllLabel.append(tickAll, tickAllText);
  // Not a Tab stop itself (its lines are); focused by a click beside the lines, it hands the
  // focus to the first line.
  const list = makeElement(doc, 'ul', {
    className: 'apps', attrs: { 'aria-label': 'Applications', tabindex: '-1' },
  });
  const empty = makeElement(doc, 'p', { className: 'empty', text: 'No application windows are open.' });
  const shareSelected = makeElement(doc, 'button', { className: 'primary' });
  const shareAll = makeElement(doc, 'button');
  const cancel = makeElement(doc, 'button');
  for (const [button, text, key] of [
    [shareSelected, 'Share selected', ACCESS_KEYS.shareSelected],
    [shareAll, 'Share everything', ACCESS_KEYS.shareAll],
    [cancel, 'Cancel', ACCESS_KEYS.cancel],
  ]) {
    button.type = 'button';
    labelWithKey(doc, button, text, key);
    giveKey(button, key);
  }
  const buttons = makeElement(doc, 'div', { className: 'buttons' });
  buttons.append(shareSelected, shareAll, cancel);
  content.append(heading, hint, tickAllLabel, list, empty);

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

  const ui = {
    items: [], lines: [], list, tickAll, shareSelected, shareAll, cancel, control, stop: () => {},
  };
  let lastText = null;
  let refreshing = null;

  // Tick all shows the list as drawn: on when every line is ticked, mixed when some are.
  const showTickAll = () => {
    const ticked = ui.items.filter((item) => item.ticked).length;
    tickAll.checked = ticked > 0 && ticked === ui.items.length;
    tickAll.indeterminate = ticked > 0 && ticked < ui.items.length;
    tickAll.disabled = ui.items.length === 0;
  };
  const draw = (items) => {
    ui.items = items;
    ui.lines = renderItems(doc, list, items, toggle);
    empty.hidden = items.length > 0;
    shareSelected.disabled = !items.some((item) => item.ticked);
    showTickAll();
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

  tickAll.addEventListener('change', async () => {
    await attempt(() => appList.call('SelectAll', tickAll.checked ? 1 : 0));
    await refresh();
    showTickAll(); // also when the list read back did not change
  });

  const finder = new TypeFinder(now);
  list.addEventListener('keydown', (event) => {
    if (!TypeFinder.takes(event)) return;
    event.preventDefault?.();
    const at = finder.find(event.key, ui.items.map((item) => item.title));
    if (at >= 0) ui.lines[at].focus();
  });
  list.addEventListener('focus', () => {
    if (doc.activeElement === list) ui.lines[0]?.focus();
  });

  shareSelected.addEventListener('click', () => attempt(() => appList.call('ShareSelected')));
  shareAll.addEventListener('click', () => attempt(() => appList.call('ShareAll')));
  cancel.addEventListener('click', () => attempt(() => appList.call('CancelMainUI')));
  control?.addEventListener('change', () =>
    attempt(() => appList.set('ControlEnabled', control.checked ? 1 : 0)));
  doc.addEventListener('OnItemsSelected', () => refresh());
  if (control) doc.addEventListener('OnControlEnableChanged', () => readControl());

  draw([]);
  await refresh();
  // The keyboard starts in the list: typing finds a program at once.
  if (!doc.activeElement || doc.activeElement === doc.body) ui.lines[0]?.focus();
  await readControl();
  ui.stop = every(REFRESH_MS, () => refresh());
  await sizeWindow(appList, 'MainUI', content);
  return ui;
}

if (typeof document !== 'undefined' && document.body?.dataset.page === 'control') {
  boot(['AppList'], ({ doc, bridge, query }) => startMainUi({
    doc, appList: bridge.AppList, query,
    every: (ms, fn) => { const id = setInterval(fn, ms); return () => clearInterval(id); },
    now: () => performance.now(),
  }));
}
