// The browser viewer's benchmarks in Debian's headless Chromium, run by hand under an X server:
//
//   cmake --build BUILD --target plexon-share web_fixture x_pad viewer_latency_bench
//   DISPLAY=:N PLEXON_BUILD=BUILD node bench/browser_bench.mjs
//
// (puppeteer-core comes from tests/web's modules: scripts/setup.sh installs them.)
//   decode+draw  a full 1920x1080 32-bit update as the presenter's encoder writes it (web_fixture
//                --full), parsed by decoder.js and drawn by screen.js on the page's canvas, one
//                pixel read back so that the drawing is done; p50/p95 over 30
//                                                                      [goal p50 <= 30 ms]
//   X -> canvas  x_pad's 80x80 window on the presenter's display filled with a new colour, to
//                that colour on the page's canvas (plexon-share, its loopback data server, the
//                page at the link it prints); p50/p95 over 60 draws, each 0-60 ms after the last
//   native       bench/viewer_latency_bench run right after on the same display: the same
//                drawing to the native viewer's back buffer, and its click round trip
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..');
const puppeteer = createRequire(path.join(repo, 'tests', 'web', 'package.json'))('puppeteer-core');
const build = path.resolve(process.env.PLEXON_BUILD || path.join(repo, 'build'));
const CHROMIUM = process.env.PLEXON_CHROMIUM || '/usr/bin/chromium';
const BOUND_MS = 30000;
const now = () => performance.timeOrigin + performance.now(); // the page uses the same clock

function report(what, values, goalP50 = 0) {
  if (!values.length) return console.log(`  ${what.padEnd(44)} no samples`);
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`  ${what.padEnd(44)} p50 ${at(0.5).toFixed(3).padStart(8)}  p95 ` +
    `${at(0.95).toFixed(3).padStart(8)}  max ${sorted.at(-1).toFixed(3).padStart(8)} ms  ` +
    `(n=${sorted.length})`);
  if (goalP50 > 0)
    console.log(`  goal p50 <= ${goalP50} ms: ${at(0.5) <= goalP50 ? 'met' : 'MISSED'}`);
  return { p50: at(0.5), p95: at(0.95) };
}

