// A viewer in headless Chromium for programs' tests: opens a viewing link as a person would
// (the browser follows its redirect to the browser viewer), waits until the viewer watches and
// its canvas holds at least MIN pixels of the colour RRGGBB, and says so on standard output:
//   "watching", then "colour seen" (or "failed: <why>" and exit status 1).
// It stays in the session until its standard input ends, then closes the page (which leaves the
// session) and the browser.
//   node open_link.mjs LINK RRGGBB [MIN]
import puppeteer from 'puppeteer-core';

const CHROMIUM = process.env.PLEXON_CHROMIUM || '/usr/bin/chromium';
const BOUND_MS = 60000;
const [link, colour, min = '100'] = process.argv.slice(2);

function fail(why) {
  console.log(`failed: ${why}`);
  process.exit(1);
}

if (!link || !/^[0-9a-fA-F]{6}$/.test(colour ?? '')) fail('usage: open_link.mjs LINK RRGGBB [MIN]');
const want = parseInt(colour, 16);

const browser = await puppeteer.launch({
  executablePath: CHROMIUM, headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--window-size=1400,1200'],
});
try {
  const page = await browser.newPage();
  await page.goto(link, { waitUntil: 'load', timeout: BOUND_MS });
  await page.waitForFunction(() => window.plexonViewer?.state === 'watching',
    { timeout: BOUND_MS });
  console.log('watching');
  await page.waitForFunction((rgb, least) => {
    const c = document.querySelector('canvas');
    if (!c || !c.width || !c.height) return false;
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let count = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]) === rgb && ++count >= least)
        return true;
    }
    return false;
  }, { timeout: BOUND_MS, polling: 200 }, want, Number(min));
  console.log('colour seen');
  // Stay in the session until told to go.
  process.stdin.resume();
  await new Promise((resolve) => process.stdin.on('end', resolve));
  await page.close();
} catch (error) {
  console.log(`failed: ${String(error.message ?? error).split('\n')[0]}`);
  process.exitCode = 1;
} finally {
  await browser.close();
}
