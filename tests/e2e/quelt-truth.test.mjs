// What the page says is what happened, against a real `quelt` and the test
// cluster: a statement that slept shows how long it took; a failed
// statement is marked where the results are, with the statements that never
// ran, and the Results open after a failure whichever pane the tab showed;
// a saved connection with the command line's address leaves that entry's
// name and its history alone; a schema refresh that failed says so, and why.
//
// Needs QUELT_BIN and the QUELT_TEST_PG* variables; without them it reports
// itself skipped (exit 77). Screenshots go to QUELT_SCREENSHOTS when set.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { launch, screenshotsDir, watchErrors, WAIT } from './browser.mjs';
import { pg, startQuelt, typeAndRun } from './quelt-proc.mjs';

const shots = screenshotsDir();
let quelt, browser, page, errors;

before(async () => {
  quelt = await startQuelt({ name: 'truth', args: ['-h', pg.host, '-p', pg.port, '-U', pg.user, '-d', pg.db] });
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
  await page.goto(quelt.url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.waitForFunction(() => window.__queltStore.connections.activeId === 'env', null, { timeout: WAIT });
});

after(async () => {
  await browser?.close();
  await quelt?.stop();
});

async function shot(p, name) {
  if (shots) await p.screenshot({ path: join(shots, `${name}.png`) });
}

async function run(sql) {
  await typeAndRun(page, sql);
  await page.waitForFunction(() => window.__queltStore.tabs.active?.result && !window.__queltStore.tabs.active.running, null, {
    timeout: 10 * WAIT,
  });
}

test('a statement that slept shows the time it took', async () => {
  await run('select pg_sleep(0.4) as slept');
  const shown = (await page.textContent('.stmt [data-stmt-duration]')).trim();
  const m = /^(\d+) ms$|^(\d+\.\d\d) s$/.exec(shown);
  assert.ok(m, `the header shows a duration: ${shown}`);
  const ms = m[1] ? Number(m[1]) : Number(m[2]) * 1000;
  assert.ok(ms >= 400, `${ms} ms for a statement that slept 400 ms`);
  // Each statement of a run shows its own, the quick ones too.
  // (A text sent whole comes back when it ends: the sleep goes first, so
  // that its time is its own.)
  await run('select pg_sleep(0.3) as slept; select 1 as quick');
  const each = (await page.locator('.stmt [data-stmt-duration]').allTextContents()).map((t) => t.trim());
  assert.equal(each.length, 2, `one duration a statement: ${each}`);
  const slept = /^(\d+) ms$|^(\d+\.\d\d) s$/.exec(each[0]);
  assert.ok(slept && (slept[1] ? Number(slept[1]) : Number(slept[2]) * 1000) >= 300, `the first slept 300 ms: ${each}`);
  assert.match(each[1], /^(<1|\d+) ms$/);
  await shot(page, 'statement-durations');
  assert.deepEqual(errors, []);
});

test('a failed statement is marked in the results, the later ones said not to have run', async () => {
  // A run with messages, the tab left on its Messages pane.
  await run("select 1 as a; do $$ begin raise notice 'hello'; end $$");
  await page.click('.results .bar button.tab:has-text("Messages")');
  assert.equal(await page.evaluate(() => window.__queltStore.tabs.active.resultsTab), 'messages');

  await run("select 1 as a;\nselect 2 as b;\nselect 1/0;\nselect 'after' as c");
  // The Results open after a failure, whichever pane the tab showed.
  await page.waitForSelector('.results .failed-run');
  assert.equal(await page.evaluate(() => window.__queltStore.tabs.active.resultsTab), 'results');
  assert.equal(
    (await page.textContent('.results .failed-run')).trim(),
    'Statement 3 failed; the statement after it did not run.',
  );
  const failed = page.locator('.results .stmt.failed');
  assert.equal(await failed.count(), 1);
  assert.match(await failed.textContent(), /#3\s*ERROR/);
  assert.equal((await failed.locator('.stmt-sql').textContent()).trim(), 'select 1/0');
  assert.match(await failed.locator('.stmt-error').textContent(), /division by zero/);
  // The two statements before it keep their grids.
  assert.equal(await page.locator('.results .stmt:not(.failed) .grid').count(), 2);
  await shot(page, 'results-failed-statement');
  // The Messages keep the failed statement's error.
  await page.click('.results .bar button.tab:has-text("Messages")');
  await page.waitForFunction(() => document.querySelector('.results')?.textContent.includes('division by zero'));
  assert.deepEqual(errors, []);
});

test('a saved connection with the command line address leaves that entry and its history their name', async () => {
  const envBefore = await page.evaluate(() => window.__queltStore.connections.byId('env').name);
  await page.keyboard.press('F2');
  await page.click('button[title="New connection"]');
  await page.waitForSelector('form.editor');
  await page.fill('form.editor input[placeholder="Local dev"]', 'mine');
  await page.fill('form.editor input[placeholder="localhost"]', pg.host);
  await page.fill('form.editor .port input', String(pg.port));
  await page.fill('form.editor input[placeholder="postgres"]', pg.db);
  await page.locator('form.editor label.f:has-text("User") input').fill(pg.user);
  await page.click('form.editor button.primary');
  await page.waitForSelector('[data-conn-row]:has-text("mine")');
  const list = await page.evaluate(() => fetch('/api/connections').then((r) => r.json()));
  const env = list.find((c) => c.id === 'env');
  const mine = list.find((c) => c.name === 'mine');
  assert.ok(mine && env, 'both entries are listed');
  assert.equal(mine.identity, env.identity, 'the two share an address');
  assert.equal(env.name, envBefore);
  // The history of the runs above names the command line's entry still.
  const history = await page.evaluate(() => fetch('/api/history').then((r) => r.json()));
  assert.ok(history.length > 0);
  for (const h of history) assert.equal(h.connectionId, 'env');
  assert.deepEqual(errors, []);
});

test('a failed schema refresh says that it failed, and why', async () => {
  // A port on loopback with nothing listening: the start-up refresh fails.
  const port = await new Promise((resolve) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const p = s.address().port;
      s.close(() => resolve(p));
    });
  });
  const dead = await startQuelt({ name: 'truth-dead', args: ['-h', '127.0.0.1', '-p', String(port), '-U', 'nobody', '-d', 'nowhere'] });
  const p = await browser.context.newPage();
  try {
    await p.goto(dead.url);
    // The page opens the connection's form, the schema panel beside it.
    await p.waitForFunction(() => window.__queltStore?.sessionLoaded, null, { timeout: WAIT });
    await p.evaluate(() => (window.__queltStore.layout.sideTab = 'schema'));
    await p.waitForFunction(() => /Last refresh failed/.test(document.querySelector('[data-snap-line]')?.textContent ?? ''), null, {
      timeout: WAIT,
    });
    const line = await p.textContent('[data-snap-line]');
    assert.match(line, /^Last refresh failed [^:]+: .*refused/i);
    assert.doesNotMatch(line, /up to date/);
    await shot(p, 'schema-refresh-failed');
  } finally {
    await p.close();
    await dead.stop();
  }
});
