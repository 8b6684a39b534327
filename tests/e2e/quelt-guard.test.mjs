// A connection marked as production asks before every text that writes,
// whatever its first word, against a real `quelt` and a real PostgreSQL: the
// server decides (on PostgreSQL's parser), the page shows the confirmation
// for its verdict, a refusal runs nothing, a confirmation runs the text.
//
// Needs QUELT_BIN and the QUELT_TEST_PG* variables (see quelt.test.mjs);
// without them it reports itself skipped (exit 77).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launch, screenshotsDir, watchErrors, WAIT } from './browser.mjs';
import { pg, startQuelt, typeAndRun } from './quelt-proc.mjs';

const suffix = `${process.pid}_${Date.now().toString(36)}`;
const table = `quelt_e2e_guard_${suffix}`;
const seq = `${table}_s`;
const connName = `prod ${suffix}`;
let quelt, browser, page, errors, prodId, envSid;

/** Runs sql on the environment connection (not guarded) through the API; answers its records. */
function envRun(sql) {
  return page.evaluate(
    async ({ sid, sql }) => {
      const r = await fetch(`/api/sessions/${sid}/query`, { method: 'POST', body: JSON.stringify({ sql }) });
      const text = await r.text();
      return text.split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    { sid: envSid, sql },
  );
}

/** The first value of a query run on the environment connection. */
async function envValue(sql) {
  const recs = await envRun(sql);
  return recs.find((r) => r.type === 'rows')?.rows[0][0];
}

/** How many runs the server recorded for the production connection. */
function prodRuns() {
  return page.evaluate(
    (id) => fetch(`/api/history?connectionId=${encodeURIComponent(id)}`).then((r) => r.json()).then((h) => h.length),
    prodId,
  );
}

before(async () => {
  quelt = await startQuelt({ name: 'guard', args: ['-h', pg.host, '-p', pg.port, '-U', pg.user, '-d', pg.db] });
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
  await page.goto(quelt.url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.waitForFunction(() => window.__queltStore.connections.activeId === 'env');
  const saved = await page.evaluate(
    (body) => fetch('/api/connections', { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json()),
    { name: connName, host: pg.host, port: Number(pg.port), database: pg.db, user: pg.user, confirmWrites: true },
  );
  prodId = saved.id;
  assert.ok(prodId, JSON.stringify(saved));
  envSid = await page.evaluate(() =>
    fetch('/api/sessions', { method: 'POST', body: JSON.stringify({ connectionId: 'env', owner: 'tab', label: 'setup' }) })
      .then((r) => r.json())
      .then((r) => r.sessionId),
  );
  await envRun(`create table ${table} (id int primary key, v text); create sequence ${seq}`);
  await page.evaluate(async (id) => {
    const store = window.__queltStore;
    await store.connections.reload();
    store.tabs.newTab('', 'prod', id);
  }, prodId);
  await page.waitForFunction(() => window.__queltStore.tabs.active?.sessionId, null, { timeout: WAIT });
});

after(async () => {
  try {
    if (page && envSid) await envRun(`drop table if exists ${table}; drop sequence if exists ${seq}`).catch(() => {});
  } finally {
    await browser?.close();
    await quelt?.stop();
  }
});

async function refill() {
  await envRun(`delete from ${table}; insert into ${table} values (1, 'a'), (2, 'b'), (3, 'c')`);
}

/** Runs sql in the production tab and waits for the confirmation; answers its title, message and button. */
async function runAndAsk(sql) {
  await typeAndRun(page, sql);
  await page.waitForSelector('.confirm [role="alertdialog"]', { timeout: WAIT });
  return {
    title: (await page.textContent('.confirm header')).trim(),
    message: (await page.textContent('.confirm .body')).trim(),
    button: (await page.textContent('.confirm footer button.danger-fill')).trim(),
  };
}

async function answer(yes) {
  await page.click(`.confirm footer button:has-text("${yes ? 'Run it' : 'Cancel'}")`);
  await page.waitForSelector('.confirm [role="alertdialog"]', { state: 'detached' });
  await page.waitForFunction(() => !window.__queltStore.tabs.active?.running, null, { timeout: WAIT });
}

const writeText = {
  title: `Run write on ${connName}`,
  message: `This statement writes to "${connName}" (${pg.db}), a connection you marked as production.`,
  button: 'Run it',
};
const unscopedText = {
  title: `Run unscoped write on ${connName}`,
  message: `This looks like an UPDATE, DELETE or TRUNCATE without a WHERE clause on "${connName}" (${pg.db}), a connection you marked as production. It may affect every row.`,
  button: 'Run it',
};

const count = () => envValue(`select count(*) from ${table}`);

// Each text writes without saying so in its first word. `ran` tells on the
// server whether it ran (beyond the run's history entry).
const cases = [
  { sql: `select 1; delete from ${table}`, want: unscopedText, ran: async () => (await count()) === '0' },
  { sql: `with x as (delete from ${table} returning *) select * from x`, want: unscopedText, ran: async () => (await count()) === '0' },
  { sql: `select nextval('${seq}')`, want: writeText, ran: async () => (await envValue(`select is_called from ${seq}`)) === 't' },
  // No backend has this pid: the call answers false with a warning.
  { sql: 'select pg_terminate_backend(2147483647)', want: writeText },
  { sql: `lock ${table}`, want: writeText },
  { sql: `notify quelt_guard_${suffix}`, want: writeText },
  { sql: `set session authorization ${pg.user}`, want: writeText },
  { sql: `import foreign schema s from server quelt_no_such_server into public`, want: writeText },
];

for (const c of cases) {
  test(`asks before: ${c.sql}`, async () => {
    await refill();
    const before = await prodRuns();
    assert.deepEqual(await runAndAsk(c.sql), c.want);
    const shots = screenshotsDir();
    if (shots && c.want === unscopedText) await page.screenshot({ path: join(shots, 'guard-unscoped.png') });
    if (shots && c.sql.startsWith('select nextval')) await page.screenshot({ path: join(shots, 'guard-write.png') });
    await answer(false);
    // Cancel gives the focus back to the editor, for the next change.
    await page.waitForFunction(() => !!document.activeElement?.closest('.monaco-editor'), null, { timeout: WAIT });
    assert.equal(await prodRuns(), before, 'a refused text is not run');
    if (c.ran) assert.equal(await c.ran(), false, 'the refused text changed nothing');
    assert.equal(await page.evaluate(() => window.__queltStore.tabs.active.result), null);

    assert.deepEqual(await runAndAsk(c.sql), c.want);
    await answer(true);
    assert.equal(await prodRuns(), before + 1, 'the confirmed text ran');
    if (c.ran) assert.equal(await c.ran(), true, 'the confirmed text did what it says');
  });
}

test('a grid edit asks once the server answers 409; a refused edit writes nothing, a confirmed one is saved', async () => {
  await refill();
  await typeAndRun(page, `select id, v from ${table} order by id`);
  const cell = '.grid td[data-r="0"][data-c="1"]';
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === 'a', cell, { timeout: WAIT });
  await page.waitForFunction(() => window.__queltStore.tabs.active?.result?.statements?.[0]?.pk?.length > 0, null, { timeout: WAIT });
  await page.dblclick(cell);
  await page.fill('.grid .editor textarea', 'edited');
  const ask = async () => {
    await page.keyboard.press('Enter');
    await page.waitForSelector('.confirm [role="alertdialog"]', { timeout: WAIT });
    assert.equal((await page.textContent('.confirm header')).trim(), `Save edit to ${connName}`);
    assert.equal((await page.textContent('.confirm footer button.danger-fill')).trim(), 'Save');
  };
  await ask();
  const shots = screenshotsDir();
  if (shots) await page.screenshot({ path: join(shots, 'guard-grid-edit.png') });
  await page.click('.confirm footer button:has-text("Cancel")');
  await page.waitForSelector('.confirm [role="alertdialog"]', { state: 'detached' });
  assert.equal(await envValue(`select v from ${table} where id = 1`), 'a', 'a refused edit writes nothing');

  // The editor stays open with what was typed.
  await ask();
  await page.click('.confirm footer button:has-text("Save")');
  await page.waitForSelector('.confirm [role="alertdialog"]', { state: 'detached' });
  await page.waitForFunction((sel) => document.querySelector(sel)?.textContent.trim() === 'edited', cell, { timeout: WAIT });
  assert.equal(await envValue(`select v from ${table} where id = 1`), 'edited', 'the confirmed edit is saved');
});

test('a plain query runs without a question', async () => {
  const before = await prodRuns();
  await typeAndRun(page, 'select 40 + 2 as answer');
  await page.waitForFunction(() => document.querySelector('.grid td[data-r="0"][data-c="0"]')?.textContent.trim() === '42', null, {
    timeout: WAIT,
  });
  assert.equal(await page.$('.confirm [role="alertdialog"]'), null);
  assert.equal(await prodRuns(), before + 1);
  // The server's 409 answers are the questions themselves.
  assert.deepEqual(
    errors.filter((e) => !/status of 409/.test(e)),
    [],
  );
});
