// Loads the built page from a small static server with a scripted API and
// walks the main road: editor, a run, rows in the grid, paging to the end of
// a large result, an edit, a refused edit, an error with its position,
// cancel, and both themes. Screenshots go to QUELT_SCREENSHOTS when set.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { requireChromium, screenshotsDir, launch, watchErrors, until, WAIT } from './browser.mjs';
import { DIST, startFakeApi } from './fake-api.mjs';

const dist = join(DIST, 'index.html');
requireChromium();
const shots = screenshotsDir();

let api, browser, page, errors;

before(async () => {
  assert.ok(existsSync(dist), `${dist} is missing: build the web app first (npm run build in web/)`);
  api = await startFakeApi();
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
});

after(async () => {
  await browser?.close();
  await api?.close();
});

async function shot(name) {
  if (shots) await page.screenshot({ path: join(shots, `${name}.png`) });
}

async function typeAndRun(sql) {
  await page.click('.editor-host .monaco-editor .view-lines');
  await page.keyboard.press('Control+A');
  await page.keyboard.type(sql);
  await page.keyboard.press('Control+Enter');
}

test('page loads with the editor', async () => {
  await page.goto(api.url);
  await page.waitForSelector('.editor-host .monaco-editor');
  assert.equal(await page.title(), 'shop');
  await shot('empty');
});

test('a run shows rows, and paging reaches the last of a million rows', async () => {
  await typeAndRun('select * from generate_series(1, 1000000)');
  await page.waitForSelector('.grid tr.row:not(.placeholder) td[data-c="1"]');
  const header = await page.textContent('.stmt header');
  assert.match(header, /SELECT 1000000/);
  assert.match(header, /1,000,000 rows/);
  // Only the window is in the DOM.
  const rendered = await page.locator('.grid tr.row').count();
  assert.ok(rendered < 200, `rendered ${rendered} rows`);
  await shot('results');

  await page.$eval('.grid', (el) => (el.scrollTop = el.scrollHeight));
  await page.waitForFunction(() => {
    const rows = [...document.querySelectorAll('.grid tr.row:not(.placeholder)')];
    return rows.at(-1)?.querySelector('td[data-c="0"]')?.textContent.trim() === '1000000';
  }, null, { timeout: WAIT });
  const last = await page.$$eval('.grid tr.row:not(.placeholder)', (trs) => trs.at(-1).querySelector('td[data-c="0"]').textContent.trim());
  assert.equal(last, '1000000');
});

test('Ctrl+End shows the last row whole; the in-cell editor shows the column\'s width of text and more', async () => {
  // The same checks the desktop smoke test runs in WebKitGTK.
  await page.addScriptTag({ path: fileURLToPath(new URL('./layout-probe.js', import.meta.url)) });
  for (const size of [{ width: 1360, height: 820 }, { width: 1920, height: 1080 }]) {
    await page.setViewportSize(size);
    // Column 1 holds short names: what is typed outgrows the column.
    const r = await page.evaluate(() => window.queltGridCheck({ editRow: 2, editCol: 1, type: 'Edited 10535 and then some more' }));
    assert.deepEqual(r.problems, [], JSON.stringify(r));
    assert.equal(r.end.rowCount, 1_000_000);
    assert.equal(r.end.scroll.top, r.end.scroll.max, 'the scroll bar ends at the bottom');
    assert.ok(r.editor.input >= r.editor.column, JSON.stringify(r.editor));
  }
  await page.setViewportSize({ width: 1360, height: 820 });
  await page.keyboard.press('Control+End');
  await page.dblclick('.grid td[data-r="999999"][data-c="1"]');
  await page.fill('.grid .editor textarea', 'Edited 10535');
  await shot('grid-editor');
  await page.keyboard.press('Escape');
});

test('the editor draws in the bundled Droid Sans Mono', async () => {
  const r = await page.evaluate(() => window.queltFontCheck());
  assert.deepEqual(r.problems, [], JSON.stringify(r));
  assert.match(r.family, /^Menlo, Monaco, Consolas, "Droid Sans Mono", "Courier New", monospace/);
});

