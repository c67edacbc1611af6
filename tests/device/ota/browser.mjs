// SPDX-License-Identifier: Apache-2.0
// Uploads an update through SWUpdate's web page in headless Chromium, as a
// person would, and follows the page until it shows the outcome.
//   node browser.mjs URL UPDATE.swu success|failure SCREENSHOT.png PROFILE_DIR
// Prints one JSON line: the progress bar's values in order, the outcome the
// page showed and its messages, and the page's last state. Exit 0 when the
// page showed the expected outcome (for success: the bar at 100 % and the
// success message, for failure the burner's refusal in red), else 1.
//
// SWUpdate follows its SUCCESS or FAILURE with a DONE status within moments,
// and the page then hides the outcome behind "Restarting system.". So the
// page's websocket holds every status and step message that comes after the
// outcome (its log messages still pass) until the screenshot is taken: the
// screenshot shows the page as it was when the outcome came, with the line
// the test checks. Then the held messages are let through and the page's last
// state is recorded too.
import { execFileSync } from 'node:child_process';
import puppeteer from 'puppeteer-core';

const [url, update, expected, screenshot, profile] = process.argv.slice(2);
if (!profile || !['success', 'failure'].includes(expected)) {
  console.error('usage: node browser.mjs URL UPDATE success|failure SCREENSHOT PROFILE_DIR');
  process.exit(2);
}
const kLoadMs = 120000; // the page, served by the emulated device
const kUpdateMs = 240000; // an upload and a burn under emulation
// The line each outcome is shown with: the burner's, on the page.
const kLine = {
  success: { text: 'imgwrite: Maintenance_upgrade_fw_end', error: false },
  failure: { text: 'imgwrite: Maintenance_crc_err', error: true },
}[expected];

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
  await page.evaluateOnNewDocument(() => {
    const Native = window.WebSocket;
    window.otaHold = { on: false, queue: [], release: null };
    window.WebSocket = function (...args) {
      const ws = new Native(...args);
      let handler = null;
      Object.defineProperty(ws, 'onmessage', { get: () => handler, set: (fn) => { handler = fn; } });
      const hold = window.otaHold;
      hold.release = () => {
        hold.on = false;
        for (const ev of hold.queue.splice(0)) handler?.call(ws, ev);
      };
      ws.addEventListener('message', (ev) => {
        let msg = {};
        try { msg = JSON.parse(ev.data); } catch (e) { /* passed on as it is */ }
        if (hold.on && msg.type !== 'message') { hold.queue.push(ev); return; }
        handler?.call(ws, ev);
        if (msg.type === 'status' && (msg.status === 'SUCCESS' || msg.status === 'FAILURE')) hold.on = true;
      });
      return ws;
    };
    window.WebSocket.prototype = Native.prototype;
    Object.assign(window.WebSocket, { CONNECTING: 0, OPEN: 1, CLOSING: 2, CLOSED: 3 });
  });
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
  // The log messages may trail the status: wait for the burner's line.
  await page.waitForFunction((line) => [...document.querySelectorAll('#messages p')].some(
    (p) => p.textContent.includes(line.text) && p.classList.contains('text-danger') === line.error),
  { timeout: 30000, polling: 200 }, kLine).catch(() => {});
  // The messages panel open, and the whole page in the picture: its full
  // height as the viewport, since the page is taller than any screen.
  await page.evaluate(() => document.querySelector('#collapseMessages')?.classList.add('show'));
  const height = await page.evaluate(() => Math.ceil(document.documentElement.scrollHeight));
  await page.setViewport({ width: 1000, height: Math.max(1100, height) });
  await page.screenshot({ path: screenshot, fullPage: true });
  const seen = await page.evaluate(() => ({
    ...window.otaTrace,
    shown: [...document.querySelectorAll('.alert')].filter((e) => e.style.display !== 'none')
      .map((e) => e.textContent.trim()),
    value: document.querySelector('#swu-progress-value')?.textContent,
    messages: [...document.querySelectorAll('#messages p')].map((p) => ({
      text: p.textContent, error: p.classList.contains('text-danger') })),
  }));
  // What the page ends with once SWUpdate's last messages are through.
  await page.evaluate(() => window.otaHold.release?.());
  await page.waitForFunction(() => document.querySelector('#swu-done')?.style.display !== 'none',
    { timeout: 30000, polling: 200 }).catch(() => {});
  const last = await page.evaluate(() => ({
    shown: [...document.querySelectorAll('.alert')].filter((e) => e.style.display !== 'none')
      .map((e) => e.textContent.trim()),
    bar: document.querySelector('#swu-progress-bar').getAttribute('aria-valuenow'),
    value: document.querySelector('#swu-progress-value')?.textContent,
  }));
  result = { expected, ...seen, last };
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
const line = (result.messages ?? []).find((m) => m.text.includes(kLine.text));
const ok = result.outcome?.name === expected && line?.error === kLine.error &&
  (result.shown ?? []).includes(expected === 'success' ? 'Updated successfully.' : 'Update failed.') &&
  (expected === 'failure' ||
   (result.outcome.text === 'Updated successfully.' && bar.includes(100) && rising));
process.exit(ok ? 0 : 1);
