// The main sharing window against a fake AppList: the list drawn from Items as text, ticks
// toggled by click and Space, the buttons, the control option, refreshes and the window size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { FakeDocument, fakeObject, lines, settle } from './ui_fakes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '..', '..', 'web', 'ui');
const { startMainUi, REFRESH_MS } = await import(pathToFileURL(path.join(ui, 'control.js')).href);
const { GENERIC_ICON } = await import(pathToFileURL(path.join(ui, 'bridge.js')).href);

const PNG = 'data:image/png;base64,iVBORw0KGgo=';
const ITEMS = [
  { index: 0, title: 'Terminal', ticked: false, pid: 10, icon: PNG },
  { index: 1, title: '<b>bold</b> & <img src=x onerror=alert(1)>', ticked: false, pid: 11, icon: '' },
  { index: 5, title: 'Editor', ticked: false, pid: 12, icon: 'javascript:alert(1)' },
];

async function open({ items = ITEMS, query = {}, control = 0 } = {}) {
  const log = [];
  const appList = fakeObject('AppList', log, {
    props: { Items: JSON.stringify(items), ControlEnabled: control },
  });
  const doc = new FakeDocument();
  const timers = [];
  const every = (ms, fn) => { timers.push({ ms, fn }); return () => {}; };
  const page = await startMainUi({ doc, appList, query, every });
  return { log, appList, doc, page, timers };
}

const appLines = (doc) => doc.body.findAll((e) => e.tagName === 'LI');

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
  assert.equal(without.doc.body.findAll((e) => e.type === 'checkbox').length, 0);
  assert.ok(!lines(without.log).some((line) => line.includes('ControlEnabled')));

  const { log, appList, doc } = await open({ query: { showctrl: '1' }, control: 1 });
  const [box] = doc.body.findAll((e) => e.type === 'checkbox');
  assert.equal(box.parent.textContent, 'Allow viewers to control');
  assert.equal(box.checked, true);
  log.length = 0;
  box.checked = false;
  await box.dispatch('change').done;
  assert.deepEqual(lines(log), ['AppList.put ControlEnabled(0)']);
  appList.props.ControlEnabled = -1;
  await doc.dispatch('OnControlEnableChanged', { detail: { object: 'AppList', args: [1] } }).done;
  assert.equal(box.checked, true);
});