test('an edit is saved; an edit of a row changed elsewhere is refused and not shown', async () => {
  await page.$eval('.grid', (el) => (el.scrollTop = 0));
  await page.waitForSelector('.grid td[data-r="1"][data-c="1"]');
  await page.dblclick('.grid td[data-r="1"][data-c="1"]');
  await page.fill('.grid .editor textarea', 'Edited');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.grid td[data-r="1"][data-c="1"]')?.textContent.trim() === 'Edited');
  const mut = api.state.requests.filter((r) => r.path.endsWith('/mutate'));
  assert.deepEqual(mut.at(-1).body.set, [{ column: 'name', value: 'Edited' }]);

  // Row 13 is "changed elsewhere": the fake answers 0 rows affected.
  const before = await page.textContent('.grid td[data-r="12"][data-c="1"]');
  await page.dblclick('.grid td[data-r="12"][data-c="1"]');
  await page.fill('.grid .editor textarea', 'Lost');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.bottom .entry.error');
  const logText = await page.textContent('.bottom .entries');
  assert.match(logText, /No row was changed: it was modified or deleted elsewhere/);
  await page.keyboard.press('Escape');
  assert.equal((await page.textContent('.grid td[data-r="12"][data-c="1"]')).trim(), before.trim());
});

test('an error shows with its position', async () => {
  await typeAndRun('selec 1 -- error');
  // The results show "running…" until the run's error arrives.
  await page.waitForFunction(() => /syntax error at or near/.test(document.querySelector('.results')?.textContent ?? ''), null, {
    timeout: WAIT,
  });
  const text = await page.textContent('.results');
  assert.match(text, /syntax error at or near/);
  assert.match(text, /at character 1/);
  await shot('error');
});

test('cancel ends a running query', async () => {
  await typeAndRun('select pg_sleep(60), * from generate_series(1, 5000)');
  await page.waitForSelector('button:has-text("Cancel")');
  await page.click('.toolbar button:has-text("Cancel")');
  await page.waitForFunction(() => document.querySelector('.results .stmt-error')?.textContent.includes('query canceled'));
  assert.equal(await page.locator('.toolbar button:has-text("Run")').count(), 1);
});

test('the light theme applies to the page and the editor', async () => {
  await page.evaluate(() => window.__queltStore.settings.setTheme('light'));
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  const bg = await page.$eval('.editor-host .monaco-editor .monaco-editor-background', (el) => getComputedStyle(el).backgroundColor);
  assert.equal(bg, 'rgb(244, 245, 248)');
  await typeAndRun('select * from generate_series(1, 200)');
  await page.waitForSelector('.grid tr.row:not(.placeholder)');
  await shot('results-light');
  await page.evaluate(() => window.__queltStore.settings.setTheme('dark'));
});

test('Cut and Copy wait for a selection; the connection button shows the leading text', async () => {
  await page.click('.editor-host .monaco-editor .view-lines');
  await page.keyboard.press('End');
  const cut = page.locator('.toolbar button[title^="Cut ("]');
  const copy = page.locator('.toolbar button[title^="Copy ("]');
  await until(async () => (await cut.isDisabled()) && (await copy.isDisabled()), 'Cut and Copy off without a selection');
  await page.keyboard.press('Shift+Home');
  await until(async () => !(await cut.isDisabled()) && !(await copy.isDisabled()), 'Cut and Copy on with a selection');
  const label = (await page.textContent('.toolbar .conn')).replace('▾', '').trim();
  const name = await page.evaluate(() => {
    const s = window.__queltStore;
    return s.connections.byId(s.tabs.connId(s.tabs.active)).name;
  });
  // As the Connections panel leads with it: "sample (env)" of the database sample reads "sample".
  assert.equal(name, 'sample (env)');
  assert.equal(label, 'sample');
});

test('a tab dropped on the empty part of the strip moves to the end', async () => {
  await page.evaluate(() => {
    const s = window.__queltStore;
    s.tabs.newTab('select 2', 'second', null);
    s.tabs.newTab('select 3', 'third', null);
    s.tabs.activeId = s.tabs.list[0].id;
  });
  const titles = () => page.$$eval('.tab-strip .tab .title', (els) => els.map((e) => e.textContent));
  const first = (await titles())[0];
  const box = await page.locator('.tab-strip .tab').first().boundingBox();
  const strip = await page.locator('.tab-strip').boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width / 2 + 20, box.y + box.height / 2, { steps: 3 });
  await page.mouse.move(strip.x + strip.width - 40, box.y + box.height / 2, { steps: 5 });
  await page.mouse.up();
  await until(async () => (await titles()).at(-1) === first, 'the tab at the end');
});

test('page hide sends the goodbye beacon for live sessions', async () => {
  const n = api.state.requests.length;
  await page.goto('about:blank');
  const paths = await until(() => {
    const p = api.state.requests.slice(n).map((r) => r.path);
    return p.includes('/api/sessions/goodbye') && p;
  }, 'the goodbye beacon');
  assert.ok(paths.includes('/api/sessions/goodbye'), paths.join(' '));
  assert.deepEqual(errors, []);
});
