// The sharing UI's shared helpers: the program's objects found or the page's message instead,
// the query read as text, icons limited to image data.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { FakeDocument, fakeObject } from './ui_fakes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const ui = path.join(here, '..', '..', 'web', 'ui');
const moduleUrl = (name) => pathToFileURL(path.join(ui, name)).href;
const bridge = await import(moduleUrl('bridge.js'));

test('the objects are found only when every one asked for is there', () => {
  const log = [];
  const full = { AppList: fakeObject('AppList', log), Annotate: fakeObject('Annotate', log) };
  const cases = [
    { scope: full, names: ['AppList'], found: true },
    { scope: full, names: ['AppList', 'Annotate'], found: true },
    { scope: full, names: ['AppList', 'ApplicationSharing'], found: false },
    { scope: { AppList: { call() {}, get() {} } }, names: ['AppList'], found: false },
    { scope: { AppList: 'text' }, names: ['AppList'], found: false },
    { scope: {}, names: ['AppList'], found: false },
    { scope: undefined, names: ['AppList'], found: false },
  ];
  for (const c of cases) {
    const found = bridge.findBridge(c.scope, c.names);
    assert.equal(found !== null, c.found, JSON.stringify(c.names));
    if (found) for (const name of c.names) assert.equal(found[name], c.scope[name]);
  }
});

// Each page opened in an ordinary browser: its module starts, finds no objects and says so.
for (const page of ['control', 'tray', 'remote', 'annotate', 'colorpicker']) {
  test(`the ${page} page outside the sharing window shows the message`, async () => {
    const doc = new FakeDocument();
    doc.body.dataset.page = page;
    const saved = { document: globalThis.document, location: globalThis.location };
    globalThis.document = doc;
    globalThis.location = { search: '?brand=%3Cb%3E&showctrl=1&annotate=true', origin: 'http://h' };
    try {
      await import(`${moduleUrl(`${page}.js`)}?outside`);
    } finally {
      Object.assign(globalThis, saved);
    }
    assert.equal(doc.body.children.length, 1);
    assert.equal(doc.body.textContent, "This page works inside Plexon's sharing window.");
    assert.equal(doc.body.textContent, bridge.OUTSIDE_MESSAGE);
  });
}

test('query values are text, names lower-case, flags only "true" or "1"', () => {
  const query = bridge.parseQuery('?Brand=%3Cscript%3Ealert(1)%3C%2Fscript%3E&locale=en+US' +
    '&ANNOTATE=TRUE&restore=yes&context=&showctrl=1&bad=%zz&noinit');
  assert.deepEqual(query, {
    brand: '<script>alert(1)</script>', locale: 'en US', annotate: 'TRUE', restore: 'yes',
    context: '', showctrl: '1', noinit: '',
  });
  const flags = { annotate: true, restore: false, showctrl: true, context: false, missing: false };
  for (const [name, on] of Object.entries(flags)) assert.equal(bridge.queryFlag(query, name), on, name);
});

test('icons other than image data become the generic one', () => {
  const png = 'data:image/png;base64,iVBORw0KGgo=';
  const cases = [
    [png, png],
    ['data:image/svg+xml,%3Csvg%3E', 'data:image/svg+xml,%3Csvg%3E'],
    ['', bridge.GENERIC_ICON],
    [undefined, bridge.GENERIC_ICON],
    ['javascript:alert(1)', bridge.GENERIC_ICON],
    ['http://elsewhere.example/x.png', bridge.GENERIC_ICON],
    ['data:text/html,<script>alert(1)</script>', bridge.GENERIC_ICON],
  ];
  for (const [icon, shown] of cases) assert.equal(bridge.iconSource(icon), shown, String(icon));
  assert.match(decodeURIComponent(bridge.GENERIC_ICON), /^data:image\/svg\+xml,<svg /);
});
