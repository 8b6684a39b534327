// The main road against a real `quelt` and a real PostgreSQL: open the page,
// see the environment connection picked, create a table through the editor,
// see its rows, edit a cell and find it saved, page to the end of a large
// result, see an error with its position, and cancel a long query.
//
// Needs QUELT_BIN (the program) and the QUELT_TEST_PG* variables of the test
// cluster; without them it reports itself skipped (exit 77). The program is
// copied into a temporary home so that its global directory (beside the
// executable) starts empty every run.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch, watchErrors, WAIT } from './browser.mjs';
import { pg, startQuelt, typeAndRun } from './quelt-proc.mjs';

const table = `quelt_e2e_${process.pid}_${Date.now().toString(36)}`;
let quelt, url, browser, page, errors;

before(async () => {
  quelt = await startQuelt({ name: 'home', args: ['-h', pg.host, '-p', pg.port, '-U', pg.user, '-d', pg.db] });
  url = quelt.url;
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
});

after(async () => {
  try {
    if (page) await runSql(`drop table if exists ${table}`).catch(() => {});
  } finally {
    await browser?.close();
    await quelt?.stop();
  }
});

const runSql = (sql) => typeAndRun(page, sql);

async function waitIdle() {
  await page.waitForFunction(() => !window.__queltStore.tabs.active?.running, null, { timeout: 60000 });
}

test('the page opens on the environment connection', async () => {
  await page.goto(url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.waitForFunction(() => window.__queltStore.connections.activeId === 'env');
});

test('a created table shows its rows, and an edit is saved', async () => {
  await runSql(
    `create table ${table} (id int primary key, name text);\n` +
      `insert into ${table} select g, 'n' || g from generate_series(1, 50) g;\n` +
      `select id, name from ${table} order by id`,
  );
  await waitIdle();
  await page.waitForSelector('.grid td[data-r="1"][data-c="1"]');
  assert.equal((await page.textContent('.grid td[data-r="1"][data-c="1"]')).trim(), 'n2');
  await page.waitForSelector('.badge:has-text("editable")');

  await page.dblclick('.grid td[data-r="1"][data-c="1"]');
  await page.fill('.grid .editor textarea', 'edited');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.querySelector('.grid td[data-r="1"][data-c="1"]')?.textContent.trim() === 'edited');

  await runSql(`select name from ${table} where id = 2`);
  await waitIdle();
  await page.waitForSelector('.grid td[data-r="0"][data-c="0"]');
  assert.equal((await page.textContent('.grid td[data-r="0"][data-c="0"]')).trim(), 'edited');
});

test('paging reaches the last row of a large result', async () => {
  await runSql('select g from generate_series(1, 200000) g');
  await waitIdle();
  await page.waitForSelector('.grid tr.row:not(.placeholder)');
  await page.$eval('.grid', (el) => (el.scrollTop = el.scrollHeight));
  await page.waitForFunction(
    () => [...document.querySelectorAll('.grid tr.row:not(.placeholder)')].at(-1)?.querySelector('td[data-c="0"]')?.textContent.trim() === '200000',
    null,
    { timeout: WAIT },
  );
});

test('an error shows with its position', async () => {
  await runSql(`select nosuchcolumn from ${table}`);
  await waitIdle();
  const text = await page.textContent('.results');
  assert.match(text, /nosuchcolumn/);
  assert.match(text, /at character 8/);
});

test('cancel stops a long query', async () => {
  await runSql('select pg_sleep(60)');
  await page.waitForSelector('.toolbar button:has-text("Cancel")');
  await page.click('.toolbar button:has-text("Cancel")');
  await waitIdle();
  assert.match(await page.textContent('.results'), /cancel/i);
  assert.deepEqual(errors, []);
});
