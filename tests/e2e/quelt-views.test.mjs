// The core views against a real `quelt` and the test cluster: save a new
// connection, test it, open a tab on it and run, see a failed test land in
// the Log panel, change a setting in each scope, then reload the page and
// find the tabs and the log again.
//
// Needs QUELT_BIN and the QUELT_TEST_PG* variables; without them it reports
// itself skipped (exit 77). The program is copied into a temporary home so
// that its global directory (beside the executable) starts empty every run.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, until, watchErrors, WAIT } from './browser.mjs';
import { pg, startQuelt } from './quelt-proc.mjs';

const connName = `e2e-${process.pid}-${Date.now().toString(36)}`;
let quelt, url, browser, page, errors;

before(async () => {
  quelt = await startQuelt({ name: 'views' });
  url = quelt.url;
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
});

after(async () => {
  await browser?.close();
  await quelt?.stop();
});

const apiGet = (path) => page.evaluate((p) => fetch(p).then((r) => r.json()), path);

test('a new connection is saved, tested and listed', async () => {
  await page.goto(url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.keyboard.press('F2');
  await page.click('button[title="New connection"]');
  await page.waitForSelector('form.editor');
  await page.fill('form.editor input[placeholder="Local dev"]', connName);
  await page.fill('form.editor input[placeholder="localhost"]', pg.host);
  await page.fill('form.editor .port input', String(pg.port));
  await page.fill('form.editor input[placeholder="postgres"]', pg.db);
  const user = page.locator('form.editor label.f:has-text("User") input');
  await user.fill(pg.user);
  await page.click('form.editor .foot button:has-text("Test")');
  await page.waitForSelector('form.editor .result.ok', { timeout: WAIT });
  assert.match(await page.textContent('form.editor .result'), /^Connected: PostgreSQL \d+/);
  await page.click('form.editor button.primary');
  await page.waitForSelector(`[data-conn-row]:has-text("${connName}")`);
  const list = await apiGet('/api/connections');
  const saved = list.find((c) => c.name === connName);
  assert.ok(saved, 'the saved connection is listed by the server');
  assert.equal(saved.database, pg.db);
  assert.ok(saved.connectCount >= 1, 'the test counted as a connect');
});

test('a tab on the connection runs a query', async () => {
  await page.click('form.editor button:has-text("New script")');
  await page.waitForSelector('.editor-host .monaco-editor');
  await page.click('.editor-host .monaco-editor .view-lines');
  await page.keyboard.type('select 40 + 2 as answer');
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Control+Enter');
  await page.waitForFunction(() => document.querySelector('.grid td[data-r="0"][data-c="0"]')?.textContent.trim() === '42', null, {
    timeout: WAIT,
  });
  const chip = await page.textContent('.status .chip');
  assert.match(chip, new RegExp(connName));
});

test('a failed test lands in the Log panel', async () => {
  await page.click(`[data-conn-row]:has-text("${connName}")`);
  await page.waitForSelector('form.editor');
  await page.fill('form.editor .port input', '1');
  await page.click('form.editor .foot button:has-text("Test")');
  await page.waitForSelector('.bottom .entry.error', { timeout: WAIT });
  assert.match(await page.textContent('.bottom .log'), new RegExp(`Testing ${connName}`));
  await page.fill('form.editor .port input', String(pg.port));
});

test('the Settings page changes a value in each scope', async () => {
  await page.evaluate(() => window.__queltOpenSettings());
  await page.waitForSelector('.settings-page');
  await page.fill('.settings-page input[type=search]', 'tab size');
  await page.fill('.entry[data-key="editor.tabSize"] input', '4');
  await page.press('.entry[data-key="editor.tabSize"] input', 'Tab');
  await page.click('.settings-page .scope:has-text("Local")');
  await page.fill('.settings-page input[type=search]', 'word wrap');
  await page.selectOption('.entry[data-key="editor.wordWrap"] select', 'on');
  // Polled from here: waitForFunction would count the promise itself as true.
  await until(async () => {
    const s = await apiGet('/api/settings');
    return s.global['editor.tabSize'] === 4 && s.local['editor.wordWrap'] === 'on';
  }, 'both settings stored');
});

test('after a reload the tabs and the log come back', async () => {
  const titles = await page.$$eval('.tab-strip .tab .title', (els) => els.map((e) => e.textContent));
  // The session saves after its debounce; wait for the stored document to hold every tab.
  const want = titles.join('|');
  await until(
    async () => ((await apiGet('/api/session')).tabs ?? []).map((t) => t.title).join('|') === want,
    `the stored session to hold the tabs ${want}`,
  );
  await until(async () => (await apiGet('/api/eventlog')).some((e) => e.level === 'error'), 'the failed test in the stored log');
  await page.reload();
  await page.waitForSelector('.tab-strip .tab');
  await page.waitForFunction((w) => [...document.querySelectorAll('.tab-strip .tab .title')].map((e) => e.textContent).join('|') === w, want, {
    timeout: WAIT,
  });
  await page.evaluate(() => {
    const s = window.__queltStore;
    s.layout.panelTab = 'log';
    s.layout.panelOpen = true;
  });
  await page.waitForSelector('.bottom .entry.error');
  assert.match(await page.textContent('.bottom .log'), new RegExp(`Testing ${connName}`));
  // The one expected miss: the refused test answered 502 ("New script" finds its free name without one).
  const expected = (e) => /status of 502/.test(e);
  assert.deepEqual(errors.filter((e) => !expected(e)), []);
});
