// The main sharing window against a fake AppList: the list drawn from Items as text, ticks
// toggled by click and Space, the buttons, the control option, refreshes and the window size;
// the keyboard: access keys, Tick all, and typing the start of a title to reach its line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { FakeDocument, fakeObject, lines, settle } from './ui_fakes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '..', '..', 'web', 'ui');
const { startMainUi, REFRESH_MS, TYPE_RESET_MS } = await import(pathToFileURL(path.join(ui, 'control.js')).href);
const { GENERIC_ICON } = await import(pathToFileURL(path.join(ui, 'bridge.js')).href);

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const ITEMS = [
  { index: 0, title: 'Terminal', ticked: false, pid: 10, icon: PNG },
  { index: 1, title: '<b>bold</b> & <img src=x onerror=alert(1)>', ticked: false, pid: 11, icon: '' },
  { index: 5, title: 'Editor', ticked: false, pid: 12, icon: 'javascript:alert(1)' },
];

async function open({ items = ITEMS, query = {}, control = 0, methods = {} } = {}) {
  const log = [];
  const appList = fakeObject('AppList', log, {
    props: { Items: JSON.stringify(items), ControlEnabled: control }, methods,
  });
  const doc = new FakeDocument();
  const timers = [];
  const every = (ms, fn) => { timers.push({ ms, fn }); return () => {}; };
  const clock = { ms: 0 };
  const page = await startMainUi({ doc, appList, query, every, now: () => clock.ms });
  return { log, appList, doc, page, timers, clock };
}

const appLines = (doc) => doc.body.findAll((e) => e.tagName === 'LI');
// The title of the line that has the focus, or null when no line has it.
const focusedTitle = (doc) => doc.activeElement.tagName !== 'LI' ? null
  : doc.activeElement.findAll((e) => e.className === 'title')[0].textContent;
const checkboxBy = (doc, label) =>
  doc.body.findAll((e) => e.type === 'checkbox' && e.parent.textContent === label);

test('the list shows each title as text and the generic icon where there is none', async () => {
  const { doc } = await open();
  assert.equal(doc.body.findAll((e) => e.tagName === 'H1')[0].textContent, 'Application Sharing');
  const shown = appLines(doc).map((line) => ({
    index: line.dataset.index,
    title: line.findAll((e) => e.className === 'title')[0].textContent,
    icon: line.findAll((e) => e.tagName === 'IMG')[0].src,
    checked: line.getAttribute('aria-checked'),
  }));
  assert.deepEqual(shown, [
    { index: '0', title: 'Terminal', icon: PNG, checked: 'false' },
    { index: '1', title: '<b>bold</b> & <img src=x onerror=alert(1)>', icon: GENERIC_ICON, checked: 'false' },
    { index: '5', title: 'Editor', icon: GENERIC_ICON, checked: 'false' },
  ]);
  // Nothing in the titles became an element.
  assert.equal(doc.body.findAll((e) => e.tagName === 'B').length, 0);
  assert.equal(doc.body.findAll((e) => e.tagName === 'IMG').length, ITEMS.length);
});

test('a click or Space on a line toggles that line\'s index, other keys do nothing', async () => {
  const cases = [
    { line: 0, how: 'click', toggled: [0] },
    { line: 2, how: 'click', toggled: [5] },
    { line: 1, how: ' ', toggled: [1] },
    { line: 2, how: ' ', toggled: [5] },
    { line: 1, how: 'Enter', toggled: [] },
    { line: 1, how: 'a', toggled: [] },
  ];
  for (const c of cases) {
    const { log, doc } = await open();
    log.length = 0;
    const line = appLines(doc)[c.line];
    const { event, done } = c.how === 'click' ? line.click() : line.dispatch('keydown', { key: c.how });
    await done;
    const toggles = log.filter((call) => call.member === 'Toggle').map((call) => call.args[0]);
    assert.deepEqual(toggles, c.toggled, `${c.how} on line ${c.line}`);
    if (c.how === ' ') assert.ok(event.defaultPrevented, 'Space does not scroll the list');
    // Each toggle reads the list again at once.
    if (c.toggled.length) assert.equal(lines(log).at(-1), 'AppList.get Items()');
  }
});

