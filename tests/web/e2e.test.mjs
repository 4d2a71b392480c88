// The browser viewer end to end: plexon-share on the X server with its embedded data server,
// the page opened in headless Chromium at the link the program prints, the canvas compared
// pixel for pixel with the screen (which never holds the cursor, nor does the canvas), before
// and after an xdotool change; a wrong key; closing the page leaves the session.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createInterface } from 'node:readline';
import puppeteer from 'puppeteer-core';

const SHARE = process.env.PLEXON_SHARE_EXE;
const CHROMIUM = process.env.PLEXON_CHROMIUM || '/usr/bin/chromium';
const BOUND_MS = 60000;

// plexon-share as a child, its output as lines to wait on.
class Share {
  constructor(args) {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(SHARE, args, { stdio: ['ignore', 'pipe', 'inherit'] });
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

async function canvasRgb(page) {
  const { width, height, data } = await page.evaluate(() => {
    const c = document.getElementById('screen');
    const pixels = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let text = '';
    for (let i = 0; i < pixels.length; i += 4)
      text += String.fromCharCode(pixels[i], pixels[i + 1], pixels[i + 2]);
    return { width: c.width, height: c.height, data: btoa(text) };
  });
  return { width, height, rgb: new Uint8Array(Buffer.from(data, 'base64')) };
}

// Waits until the canvas shows the screen exactly; returns the last difference seen.
async function waitForMatch(page) {
  const deadline = Date.now() + BOUND_MS;
  let differing = -1;
  while (Date.now() < deadline) {
    const screen = screenRgb();
    const canvas = await canvasRgb(page);
    if (canvas.width === screen.width && canvas.height === screen.height) {
      differing = 0;
      for (let i = 0; i < screen.rgb.length; i += 3) {
        if (screen.rgb[i] !== canvas.rgb[i] || screen.rgb[i + 1] !== canvas.rgb[i + 1] ||
            screen.rgb[i + 2] !== canvas.rgb[i + 2]) differing++;
      }
      if (differing === 0) return 0;
    }
    await new Promise((r) => setTimeout(r, 250));
  }
  return differing;
}

let browser;
let share;
let link;
const logo = [];

before(async () => {
  assert.ok(SHARE && process.env.DISPLAY, 'PLEXON_SHARE_EXE and DISPLAY are set');
  share = new Share(['--listen', '127.0.0.1:0', '--bandwidth', '2']);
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
  const viewer = await page.evaluate(() => ({ ...window.plexonViewer }));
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
