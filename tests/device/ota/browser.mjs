// SPDX-License-Identifier: Apache-2.0
// Uploads an update through the device's page (contrib/swupdate/www) in
// headless Chromium, as a person would, and follows the page until it shows
// its verdict; with UPDATE "-" it uploads nothing and follows the next update
// that another starts.
//   node browser.mjs URL UPDATE.swu|- KIND VERDICT LINE SCREENSHOT.png PROFILE_DIR
// KIND is the verdict's kind the page must show (installed, refused,
// changed), VERDICT a text the verdict must hold, LINE a line of the
// device's that must be in its list ("-" for none; "!" before it: in red).
// Prints one JSON line: every value the bar and the label took, in order, the
// verdict, the lines and the commands' output the page listed. Exit 0 when
// the page showed what was expected, else 1 (the JSON's "problems" say why).
import { execFileSync } from 'node:child_process';
import puppeteer from 'puppeteer-core';

const [url, update, kind, verdictText, lineArg, screenshot, profile] = process.argv.slice(2);
if (!profile || !['installed', 'refused', 'changed'].includes(kind)) {
  console.error('usage: node browser.mjs URL UPDATE installed|refused|changed VERDICT LINE SCREENSHOT PROFILE_DIR');
  process.exit(2);
}
const kLoadMs = 120000; // the page, served by the emulated device
const kUpdateMs = 240000; // an upload and a burn under emulation
const line = lineArg === '-' ? null : { text: lineArg.replace(/^!/, ''), error: lineArg.startsWith('!') };

// Users' browsers live in other places than Debian's: take chromium from PATH.
const chromium = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  `--user-data-dir=${profile}`];
// Chromium will not start as root with its sandbox; nobody else loses it.
if (process.getuid?.() === 0) args.push('--no-sandbox');

const browser = await puppeteer.launch({ executablePath: chromium, args, headless: true });
let result = { kind };
try {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 900 });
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
  // Idle once its websocket is open.
  await page.waitForSelector('body[data-phase=idle]', { timeout: kLoadMs });
  // Every value the bar and the label take, as the page changes.
  await page.evaluate(() => {
    window.otaTrace = { bar: [], labels: [] };
    const look = () => {
      const t = window.otaTrace;
      const v = Number(document.querySelector('#bar').getAttribute('aria-valuenow'));
      if (t.bar.at(-1) !== v) t.bar.push(v);
      const l = document.querySelector('#label').textContent;
      if (t.labels.at(-1) !== l) t.labels.push(l);
    };
    new MutationObserver(look).observe(document.body, { attributes: true, subtree: true, childList: true, characterData: true });
  });
  if (update !== '-') {
    const input = await page.waitForSelector('#file', { timeout: kLoadMs });
    await input.uploadFile(update);
    await page.click('#send');
  }
  await page.waitForSelector('body[data-phase=ended]', { timeout: kUpdateMs, polling: 200 });
  // The device's log lines may trail its status: wait for the line looked for.
  if (line) {
    await page.waitForFunction((l) => [...document.querySelectorAll('#lines li')].some(
      (li) => li.textContent.includes(l.text)), { timeout: 30000, polling: 200 }, line).catch(() => {});
  }
  await page.evaluate(() => { document.querySelector('details').open = true; });
  await page.screenshot({ path: screenshot, fullPage: true });
  result = await page.evaluate((k) => ({
    kind: k,
    ...window.otaTrace,
    verdict: { kind: document.querySelector('#verdict').dataset.kind, text: document.querySelector('#verdict').textContent },
    label: document.querySelector('#label').textContent,
    lines: [...document.querySelectorAll('#lines li')].map((li) => ({ text: li.textContent, error: li.className === 'error' })),
    chatter: [...document.querySelectorAll('#chatter li')].map((li) => li.textContent),
  }), kind);
} catch (e) {
  result.error = String(e);
} finally {
  await browser.close();
}

const problems = [];
if (result.error) problems.push(result.error);
const bar = result.bar ?? [];
const labels = result.labels ?? [];
if (result.verdict?.kind !== kind) problems.push(`the verdict is ${result.verdict?.kind}, not ${kind}`);
if (!result.verdict?.text.includes(verdictText)) problems.push(`the verdict does not say "${verdictText}"`);
if (line) {
  const seen = (result.lines ?? []).find((l) => l.text.includes(line.text));
  if (!seen || seen.error !== line.error) problems.push(`no "${line.text}" ${line.error ? 'in red' : 'in black'} among the lines`);
}
// The bar is the burner's bytes: it never goes back.
if (bar.some((v, i) => i > 0 && v < bar[i - 1])) problems.push(`the bar went back: ${bar}`);
// Once a step has begun the flash is changing: no label after it says
// nothing was erased.
const changing = labels.findIndex((l) => l.includes('do not restart'));
if (changing >= 0 && labels.slice(changing).some((l) => l.includes('nothing erased'))) {
  problems.push('a label said nothing was erased after one said the flash was changing');
}
// Commands' output is set apart, never among the device's lines.
if ((result.lines ?? []).some((l) => l.text.includes("can't create directory"))) problems.push("the commands' output is among the lines");
if (kind === 'installed') {
  if (bar.at(-1) !== 100 || bar.length < 6) problems.push(`the bar did not rise to 100 in steps: ${bar}`);
  if (result.label !== 'Burned and verified: 100 %.') problems.push(`the last label is "${result.label}"`);
  if (!(result.chatter ?? []).some((c) => c.includes("can't create directory '/tmp/proc'"))) problems.push("no commands' output set apart");
} else {
  if (bar.at(-1) >= 100) problems.push('the bar reached 100');
  if (kind === 'changed' && !labels.some((l) => l.includes('do not restart'))) problems.push('no label said the flash was changing');
  if (kind === 'refused' && labels.some((l) => l.includes('do not restart'))) problems.push('a label said the flash was changing');
}
result.problems = problems;
console.log(JSON.stringify(result));
process.exit(problems.length ? 1 : 0);