test('Share selected is off with nothing ticked and follows the ticks', async () => {
  const { log, appList, doc, page } = await open();
  const share = doc.button('Share selected');
  assert.equal(share.disabled, true);
  await share.click().done;
  assert.ok(!lines(log).includes('AppList.method ShareSelected()'));

  appList.props.Items = JSON.stringify(ITEMS.map((item) => ({ ...item, ticked: item.index === 5 })));
  await doc.dispatch('OnItemsSelected', { detail: { object: 'AppList', args: [1] } }).done;
  await settle();
  assert.equal(share.disabled, false);
  assert.equal(appLines(doc)[2].getAttribute('aria-checked'), 'true');
  assert.equal(page.items.filter((item) => item.ticked).length, 1);

  log.length = 0;
  for (const label of ['Share selected', 'Share everything', 'Cancel']) await doc.button(label).click().done;
  assert.deepEqual(lines(log), [
    'AppList.method ShareSelected()', 'AppList.method ShareAll()', 'AppList.method CancelMainUI()',
  ]);
});

test('on load the window is sized after the list is read, and the list is read every second', async () => {
  const { log, appList, doc, timers } = await open();
  assert.deepEqual(lines(log), [
    'AppList.get Items()',
    'AppList.put MainUIWidth(321)', 'AppList.put MainUIHeight(200)', 'AppList.method SizeMainUI()',
  ]);
  assert.deepEqual(timers.map((t) => t.ms), [REFRESH_MS]);
  assert.equal(REFRESH_MS, 1000);
  appList.props.Items = JSON.stringify([{ index: 3, title: 'New', ticked: true, pid: 1, icon: '' }]);
  timers[0].fn();
  await settle();
  assert.deepEqual(appLines(doc).map((line) => line.textContent), ['New']);
  // Malformed text from the program draws an empty list rather than failing.
  appList.props.Items = '[{"index": 0, "title": ';
  timers[0].fn();
  await settle();
  assert.equal(appLines(doc).length, 0);
});

test('the control option appears only with showctrl=1 and follows the program', async () => {
  const without = await open({ query: { showctrl: '0' } });
  assert.equal(checkboxBy(without.doc, 'Allow viewers to control').length, 0);
  assert.ok(!lines(without.log).some((line) => line.includes('ControlEnabled')));

  const { log, appList, doc } = await open({ query: { showctrl: '1' }, control: 1 });
  const [box] = checkboxBy(doc, 'Allow viewers to control');
  assert.ok(box);
  assert.equal(box.checked, true);
  log.length = 0;
  box.checked = false;
  await box.dispatch('change').done;
  assert.deepEqual(lines(log), ['AppList.put ControlEnabled(0)']);
  appList.props.ControlEnabled = -1;
  await doc.dispatch('OnControlEnableChanged', { detail: { object: 'AppList', args: [1] } }).done;
  assert.equal(box.checked, true);
});

test('the buttons and Tick all have access keys, shown in their tooltips', async () => {
  const { doc } = await open();
  const keyed = [
    { control: doc.button('Share selected'), key: 's', titled: doc.button('Share selected') },
    { control: doc.button('Share everything'), key: 'e', titled: doc.button('Share everything') },
    { control: doc.button('Cancel'), key: 'c', titled: doc.button('Cancel') },
  ];
  const [tickAll] = checkboxBy(doc, 'Tick all');
  keyed.push({ control: tickAll, key: 'a', titled: tickAll.parent });
  for (const { control, key, titled } of keyed) {
    assert.equal(control.getAttribute('accesskey'), key, control.parent.textContent);
    assert.equal(titled.getAttribute('title'), `Alt+${key.toUpperCase()}`);
  }
  // The key's letter is marked in each label.
  const marked = doc.body.findAll((e) => e.className === 'key').map((e) => e.textContent);
  assert.deepEqual(marked, ['a', 'S', 'e', 'C']);
});

