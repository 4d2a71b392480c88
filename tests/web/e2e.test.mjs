// The browser viewer end to end: plexon-share on the X server with its embedded data server,
// the page opened in headless Chromium at the link the program prints, the canvas compared
// pixel for pixel with the screen (which never holds the cursor, nor does the canvas), before
// and after an xdotool change; a wrong key; closing the page leaves the session; a page that
// asks for control drives the presenter's pointer and a window of the test's own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const SHARE = process.env.PLEXON_SHARE_EXE;
const CHROMIUM = process.env.PLEXON_CHROMIUM || '/usr/bin/chromium';
const BOUND_MS = 60000;

// A child program, its output as lines to wait on.
class Child {
  constructor(program, args) {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of this.waiters.splice(0)) w();
    });
    this.child.on('exit', () => { for (const w of this.waiters.splice(0)) w(); });
  }
  async line(predicate, bound = BOUND_MS) {
    const deadline = Date.now() + bound;
    for (;;) {
      const found = this.lines.find(predicate);
      if (found) return found;
      if (this.child.exitCode !== null || Date.now() > deadline) return null;
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 1000);
      });
    }
  }
  stop() { this.child.kill('SIGINT'); }
}

// xev's window: what X delivers to it, one event per block of lines, e.g.
// "ButtonPress event, ..." / "root 0x..., (98,98), root:(800,600)," / "state 0x0, button 1, ...".
class EventWindow extends Child {
  constructor(geometry) {
    // Line-buffered: xev writes through stdio, which holds a pipe's output back otherwise.
    super('stdbuf', ['-oL', 'xev', '-geometry', geometry, '-event', 'button', '-event',
      'keyboard', '-event', 'expose']);
  }
  events() {
    const out = [];
    for (let i = 0; i < this.lines.length; i++) {
      const head = /^(\w+) event,/.exec(this.lines[i]);
      if (!head) continue;
      const body = this.lines.slice(i + 1, i + 4).join(' ');
      const root = /root:\((-?\d+),(-?\d+)\)/.exec(body);
      const button = /button (\d+)/.exec(body);
      const keysym = /keysym 0x[0-9a-f]+, ([^)]+)\)/.exec(body);
      out.push({
        type: head[1], x: root ? Number(root[1]) : null, y: root ? Number(root[2]) : null,
        button: button ? Number(button[1]) : null, keysym: keysym ? keysym[1] : null,
      });
    }
    return out;
  }
  // Waits for the n-th event (counting from 1) that matches; null at the bound.
  async event(match, n = 1) {
    let found = null;
    await this.line(() => {
      found = this.events().filter(match)[n - 1] ?? null;
      return found !== null;
    });
    return found;
  }
  stop() { this.child.kill(); }
}

// Waits until the presenter's pointer is within a pixel of (x, y); returns where it is last.
async function pointerNear(x, y) {
  const deadline = Date.now() + BOUND_MS;
  let at = null;
  while (Date.now() < deadline) {
    const text = execFileSync('xdotool', ['getmouselocation']).toString();
    const m = /x:(-?\d+) y:(-?\d+)/.exec(text);
    at = m ? [Number(m[1]), Number(m[2])] : null;
    if (at && Math.abs(at[0] - x) <= 1 && Math.abs(at[1] - y) <= 1) return at;
    await new Promise((r) => setTimeout(r, 50));
  }
  return at;
}

// The root window as top-down RGB from xwd (32 bits per pixel, either byte order).
function screenRgb() {
  const xwd = execFileSync('xwd', ['-root', '-silent'], { maxBuffer: 64 << 20 });
  const u = (i) => xwd.readUInt32BE(4 * i);
  const headerSize = u(0), width = u(4), height = u(5), byteOrder = u(7), bpp = u(11);
  const bytesPerLine = u(12), ncolors = u(19);
  assert.equal(bpp, 32, 'the tests run on a 24-bit screen');
  const start = headerSize + 12 * ncolors;
  const rgb = new Uint8Array(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = start + y * bytesPerLine + 4 * x;
      const p = byteOrder === 0 ? xwd.readUInt32LE(at) : xwd.readUInt32BE(at);
      const d = 3 * (y * width + x);
      rgb[d] = (p >> 16) & 255; rgb[d + 1] = (p >> 8) & 255; rgb[d + 2] = p & 255;
    }
  }
  return { width, height, rgb };
}

