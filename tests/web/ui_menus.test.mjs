// The tray menu, the remote-control settings, the annotation toolbar and the colour picker
// against fake program objects: which entries show, what each one calls, and in which order.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { FakeDocument, fakeObject, lines } from './ui_fakes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const load = (name) => import(pathToFileURL(path.join(here, '..', '..', 'web', 'ui', name)).href);
const { startTray, statusText } = await load('tray.js');
const { startRemote } = await load('remote.js');
const { startAnnotate } = await load('annotate.js');
const { startColorPicker, HIGHLIGHT_COLORS } = await load('colorpicker.js');

const ORIGIN = 'http://127.0.0.1:8080';

async function openTray(query, props = { NumberOfParticipants: 2, Sharing: 1 }) {
  const log = [];
  const sharing = fakeObject('ApplicationSharing', log, { props });
  const doc = new FakeDocument();
  const page = await startTray({ doc, sharing, query, origin: ORIGIN });
  return { log, doc, page };
}

test('the tray menu holds the entries its flags ask for', async () => {
  const always = ['Show sharing window', 'Stop sharing'];
  const cases = [
    { query: { annotate: 'false', restore: 'false' }, entries: [...always, 'Network state'] },
    { query: { annotate: 'true', restore: 'false' }, entries: [...always, 'Annotate', 'Network state'] },
    { query: { annotate: 'false', restore: 'true' }, entries: [...always, 'Restore my window', 'Network state'] },
    { query: { annotate: 'true', restore: 'true', context: '' },
      context: true, entries: [...always, 'Annotate', 'Restore my window', 'Network state'] },
    { query: { brand: '<b>x</b>', locale: '"><script>' }, entries: [...always, 'Network state'] },
  ];
  for (const c of cases) {
    const { doc } = await openTray(c.query);
    assert.deepEqual(doc.buttons().map((b) => b.textContent), c.entries, JSON.stringify(c.query));
    const first = doc.body.children[0].children[0];
    assert.equal(first.textContent === 'This window is shared', Boolean(c.context), JSON.stringify(c.query));
  }
});

test('every tray entry runs its member and then closes the menu', async () => {
  const expected = {
    'Show sharing window': 'ApplicationSharing.method ShowMainUI()',
    'Stop sharing': 'ApplicationSharing.method UnshareAll()',
    Annotate: `ApplicationSharing.method StartAnnotation("${ORIGIN}/webagent/annotate.html","Annotate")`,
    'Restore my window': 'ApplicationSharing.method ShowMainWin()',
    'Network state': 'ApplicationSharing.method ShowNetworkState()',
  };
  const { log, doc } = await openTray({ annotate: 'true', restore: 'true' });
  for (const [label, call] of Object.entries(expected)) {
    log.length = 0;
    await doc.button(label).click().done;
    assert.deepEqual(lines(log), [call, 'ApplicationSharing.method CancelTrayUI()'], label);
  }
  log.length = 0;
  doc.dispatch('keydown', { key: 'Escape' });
  assert.deepEqual(lines(log), ['ApplicationSharing.method CancelTrayUI()']);
});

test('the tray reads who watches, shows it, and sizes its window', async () => {
  const { log, page } = await openTray({}, { NumberOfParticipants: 1, Sharing: 0 });
  assert.deepEqual(lines(log), [
    'ApplicationSharing.get NumberOfParticipants()', 'ApplicationSharing.get Sharing()',
    'ApplicationSharing.put TrayUIWidth(321)', 'ApplicationSharing.put TrayUIHeight(200)',
    'ApplicationSharing.method SizeTrayUI()',
  ]);
  assert.equal(page.status.textContent, '1 participant · Not sharing');
  const cases = [[0, 1, '0 participants · Sharing'], [3, -1, '3 participants · Sharing'],
    [undefined, 0, 'Not sharing']];
  for (const [count, sharing, text] of cases) assert.equal(statusText(count, sharing), text);
});

async function openRemote() {
  const log = [];
  const sharing = fakeObject('ApplicationSharing', log, {
    props: {
      RemoteControlServerURL: 'https://rc.example', RemoteControlSystemName: 'desk <1>',
      RemoteControlUserName: 'ann', RemoteControlPassword: 'never shown',
    },
  });
  const doc = new FakeDocument();
  const page = await startRemote({ doc, sharing });
  return { log, doc, page };
}

