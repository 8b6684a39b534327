// The history, monitoring and terminal views against a real `quelt`, the
// test cluster and a real shell: a query run in a tab shows in History, the
// Activity dialog lists the server's backends, Top queries reads (or
// explains the lack of) pg_stat_statements, and the terminal runs commands,
// reports an exit code and restarts.
//
// Needs QUELT_BIN and the QUELT_TEST_PG* variables; without them it reports
// itself skipped (exit 77).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, watchErrors, WAIT } from './browser.mjs';
import { pg, startQuelt } from './quelt-proc.mjs';

const marker = `e2e_${process.pid}_${Date.now().toString(36)}`;
let quelt, url, browser, page, errors;

before(async () => {
  // The connection of the environment becomes the schema browser's at start.
  quelt = await startQuelt({
    name: 'dialogs',
    env: { SHELL: '/bin/sh', PGHOST: pg.host, PGPORT: String(pg.port), PGUSER: pg.user, PGDATABASE: pg.db },
  });
  url = quelt.url;
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
  await page.goto(url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.waitForFunction(() => !!window.__queltStore?.connections.activeId, null, { timeout: WAIT });
});

after(async () => {
  await browser?.close();
  await quelt?.stop();
});

const dialog = (label) => page.locator(`[role="dialog"][aria-label="${label}"]`);

test('a query run in a tab shows in History and opens again', async () => {
  await page.evaluate((m) => window.__queltStore.runs.run(`select 42 as ${m}`), marker);
  await page.waitForFunction(() => document.querySelector('.grid td[data-r="0"][data-c="0"]')?.textContent.trim() === '42', null, { timeout: WAIT });
  await page.click('button[title="Query history"]');
  const d = dialog('Query history');
  await d.locator(`.entry:has-text("${marker}")`).waitFor({ timeout: WAIT });
  assert.match(await d.locator(`.entry:has-text("${marker}") .meta`).textContent(), /just now\s*\d+ ms/);
  await d.locator(`.entry:has-text("${marker}")`).click();
  await page.waitForFunction((m) => window.__queltStore.tabs.active?.title === 'history' && window.__queltStore.tabs.active.sql.includes(m), marker);
});

test('Activity lists the backends with the monitor’s own marked', async () => {
  await page.click('button[title^="Activity:"]');
  const d = dialog('Server activity');
  await d.locator('tbody tr').first().waitFor({ timeout: WAIT });
  assert.ok((await d.locator('tbody td:first-child:has-text("(this)")').count()) === 1, 'one row is the page’s own');
  // The headers, the pids with " (this)" and the wait events ("Client
  // ClientRead", "Activity AutoVacuumMain") show whole.
  await d.locator('tbody td:nth-child(5):not(:empty)').first().waitFor({ timeout: WAIT });
  const cut = await d.evaluate((el) =>
    [...el.querySelectorAll('thead th, tbody td:nth-child(1), tbody td:nth-child(5)')].filter((c) => c.scrollWidth > c.clientWidth).map((c) => c.textContent),
  );
  assert.deepEqual(cut, []);
  if (process.env.QUELT_SCREENSHOTS) await page.screenshot({ path: `${process.env.QUELT_SCREENSHOTS}/activity.png` });
  await page.keyboard.press('Escape');
  assert.equal(await d.count(), 0);
});

test('Top queries shows statements or explains the missing extension', async () => {
  await page.click('button[title^="Top queries:"]');
  const d = dialog('Top queries');
  await d.locator('table, p:has-text("pg_stat_statements"), p:has-text("No statements")').first().waitFor({ timeout: WAIT });
  assert.doesNotMatch(await d.textContent(), /Loading…/);
  await page.keyboard.press('Escape');
});

test('the terminal runs a real shell, reports its exit code and restarts', async () => {
  await page.evaluate(() => window.__queltStore.layout.toggleTerminal());
  const rows = page.locator('.xterm-rows');
  await rows.waitFor({ timeout: WAIT });
  await page.waitForTimeout(500);
  await page.click('.xterm');
  await page.keyboard.type('echo "answer=$((6*7))"');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('answer=42'), null, { timeout: WAIT });
  await page.keyboard.type('exit 3');
  await page.keyboard.press('Enter');
  await page.locator('text=Shell exited (code 3).').waitFor({ timeout: WAIT });
  await page.click('.pane button:has-text("Restart")');
  await page.locator('text=Shell exited').waitFor({ state: 'detached', timeout: WAIT });
  await page.click('.xterm');
  await page.keyboard.type('echo "again=$((7*6))"');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.xterm-rows')?.textContent.includes('again=42'), null, { timeout: WAIT });
  const terms = await page.evaluate(() => fetch('/api/term', { headers: { 'X-Quelt-Terminal': '1' } }).then((r) => r.json()));
  assert.equal(terms.terminals.length, 1, 'the exited shell was closed');
  assert.deepEqual(errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