// Two FNV-1a lanes (64 bits) over the RGB bytes of each row, in node and in the page alike: a
// whole screen carried out of the page takes seconds, its row hashes a few milliseconds.
function rowHashes(pixels, stride, width, height) {
  const hashes = new Array(height);
  for (let y = 0; y < height; y++) {
    let a = 0x811c9dc5;
    let b = 0x050c5d1f;
    for (let x = 0, at = y * width * stride; x < width; x++, at += stride) {
      for (let c = 0; c < 3; c++) {
        a = Math.imul(a ^ pixels[at + c], 16777619);
        b = Math.imul(b ^ pixels[at + c], 0x5bd1e995);
      }
    }
    hashes[y] = `${a >>> 0}:${b >>> 0}`;
  }
  return hashes;
}

// The canvas's size and row hashes; with rows, also those rows' RGBA (base64).
async function canvasRows(page, rows = []) {
  return page.evaluate((hashSource, rows) => {
    const rowHashes = new Function(`return (${hashSource})`)();
    const c = document.getElementById('screen');
    const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const picked = rows.map((y) => {
      const line = pixels.subarray(y * c.width * 4, (y + 1) * c.width * 4);
      const parts = [];
      for (let i = 0; i < line.length; i += 0x8000)
        parts.push(String.fromCharCode.apply(null, line.subarray(i, i + 0x8000)));
      return btoa(parts.join(''));
    });
    return {
      width: c.width, height: c.height, hashes: rowHashes(pixels, 4, c.width, c.height), picked,
    };
  }, rowHashes.toString(), rows);
}

