// SPDX-License-Identifier: Apache-2.0
// Uploads an update through SWUpdate's web page in headless Chromium, as a
// person would, and follows the page until it shows the outcome.
//   node browser.mjs URL UPDATE.swu success|failure SCREENSHOT.png PROFILE_DIR
// Prints one JSON line: the progress bar's values in order, the outcome the
// page showed and its messages. Exit 0 when the page showed the expected
// outcome (for success: the bar at 100 % and the success message), else 1.
import { execFileSync } from 'node:child_process';
import puppeteer from 'puppeteer-core';

const [url, update, expected, screenshot, profile] = process.argv.slice(2);
if (!profile || !['success', 'failure'].includes(expected)) {
  console.error('usage: node browser.mjs URL UPDATE success|failure SCREENSHOT PROFILE_DIR');
  process.exit(2);
}
const kLoadMs = 120000; // the page, served by the emulated device
const kUpdateMs = 240000; // an upload and a burn under emulation

// Users' browsers live in other places than Debian's: take chromium from PATH.
const chromium = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--user-data-dir=${profile}`];
// Chromium will not start as root with its sandbox; nobody else loses it.
if (process.getuid?.() === 0) args.push('--no-sandbox');

const browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });
let result = { expected, bar: [], outcome: null, messages: [] };
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 1000, height: 1100 });
  // The device may still be starting its server: retry until it answers.
  const until = Date.now() + kLoadMs;
  for (;;) {
    try {
      await page.goto(url, { waitUntil: 'load', timeout: 10000 });
      break;
    } catch (e) {
      if (Date.now() > until) throw e;
      await new Promise((r) => setTimeout(r, 500));
    }
  }
  // The page shows "Update not started." once its websocket is open.
  await page.waitForSelector('#swu-idle', { visible: true, timeout: kLoadMs });
  // Record every value of the progress bar and the first outcome shown, as
  // the page changes (a later DONE status hides the outcome again).
  await page.evaluate(() => {
    const bar = document.querySelector('#swu-progress-bar');
    window.otaTrace = { bar: [], outcome: null };
    const look = () => {
      const v = bar.getAttribute('aria-valuenow');
      const t = window.otaTrace;
      if (v !== null && t.bar[t.bar.length - 1] !== Number(v)) t.bar.push(Number(v));
      for (const [id, name] of [['#swu-success', 'success'], ['#swu-failure', 'failure']]) {
        const el = document.querySelector(id);
        if (!t.outcome && el.style.display !== 'none') {
          t.outcome = { name, text: el.textContent.trim(), bar: bar.getAttribute('aria-valuenow') };
        }
      }
    };
    new MutationObserver(look).observe(document.body, { attributes: true, subtree: true, childList: true });
  });
  const input = await page.waitForSelector('input.dz-hidden-input', { timeout: kLoadMs });
  await input.uploadFile(update);
  await page.waitForFunction(() => window.otaTrace.outcome !== null, { timeout: kUpdateMs, polling: 200 });
  if (expected === 'success') {
    await page.waitForFunction(
      () => document.querySelector('#swu-progress-bar').getAttribute('aria-valuenow') === '100',
      { timeout: 30000, polling: 200 }).catch(() => {});
  }
  // Messages come on the same websocket: give the last ones a moment.
  await new Promise((r) => setTimeout(r, 1500));
  // Open the messages panel so that the screenshot shows them.
  await page.evaluate(() => document.querySelector('#collapseMessages')?.classList.add('show'));
  await page.screenshot({ path: screenshot, fullPage: true });
  const trace = await page.evaluate(() => ({
    ...window.otaTrace,
    final: document.querySelector('#swu-progress-bar').getAttribute('aria-valuenow'),
    messages: [...document.querySelectorAll('#messages p')].map((p) => ({
      text: p.textContent, error: p.classList.contains('text-danger') })),
  }));
  result = { expected, ...trace };
} catch (e) {
  result.error = String(e);
} finally {
  await browser.close();
}
console.log(JSON.stringify(result));
const bar = result.bar;
// The bar rises twice: as SWUpdate copies the image to the handler, checking
// its sha256, then as the burner burns it. Each rise must be steady and the
// last must reach 100.
const rises = [];
for (const v of bar) {
  if (rises.length === 0 || v < rises[rises.length - 1].at(-1)) rises.push([]);
  rises[rises.length - 1].push(v);
}
const rising = rises.length >= 1 && rises.length <= 2 && rises.at(-1).at(-1) === 100 &&
  rises.at(-1).length >= 6;
const ok = result.outcome?.name === expected &&
  (expected === 'failure' ||
   (result.outcome.text === 'Updated successfully.' && bar.includes(100) && rising));
process.exit(ok ? 0 : 1);
