// Data that goes in and out through the page means what the database says,
// against a real `quelt` and a real PostgreSQL: a multi-line value edited in
// its cell is stored with every character the user did not touch (CR LF,
// tabs, trailing blanks, characters beyond the BMP), a result larger than
// any JSON body the server reads elsewhere is exported whole, and an empty
// string stays apart from NULL in the CSV file and in copied cells.
//
// Needs QUELT_BIN and the QUELT_TEST_PG* variables (see quelt.test.mjs);
// without them it reports itself skipped (exit 77).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch, watchErrors, WAIT } from './browser.mjs';
import { pg, startQuelt, typeAndRun } from './quelt-proc.mjs';

const table = `quelt_e2e_data_${process.pid}_${Date.now().toString(36)}`;
const downloads = mkdtempSync(join(tmpdir(), 'quelt-e2e-downloads-'));
// Rows of the export: more than 64 MiB of CSV.
const EXPORT_ROWS = 1_000_000;
let quelt, browser, page, errors;

before(async () => {
  quelt = await startQuelt({
    name: 'data',
    args: ['-h', pg.host, '-p', pg.port, '-U', pg.user, '-d', pg.db],
    env: { XDG_DOWNLOAD_DIR: downloads },
  });
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
  await page.goto(quelt.url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.waitForFunction(() => window.__queltStore.connections.activeId === 'env');
});

after(async () => {
  try {
    if (page) await runSql(`drop table if exists ${table}`).catch(() => {});
  } finally {
    await browser?.close();
    await quelt?.stop();
    rmSync(downloads, { recursive: true, force: true });
  }
});

async function runSql(sql) {
  await typeAndRun(page, sql);
  await page.waitForFunction(() => !window.__queltStore.tabs.active?.running, null, { timeout: 10 * WAIT });
}

/** The stored value of row id as UTF-8 bytes in hex, read back through the grid. */
async function storedHex(id) {
  await runSql(`select encode(convert_to(v, 'UTF8'), 'hex') as hex from ${table} where id = ${id}`);
  await page.waitForSelector('.grid td[data-r="0"][data-c="0"]');
  return (await page.textContent('.grid td[data-r="0"][data-c="0"]')).trim();
}

const hex = (s) => Buffer.from(s, 'utf8').toString('hex');

/** Opens the editor on the value of row r, puts the cursor at its end, runs keys, saves with Enter. */
async function editAtEnd(r, keys) {
  await page.dblclick(`.grid td[data-r="${r}"][data-c="1"]`);
  await page.waitForSelector('.grid .editor textarea');
  await page.keyboard.press('Control+End');
  await keys();
  await page.keyboard.press('Enter');
  await page.waitForSelector('.grid .editor', { state: 'detached' });
}

test('a multi-line value keeps every character not touched when edited', async () => {
  await runSql(
    `create table ${table} (id int primary key, v text);\n` +
      `insert into ${table} values (1, E'line1\\nline2'), (2, E'a\\r\\nb\\tc  \\U0001F600'), (3, E'x\\ry\\r\\n');\n` +
      `select id, v from ${table} order by id`,
  );
  await page.waitForSelector('.badge:has-text("editable")');
  await page.waitForSelector('.grid td[data-r="2"][data-c="1"]');

  // Appending to a value with a line feed.
  await editAtEnd(0, () => page.keyboard.type('X'));
  // Shift+Enter adds a line feed; the CR LF, the tab, the blanks and the emoji stay.
  await editAtEnd(1, async () => {
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('z');
  });
  // A lone CR and a CR LF at the end, with text typed after them.
  await editAtEnd(2, () => page.keyboard.type('!'));

  assert.equal(await storedHex(1), hex('line1\nline2X'));
  assert.equal(await storedHex(2), hex('a\r\nb\tc  \u{1F600}\nz'));
  assert.equal(await storedHex(3), hex('x\ry\r\n!'));
  assert.deepEqual(errors, []);
});

// Enter saves what the editor shows: after "Set NULL" the focus is on the
// toggle, and Enter there stores NULL (it used to toggle NULL off again and
// store the old text). Toggled on and off again, Enter stores the text.
test('Set NULL then Enter stores NULL', async () => {
  const cases = [
    { name: 'set NULL, Enter', clicks: 1, want: 'true' },
    { name: 'set NULL twice (off again), Enter', clicks: 2, want: 'false' },
  ];
  for (const c of cases) {
    await runSql(`update ${table} set v = 'keep' where id = 1; select id, v from ${table} order by id`);
    await page.waitForSelector('.badge:has-text("editable")');
    await page.dblclick('.grid td[data-r="0"][data-c="1"]');
    await page.waitForSelector('.grid .editor textarea');
    for (let i = 0; i < c.clicks; i++) await page.click('.grid .editor button[title="Set NULL"]');
    await page.keyboard.press('Enter');
    await page.waitForSelector('.grid .editor', { state: 'detached' });
    await runSql(`select (v is null)::text as isnull, coalesce(v, '') as v from ${table} where id = 1`);
    await page.waitForSelector('.grid td[data-r="0"][data-c="0"]');
    assert.equal((await page.textContent('.grid td[data-r="0"][data-c="0"]')).trim(), c.want, c.name);
    if (c.want === 'false') assert.equal((await page.textContent('.grid td[data-r="0"][data-c="1"]')).trim(), 'keep', c.name);
  }
  assert.deepEqual(errors, []);
});

test('a result of a million rows is exported whole', async () => {
  await runSql(
    `select g as id, 'row ' || g as name, g * 2 as twice, md5(g::text) as hash, ` +
      `'2024-01-01'::date + (g % 1000) as day, E'a,"b"\\nc' as quoted from generate_series(1, ${EXPORT_ROWS}) g`,
  );
  await page.waitForSelector('.grid td[data-r="0"][data-c="0"]');
  const before = new Set(readdirSync(downloads));
  await page.click('.results button:has-text("CSV")');
  // Above 100,000 rows the export asks first.
  await page.waitForSelector('.confirm [role="alertdialog"]');
  await page.click('.confirm button:has-text("Export")');
  // Saved, or failed (then the Log panel says why).
  const outcome = await page.waitForFunction(
    () =>
      (document.querySelector('.toast')?.textContent.includes('Saved to') && 'saved') ||
      window.__queltStore.notify.log.entries.find((e) => e.level === 'error' && e.source === 'export')?.message,
    null,
    { timeout: 15 * WAIT, polling: 100 },
  );
  assert.equal(await outcome.jsonValue(), 'saved');

  const saved = readdirSync(downloads).filter((f) => !before.has(f));
  assert.deepEqual(saved, ['quelt-result-1.csv']);
  const text = readFileSync(join(downloads, saved[0]), 'utf8');
  assert.ok(text.length > 64 * 1024 * 1024, `the file holds ${text.length} characters`);
  // Every row is one record of two lines (its last field holds a line feed).
  const records = text.split('\r\n');
  assert.equal(records.length, EXPORT_ROWS + 1);
  assert.equal(records[0], 'id,name,twice,hash,day,quoted');
  assert.equal(records[1], '1,row 1,2,c4ca4238a0b923820dcc509a6f75849b,2024-01-02,"a,""b""\nc"');
  assert.match(records[EXPORT_ROWS], new RegExp(`^${EXPORT_ROWS},row ${EXPORT_ROWS},${EXPORT_ROWS * 2},`));
  assert.deepEqual(errors, []);
});

test('an empty string and NULL stay apart in the CSV file and in copied cells', async () => {
  await runSql(
    `select * from (values (1, ''::text, null::text, E'two\\nlines'), (2, null, '', 'x')) v(id, empty, nothing, multi) order by id`,
  );
  await page.waitForSelector('.grid td[data-r="1"][data-c="3"]');
  const before = new Set(readdirSync(downloads));
  await page.click('.results button:has-text("CSV")');
  // The earlier test's toast may still name a file of the same name: the
  // new file itself tells that this download is done (it is written as it
  // arrives, so its text is read until it is whole).
  const want = 'id,empty,nothing,multi\r\n1,"",,"two\nlines"\r\n2,,"",x';
  let saved = [];
  let text = '';
  for (let i = 0; i < 600 && text !== want; i++) {
    saved = readdirSync(downloads).filter((f) => !before.has(f));
    if (saved.length === 1) text = readFileSync(join(downloads, saved[0]), 'utf8');
    if (text !== want) await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(saved.length, 1);
  assert.equal(text, want);

  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.evaluate(() => navigator.clipboard.writeText('-'));
  await page.click('.grid th.corner');
  await page.keyboard.press('Control+C');
  await page.waitForFunction(async () => (await navigator.clipboard.readText()) !== '-', null, { polling: 100 });
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '1\t""\t\t"two\nlines"\n2\t\t""\tx');
  assert.deepEqual(errors, []);
});