// A child program, its output as lines to wait on.
class Child {
  constructor(program, args, stdin = 'ignore') {
    this.lines = [];
    this.waiters = [];
    this.child = spawn(program, args, { stdio: [stdin, 'pipe', 'inherit'] });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of this.waiters.splice(0)) w();
    });
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    this.child.on('exit', () => { for (const w of this.waiters.splice(0)) w(); });
  }
  async line(predicate, bound = BOUND_MS) {
    const deadline = Date.now() + bound;
    for (;;) {
      const found = this.lines.find(predicate);
      if (found) return found;
      if (this.child.exitCode !== null || Date.now() > deadline)
        throw new Error(`${this.child.spawnfile}: no such line: ${this.lines.join(' | ')}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 1000);
      });
    }
  }
}

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function decodeAndDraw(browser, origin) {
  const dir = mkdtempSync(path.join(tmpdir(), 'plexon-browser-bench-'));
  const file = path.join(dir, 'full-1080p.bin');
  execFileSync(path.join(build, 'web', 'web_fixture'), ['--full', '1920', '1080', file]);
  const packet = readFileSync(file).toString('base64');
  rmSync(dir, { recursive: true });

  const page = await browser.newPage();
  await page.setViewport({ width: 1920, height: 1080 });
  await page.goto(`${origin}/view/`); // no session named: the page only serves the modules
  const times = await page.evaluate(async (packetBase64) => {
    const { Decoder } = await import('/view/decoder.js');
    const { Screen } = await import('/view/screen.js');
    document.body.replaceChildren();
    const stage = document.createElement('div');
    stage.style.cssText = 'position:absolute;inset:0';
    const canvas = document.createElement('canvas');
    const cursor = document.createElement('canvas');
    stage.append(canvas, cursor);
    document.body.append(stage);
    const screen = new Screen(canvas, cursor, stage);
    const decoder = new Decoder({ resized: (w, h) => screen.resize(w, h) });
    const text = atob(packetBase64);
    const packet = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) packet[i] = text.charCodeAt(i);
    const out = [];
    for (let i = 0; i < 31; i++) {
      const start = performance.now();
      const result = decoder.parse(packet);
      screen.draw(decoder, result.dirty, result.cursor);
      canvas.getContext('2d').getImageData(1919, 1079, 1, 1);
      if (i > 0) out.push(performance.now() - start); // the first one allocates the images
      if (result.dirty.length === 0 || decoder.width !== 1920) throw new Error('nothing drawn');
    }
    return out;
  }, packet);
  await page.close();
  console.log('== decode and draw of a full 1920x1080 32-bit update in headless Chromium');
  console.log(`  packet ${(packet.length * 3 / 4 / 1e6).toFixed(1)} MB`);
  return report('decoder.parse + screen.draw + read back', times, 30);
}

async function drawingToCanvas(browser) {
  const share = new Child(path.join(build, 'apps', 'plexon-share', 'plexon-share'),
    ['--listen', '127.0.0.1:0', '--bandwidth', '2']);
  const pad = new Child(path.join(build, 'bench', 'x_pad'), ['200', '150', '80'], 'pipe');
  try {
    const link = (await share.line((l) => l.startsWith('browser: '))).slice(9);
    await pad.line((l) => l === 'ready');
    // Fills the pad and waits until the X server has done it.
    const fill = async (colour) => {
      const hex = colour.toString(16).padStart(6, '0');
      const from = pad.lines.length;
      pad.child.stdin.write(`${hex}\n`);
      await pad.line((l, i) => i >= from && l === `filled ${hex}`);
    };

    const page = await browser.newPage();
    await page.setViewport({ width: 1400, height: 1200 });
    // Every drawing of the screen canvas checks the pixel the benchmark waits for, and notes
    // when it first shows the colour.
    await page.evaluateOnNewDocument(() => {
      const put = CanvasRenderingContext2D.prototype.putImageData;
      CanvasRenderingContext2D.prototype.putImageData = function (...args) {
        put.apply(this, args);
        const want = window.benchWant;
        if (!want || want.seenAt || this.canvas.id !== 'screen') return;
        const p = this.getImageData(want.x, want.y, 1, 1).data;
        if (((p[0] << 16) | (p[1] << 8) | p[2]) === want.colour)
          want.seenAt = performance.timeOrigin + performance.now();
      };
    });
    await page.goto(link);
    await page.waitForFunction(() => window.plexonViewer?.state === 'watching',
      { timeout: BOUND_MS });

    let seed = 7;
    const random = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) >>> 8;
    const draws = [];
    for (let i = -1; i < 60; i++) {
      const colour = (random() & 0xffffff) | 0x010101;
      await page.evaluate((c) => { window.benchWant = { x: 240, y: 190, colour: c, seenAt: 0 }; },
        colour);
      const start = now();
      await fill(colour);
      await page.waitForFunction(() => window.benchWant.seenAt > 0, { timeout: BOUND_MS });
      const seenAt = await page.evaluate(() => window.benchWant.seenAt);
      if (i >= 0) draws.push(seenAt - start); // the first one waits for the first full image
      await pause(random() % 60);
    }
    await page.close();
    console.log('== X drawing to the browser canvas, through the loopback data server');
    return report('XFillRectangle -> page canvas', draws);
  } finally {
    pad.child.stdin.end();
    share.child.kill('SIGINT');
    await Promise.all([pad.exited, share.exited]);
  }
}

async function nativeViewer() {
  console.log('== the native viewer on the same display (viewer_latency_bench)');
  const bench = new Child(path.join(build, 'bench', 'viewer_latency_bench'), []);
  await bench.exited;
  const lines = bench.lines.filter((l) => l.startsWith('  ')); // its figures, not its logs
  for (const l of lines) console.log(l);
  const m = /back buffer\s+p50\s+([\d.]+)\s+p95\s+([\d.]+)/.exec(lines.join('\n'));
  return m ? { p50: Number(m[1]), p95: Number(m[2]) } : null;
}

if (!process.env.DISPLAY) {
  console.log('browser_bench: no X display (DISPLAY): skipped');
  process.exit(0);
}
const browser = await puppeteer.launch({
  executablePath: CHROMIUM, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--window-size=1920,1200'],
});
let web;
try {
  // The modules come from a data server: plexon-share's, which serves /view/.
  const share = new Child(path.join(build, 'apps', 'plexon-share', 'plexon-share'),
    ['--listen', '127.0.0.1:0', '--bandwidth', '2']);
  const origin = new URL((await share.line((l) => l.startsWith('browser: '))).slice(9)).origin;
  try {
    await decodeAndDraw(browser, origin);
  } finally {
    share.child.kill('SIGINT');
    await share.exited;
  }
  web = await drawingToCanvas(browser);
} finally {
  await browser.close();
}
const native = await nativeViewer();
console.log('== X drawing to the picture shown, side by side');
const figure = (f, key) => (f ? f[key].toFixed(1) : '-').padStart(7);
const row = (what, f) =>
  console.log(`  ${what.padEnd(28)} p50 ${figure(f, 'p50')}  p95 ${figure(f, 'p95')} ms`);
row('browser viewer (canvas)', web);
row('native viewer (back buffer)', native);