// Waits until the canvas shows the screen exactly; returns the last difference seen (pixels
// counted in the rows whose hashes differ).
async function waitForMatch(page) {
  const deadline = Date.now() + BOUND_MS;
  let differing = -1;
  while (Date.now() < deadline) {
    const screen = screenRgb();
    const canvas = await canvasRows(page);
    if (canvas.width === screen.width && canvas.height === screen.height) {
      const screenHashes = rowHashes(screen.rgb, 3, screen.width, screen.height);
      const rows = [];
      screenHashes.forEach((h, y) => { if (h !== canvas.hashes[y]) rows.push(y); });
      if (rows.length === 0) return 0;
      const { picked } = await canvasRows(page, rows);
      differing = 0;
      rows.forEach((y, k) => {
        const line = Buffer.from(picked[k], 'base64');
        for (let x = 0; x < screen.width; x++) {
          const i = 3 * (y * screen.width + x);
          if (screen.rgb[i] !== line[4 * x] || screen.rgb[i + 1] !== line[4 * x + 1] ||
              screen.rgb[i + 2] !== line[4 * x + 2]) differing++;
        }
      });
      // The canvas changed between the two reads: look again at once.
      if (differing === 0) continue;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  return differing;
}

let browser;
let share;
let link;
const logo = [];
let target;

before(async () => {
  assert.ok(SHARE && process.env.DISPLAY, 'PLEXON_SHARE_EXE and DISPLAY are set');
  share = new Child(SHARE, ['--listen', '127.0.0.1:0', '--bandwidth', '2', '--allow-control']);
  const line = await share.line((l) => l.startsWith('browser: '));
  assert.ok(line, `plexon-share printed no browser link: ${share.lines.join(' | ')}`);
  assert.ok(share.lines[0].startsWith('plexon-view "'), 'the first line stays the command');
  link = line.slice('browser: '.length);
  assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/view\/#sid=\d+&key=[0-9a-f]{32}&role=guest$/);
  browser = await puppeteer.launch({
    executablePath: CHROMIUM, headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--window-size=1400,1200'],
  });
});

after(async () => {
  await browser?.close();
  for (const child of logo) child.kill();
  target?.stop();
  share?.stop();
});

test('the canvas shows the screen, before and after a change', async () => {
  const page = await browser.newPage();
  await page.setViewport({ width: 1400, height: 1200 });
  await page.goto(link);
  await page.waitForFunction(() => window.plexonViewer?.state === 'watching',
    { timeout: BOUND_MS });
  assert.equal(await waitForMatch(page), 0, 'canvas equals the screen');

  // Something new on the screen: a window, then moved with xdotool.
  logo.push(spawn('xlogo', ['-title', 'web-e2e-logo', '-geometry', '200x160+40+60'],
    { stdio: 'ignore' }));
  let id = '';
  const deadline = Date.now() + BOUND_MS;
  while (!id && Date.now() < deadline) {
    try {
      id = execFileSync('xdotool', ['search', '--name', 'web-e2e-logo']).toString().trim();
    } catch { await new Promise((r) => setTimeout(r, 200)); }
  }
  assert.ok(id, 'the xlogo window appeared');
  execFileSync('xdotool', ['windowmove', id.split('\n')[0], '300', '250']);
  assert.equal(await waitForMatch(page), 0, 'canvas equals the changed screen');
  // Only the fields needed: the viewer object also holds the decoder and its whole image,
  // which puppeteer would copy value by value.
  const viewer = await page.evaluate(() => {
    const { packets, qid } = window.plexonViewer;
    return { packets, qid };
  });
  assert.ok(viewer.packets > 1);

  // Closing the page leaves the session: the presenter reports the participant gone well
  // before the data server would time it out (30 s).
  const qid = viewer.qid;
  await page.close({ runBeforeUnload: true });
  const left = await share.line((l) => l === `left: guest (qid ${qid})`, 20000);
  assert.ok(left, `no leave line: ${share.lines.join(' | ')}`);
});

test('a wrong key shows a clear message', async () => {
  const page = await browser.newPage();
  await page.goto(link.replace(/key=[0-9a-f]+/, 'key=wrong'));
  await page.waitForFunction(() => window.plexonViewer?.state === 'ended', { timeout: BOUND_MS });
  const text = await page.$eval('#status', (e) => e.textContent);
  assert.match(text, /refused the key/);
  await page.close();
});

// Remote control from the page: the link with askforcontrol=yes, the presenter grants it, and
// the page's pointer, buttons, wheel and keys on a shrunk canvas reach the presenter's X server
// at the image point under the page's pointer.
test('a page in control drives the presenter\'s pointer, buttons, wheel and keys', async () => {
  target = new EventWindow('300x200+700+500');
  assert.ok(await target.line((l) => l.startsWith('Expose event')), 'the xev window is shown');

  const page = await browser.newPage();
  // Smaller than the screen, so that the canvas is shrunk and centred.
  await page.setViewport({ width: 900, height: 800 });
  await page.goto(`${link}&askforcontrol=yes`);
  await page.waitForFunction(() => window.plexonViewer?.state === 'watching' &&
    window.plexonViewer.inControl, { timeout: BOUND_MS });

  // Where an image point lies on the page, from the canvas's own box on the page.
  const box = await page.evaluate(() => {
    const c = document.getElementById('screen');
    const r = c.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height, w: c.width, h: c.height };
  });
  assert.ok(box.width < box.w, 'the canvas is shrunk to fit');
  const onPage = (x, y) => [box.left + (x + 0.5) * box.width / box.w,
    box.top + (y + 0.5) * box.height / box.h];

  // Moves alone (sent by the 200 ms batch) put the presenter's pointer at the image point.
  for (const [x, y] of [[100, 900], [1200, 80], [850, 650]]) {
    await page.mouse.move(...onPage(x, y));
    const at = await pointerNear(x, y);
    assert.ok(at && Math.abs(at[0] - x) <= 1 && Math.abs(at[1] - y) <= 1,
      `the pointer is at ${at} for the image point ${x},${y}`);
  }

  // Buttons, wheel and keys, each answered by the event X delivers to the window.
  const near = (e) => Math.abs(e.x - 850) <= 1 && Math.abs(e.y - 650) <= 1;
  const cases = [
    ['left click', () => page.mouse.click(...onPage(850, 650)),
      (e) => e.type === 'ButtonPress' && e.button === 1 && near(e)],
    ['right click', () => page.mouse.click(...onPage(850, 650), { button: 'right' }),
      (e) => e.type === 'ButtonPress' && e.button === 3 && near(e)],
    ['middle click', () => page.mouse.click(...onPage(850, 650), { button: 'middle' }),
      (e) => e.type === 'ButtonPress' && e.button === 2 && near(e)],
    ['wheel away', () => page.mouse.wheel({ deltaY: -100 }),
      (e) => e.type === 'ButtonPress' && e.button === 4],
    ['wheel toward', () => page.mouse.wheel({ deltaY: 100 }),
      (e) => e.type === 'ButtonPress' && e.button === 5],
    ['key a', () => page.keyboard.press('KeyA'), (e) => e.type === 'KeyPress' && e.keysym === 'a'],
    ['key 7', () => page.keyboard.press('Digit7'), (e) => e.type === 'KeyPress' && e.keysym === '7'],
    ['Enter', () => page.keyboard.press('Enter'),
      (e) => e.type === 'KeyPress' && e.keysym === 'Return'],
    ['left arrow', () => page.keyboard.press('ArrowLeft'),
      (e) => e.type === 'KeyPress' && e.keysym === 'Left'],
  ];
  for (const [what, act, match] of cases) {
    const before = target.events().filter(match).length;
    await act();
    const seen = await target.event(match, before + 1);
    assert.ok(seen, `${what} reached the window: ${JSON.stringify(target.events().slice(-4))}`);
  }
  // A key release follows its press.
  assert.ok(target.events().some((e) => e.type === 'KeyRelease' && e.keysym === 'a'));
  await page.close({ runBeforeUnload: true });
});