test('remote settings are read, the password never, and sizing follows', async () => {
  const { log, doc, page } = await openRemote();
  assert.deepEqual(page.inputs.map((input) => input.value), ['https://rc.example', 'desk <1>', 'ann']);
  assert.equal(page.password.value, '');
  assert.equal(page.password.type, 'password');
  assert.deepEqual(lines(log), [
    'ApplicationSharing.get RemoteControlServerURL()', 'ApplicationSharing.get RemoteControlSystemName()',
    'ApplicationSharing.get RemoteControlUserName()',
    'ApplicationSharing.put RemoteUIWidth(321)', 'ApplicationSharing.put RemoteUIHeight(200)',
    'ApplicationSharing.method SizeRemoteUI()',
  ]);
  assert.ok(!doc.body.textContent.includes('never shown'));
});

test('OK writes the fields, the password only when typed, saves and closes', async () => {
  const cases = [
    { typed: null, password: [] },
    { typed: 'secret', password: ['ApplicationSharing.put RemoteControlPassword("secret")'] },
    { typed: '', password: ['ApplicationSharing.put RemoteControlPassword("")'] },  // typed, then cleared
  ];
  for (const c of cases) {
    const { log, page } = await openRemote();
    log.length = 0;
    page.inputs[2].value = 'bob';
    if (c.typed !== null) {
      page.password.value = c.typed;
      page.password.dispatch('input');
    }
    page.form.dispatch('submit');
    await page.pending;
    assert.deepEqual(lines(log), [
      'ApplicationSharing.put RemoteControlServerURL("https://rc.example")',
      'ApplicationSharing.put RemoteControlSystemName("desk <1>")',
      'ApplicationSharing.put RemoteControlUserName("bob")',
      ...c.password,
      'ApplicationSharing.method SaveRemoteControlSettings()',
      'ApplicationSharing.method CancelRemoteUI()',
    ], JSON.stringify(c.typed));
    assert.ok(!log.some((call) => call.kind === 'get'));
  }
  const { log, page } = await openRemote();
  log.length = 0;
  await page.cancel.click().done;
  assert.deepEqual(lines(log), ['ApplicationSharing.method CancelRemoteUI()']);
});

test('the annotation toolbar resets its tools unless noinit, and each button calls its member', async () => {
  const resets = ['Annotate.method EnablePointer(0)', 'Annotate.method EnableHighlighter(0)'];
  for (const [query, onLoad] of [[{}, resets], [{ noinit: 'true' }, []], [{ noinit: 'false' }, resets]]) {
    const log = [];
    const doc = new FakeDocument();
    await startAnnotate({ doc, annotate: fakeObject('Annotate', log), query, origin: ORIGIN });
    assert.deepEqual(lines(log), onLoad, JSON.stringify(query));
  }
  const log = [];
  const doc = new FakeDocument();
  const page = await startAnnotate({ doc, annotate: fakeObject('Annotate', log), query: { noinit: 'true' }, origin: ORIGIN });
  assert.deepEqual(doc.buttons().map((b) => b.textContent), ['Pointer', 'Highlighter', 'Colour', 'Clear', 'End']);
  for (const label of ['Pointer', 'Pointer', 'Highlighter', 'Colour', 'Clear', 'End']) {
    doc.button(label).click();
    await page.pending;
  }
  assert.deepEqual(lines(log), [
    'Annotate.method EnablePointer(1)', 'Annotate.method EnablePointer(0)',
    'Annotate.method EnableHighlighter(1)',
    `Annotate.method ShowColorPicker("${ORIGIN}/webagent/colorpicker.html")`,
    'Annotate.method Clear()', 'Annotate.method End()',
  ]);
  assert.equal(page.buttons.pointer.getAttribute('aria-pressed'), 'false');
  assert.equal(page.buttons.highlighter.getAttribute('aria-pressed'), 'true');
});

test('the colour picker marks the current colour and a click sets it and closes', async () => {
  const log = [];
  const doc = new FakeDocument();
  const annotate = fakeObject('Annotate', log, { props: { HighlightColor: 3 } });
  const page = await startColorPicker({ doc, annotate });
  assert.deepEqual(page.swatches.map((s) => Number(s.dataset.index)), [0, 1, 2, 3, 4, 5, 6, 7]);
  assert.deepEqual(page.swatches.map((s) => s.getAttribute('aria-checked') === 'true'),
    HIGHLIGHT_COLORS.map((c) => c.index === 3));
  assert.equal(doc.activeElement, page.swatches[3]);
  log.length = 0;
  page.swatches[6].click();
  await page.pending;
  assert.deepEqual(lines(log), ['Annotate.put HighlightColor(6)', 'Annotate.method HideColorPicker()']);
});