test('Tick all follows the list and ticks or clears every line', async () => {
  const ticked = (flags) => ITEMS.map((item, at) => ({ ...item, ticked: flags[at] }));
  const cases = [
    { items: ticked([true, true, true]), checked: true },
    { items: ticked([true, false, true]), checked: false },
    { items: ticked([false, false, false]), checked: false },
    { items: [], checked: false },
  ];
  for (const c of cases) {
    const { doc } = await open({ items: c.items });
    const [box] = checkboxBy(doc, 'Tick all');
    assert.equal(box.checked, c.checked, JSON.stringify(c.items.map((item) => item.ticked)));
  }

  // Checked above the list; clearing it asks the program and reads the list back.
  const methods = {};
  const { log, appList, doc, page } = await open({ items: ticked([true, true, true]), methods });
  methods.SelectAll = (on) => { appList.props.Items = JSON.stringify(ticked([on, on, on].map(Boolean))); };
  const [box] = checkboxBy(doc, 'Tick all');
  const parts = page.list.parent.children;
  assert.ok(parts.indexOf(box.parent) < parts.indexOf(page.list), 'Tick all is above the list');
  log.length = 0;
  box.checked = false;
  await box.dispatch('change').done;
  assert.deepEqual(lines(log), ['AppList.method SelectAll(0)', 'AppList.get Items()']);
  assert.deepEqual(appLines(doc).map((line) => line.getAttribute('aria-checked')), ['false', 'false', 'false']);
  assert.equal(box.checked, false);
  // One line ticked again from elsewhere: still not all.
  appList.props.Items = JSON.stringify(ticked([false, true, false]));
  await page.refresh();
  assert.equal(box.checked, false);
  log.length = 0;
  box.checked = true;
  await box.dispatch('change').done;
  assert.deepEqual(lines(log), ['AppList.method SelectAll(1)', 'AppList.get Items()']);
  assert.equal(box.checked, true);
});

const FIND_ITEMS = [
  { index: 0, title: 'Terminal', ticked: false, pid: 10, icon: '' },
  { index: 3, title: 'xterm', ticked: false, pid: 11, icon: '' },
  { index: 4, title: 'xlogo', ticked: false, pid: 12, icon: '' },
  { index: 7, title: 'Editor', ticked: false, pid: 13, icon: '' },
];

test('the list takes the focus on its first line; typing "xl" reaches xlogo and Space ticks it', async () => {
  const methods = {};
  const { log, appList, doc, page } = await open({ items: FIND_ITEMS, methods });
  methods.Toggle = (index) => {
    appList.props.Items = JSON.stringify(FIND_ITEMS.map((item) => ({ ...item, ticked: item.index === index })));
  };
  const title = () => focusedTitle(doc);
  page.list.focus();
  assert.equal(title(), 'Terminal');
  await doc.press('x').done;
  assert.equal(title(), 'xterm');
  const { event } = doc.press('l');
  assert.equal(title(), 'xlogo');
  assert.ok(event.defaultPrevented);
  log.length = 0;
  await doc.press(' ').done;
  await settle();
  assert.deepEqual(log.filter((call) => call.member === 'Toggle').map((call) => call.args[0]), [4]);
  assert.equal(doc.activeElement.getAttribute('aria-checked'), 'true');
  assert.equal(title(), 'xlogo', 'the line keeps the focus after the list is drawn again');
});

test('the typed text is matched case-insensitively and starts afresh after a second', async () => {
  // Each key: [key, ms since the previous one, extra fields]; the line focused at the end.
  const cases = [
    { keys: [['E', 0]], focused: 'Editor' },
    { keys: [['X', 0], ['L', 10]], focused: 'xlogo' },
    { keys: [['x', 0], ['l', TYPE_RESET_MS - 1]], focused: 'xlogo' },
    { keys: [['x', 0], ['l', TYPE_RESET_MS]], focused: 'xterm' }, // "l" alone: no line, stays
    { keys: [['x', 0], ['e', TYPE_RESET_MS]], focused: 'Editor' },
    { keys: [['x', 0], ['l', 10], ['t', 10]], focused: 'xlogo' }, // "xlt": no line, stays
    { keys: [['x', 0, { altKey: true }]], focused: 'Terminal' },
    { keys: [['x', 0, { ctrlKey: true }]], focused: 'Terminal' },
    { keys: [['Tab', 0]], focused: 'Terminal' },
  ];
  for (const c of cases) {
    const { doc, page, clock } = await open({ items: FIND_ITEMS });
    page.list.focus();
    for (const [key, ms, fields] of c.keys) {
      clock.ms += ms;
      doc.press(key, fields);
    }
    assert.equal(focusedTitle(doc), c.focused, JSON.stringify(c.keys));
  }
});
