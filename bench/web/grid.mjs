// Prints the grid's timing figures in headless chromium:
//   interactive   navigation start to the editor being ready
//   first rows    first "rows" record received to the first real row painted
//   jump to end   scrollTop set to the bottom to the last row painted
//   initial JS    bytes of script loaded before Monaco, as served and gzipped
// Against the scripted fake server by default, or QUELT_URL (a running quelt
// whose environment connection can run generate_series).
//
//   node bench/web/grid.mjs [rows]

import { gzipSync } from 'node:zlib';
import { launch } from '../../tests/e2e/browser.mjs';
import { startFakeApi } from '../../tests/e2e/fake-api.mjs';

const rows = Number(process.argv[2] ?? 1_000_000);
const fake = process.env.QUELT_URL ? null : await startFakeApi();
const url = process.env.QUELT_URL ?? fake.url;
const browser = await launch();
const page = await browser.context.newPage();
page.on('crash', () => console.log('page crashed'));
page.on('pageerror', (e) => console.log('page error:', e.message));
if (process.env.QUELT_DEBUG) page.on('console', (m) => console.log('console:', m.text()));

const scripts = [];
page.on('response', async (r) => {
  if (r.request().resourceType() !== 'script') return;
  const body = await r.body().catch(() => Buffer.alloc(0));
  scripts.push({ url: r.url(), size: body.length, gzip: gzipSync(body).length });
});

// The first tab in the page, seen from inside it (the harness's own polling
// would add its delay).
await page.addInitScript(() => {
  new MutationObserver((_, obs) => {
    if (document.querySelector('.tab-strip .tab')) {
      window.__shellAt = performance.now();
      obs.disconnect();
    }
  }).observe(document, { childList: true, subtree: true });
});
await page.goto(url);
await page.waitForSelector('.tab-strip .tab');
const interactive = await page.evaluate(() => window.__shellAt);
await page.waitForSelector('.editor-host .monaco-editor');
const editorReady = await page.evaluate(() => performance.now());
const initial = scripts.filter((s) => !/monaco|xterm|worker/.test(s.url));
const beforeMonaco = initial.reduce((a, s) => a + s.size, 0);
const beforeMonacoGzip = initial.reduce((a, s) => a + s.gzip, 0);

await page.click('.editor-host .monaco-editor .view-lines');
await page.keyboard.press('Control+A');
await page.keyboard.type(`select g as id, md5(g::text) as name, g * 1.5 as amount, now() as created from generate_series(1, ${rows}) g`);
// Close the suggestions, select the text, run it.
await page.keyboard.press('Escape');
await page.keyboard.press('Control+A');
await page.keyboard.press('Control+Enter');
// From the app's mark at the first rows batch to the frame that shows a row.
const firstPaint = await page.evaluate(
  () =>
    new Promise((resolve) => {
      const tick = () => {
        const mark = performance.getEntriesByName('quelt:first-rows').at(-1);
        if (mark && document.querySelector('.grid tr.row:not(.placeholder) td[data-c="0"]'))
          requestAnimationFrame(() => resolve(performance.now() - mark.startTime));
        else requestAnimationFrame(tick);
      };
      tick();
    }),
);
await page.waitForFunction((n) => document.querySelector('.stmt header')?.textContent.includes(n.toLocaleString('en-US') + ' rows'), rows, { timeout: 600_000 });
const jump = await page.evaluate(
  (n) =>
    new Promise((resolve) => {
      const g = document.querySelector('.grid');
      const t0 = performance.now();
      g.scrollTop = g.scrollHeight;
      const tick = () => {
        const last = [...document.querySelectorAll('.grid tr.row:not(.placeholder)')].at(-1);
        if (last?.querySelector('td[data-c="0"]')?.textContent.trim() === String(n)) resolve(performance.now() - t0);
        else requestAnimationFrame(tick);
      };
      tick();
    }),
  rows,
);
const domRows = await page.locator('.grid tr.row').count();

console.log(`server: ${fake ? 'scripted fake' : url}`);
console.log(`interactive (shell up): ${interactive.toFixed(0)} ms; editor ready: ${editorReady.toFixed(0)} ms`);
console.log(`initial JS before Monaco: ${(beforeMonaco / 1024).toFixed(1)} KiB, ${(beforeMonacoGzip / 1024).toFixed(1)} KiB gzip`);
console.log(`first rows painted after the first rows record: ${firstPaint.toFixed(1)} ms`);
console.log(`jump to row ${rows.toLocaleString('en-US')}: ${jump.toFixed(1)} ms`);
console.log(`rows in the DOM: ${domRows}`);

await browser.close();
await fake?.close();
