// The history, monitoring, assistant, MCP, account and terminal views
// against the scripted API: what each shows, what it sends, that every
// destructive action asks first, and that typed secrets never reach the
// session document or the log. Screenshots go to QUELT_SCREENSHOTS.

import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { requireChromium, screenshotsDir, launch, watchErrors, until, WAIT } from './browser.mjs';
import { DIST, startFakeApi } from './fake-api.mjs';

requireChromium();
const shots = screenshotsDir();

let api, browser, page, errors;
const KEY = 'sk-ant-api03-very-secret-key';
const PASSWORD = 'correct horse';

before(async () => {
  assert.ok(existsSync(join(DIST, 'index.html')), 'build the web app first (npm run build in web/)');
  api = await startFakeApi();
  api.state.termSupported = true;
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
  await page.goto(api.url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
});

after(async () => {
  await browser?.close();
  await api?.close();
});

// A failed test leaves no dialog over the next one.
afterEach(async () => {
  for (let i = 0; i < 2; i++) await page.keyboard.press('Escape');
});

const shot = async (name) => shots && (await page.screenshot({ path: join(shots, `${name}.png`) }));
const reqs = (method, path) => api.state.requests.filter((r) => r.method === method && (path instanceof RegExp ? path.test(r.path) : r.path === path));
const dialog = (label) => page.locator(`[role="dialog"][aria-label="${label}"]`);
const confirmBox = () => page.locator('[role="alertdialog"]');
const setTabText = (sql) => page.evaluate((s) => (window.__queltStore.tabs.active.sql = s), sql);

test('the history drawer lists, opens and clears after asking', async () => {
  await page.click('button[title="Query history"]');
  const d = dialog('Query history');
  await d.locator('.entry').first().waitFor();
  const rows = await d.locator('.entry .meta').allTextContents();
  assert.equal(rows.length, 3);
  assert.match(rows[0], /shop \(production\).*just now.*37 ms/);
  assert.match(rows[1], /5 min ago.*agent.*1\.53 s/);
  assert.match(rows[2], /deleted connection.*3 h ago.*failed/);
  assert.equal(await d.locator('.failed').getAttribute('title'), 'syntax error at or near "selec"');
  await shot('history');

  await d.locator('.entry').first().click();
  await until(() => page.evaluate(() => window.__queltStore.tabs.active?.title === 'history'), 'the history tab');
  assert.match(await page.evaluate(() => window.__queltStore.tabs.active.sql), /^select id, name, amount/);
  assert.equal(await d.count(), 0, 'the drawer closes');

  await page.click('button[title="Query history"]');
  await d.locator('button:has-text("Clear")').click();
  assert.equal(await confirmBox().getAttribute('aria-label'), 'Clear history');
  assert.match(await confirmBox().textContent(), /All saved query history will be removed for every connection\./);
  await page.keyboard.press('Escape');
  assert.equal(reqs('DELETE', '/api/history').length, 0, 'Escape answers the question, not the drawer');
  assert.equal(await d.count(), 1);
  await d.locator('button:has-text("Clear")').click();
  await confirmBox().locator('button:has-text("Clear")').click();
  await d.locator('text=No queries yet').waitFor();
  assert.equal(reqs('DELETE', '/api/history').length, 1);
  assert.ok(await d.locator('button:has-text("Clear")').isDisabled());
  await page.keyboard.press('Escape');
  assert.equal(await d.count(), 0);
});

test('the Activity dialog polls while auto is on and asks before cancel and kill', async () => {
  await page.click('button[title^="Activity:"]');
  const d = dialog('Server activity');
  await d.locator('tr[data-pid="4102"]').waitFor();
  assert.match(await d.locator('tr[data-pid="4101"]').textContent(), /4101 \(this\)/);
  assert.equal(await d.locator('tr[data-pid="4101"] button').count(), 0, 'no actions on the own session');
  assert.deepEqual(
    await d.locator('tbody td:nth-child(3)').allTextContents(),
    ['0s', '1m 15s', '1h 6m', ''],
  );
  assert.match(await d.locator('header').textContent(), /3 backends/);
  await shot('activity');

  await d.locator('tr[data-pid="4102"] button:has-text("cancel")').click();
  assert.equal(await confirmBox().getAttribute('aria-label'), 'Cancel query on backend 4102');
  assert.match(await confirmBox().textContent(), /Cancel the running query on backend 4102 \(app\)\. The connection stays open\./);
  await confirmBox().locator('button:has-text("Cancel query")').click();
  await until(() => reqs('POST', /\/activity\/4102\/kill$/).length === 1, 'the cancel');
  assert.equal(reqs('POST', /\/activity\/4102\/kill$/)[0].path, '/api/connections/env/activity/4102/kill');

  await d.locator('tr[data-pid="4103"] button:has-text("kill")').click();
  assert.equal(await confirmBox().getAttribute('aria-label'), 'Terminate backend 4103');
  await confirmBox().locator('button:has-text("Cancel")').first().click(); // no
  await d.locator('tr[data-pid="4103"] button:has-text("kill")').click();
  await confirmBox().locator('button:has-text("Terminate")').click();
  await until(() => reqs('POST', /\/activity\/4103\/kill$/).length === 1, 'the terminate');

  assert.equal(reqs('POST', /\/activity\/4102\/kill$/)[0].search, '?terminate=false');
  assert.equal(reqs('POST', /\/activity\/4103\/kill$/)[0].search, '?terminate=true');

  const loads = () => reqs('GET', '/api/connections/env/activity').length;
  const a = loads();
  await until(() => loads() > a, 'the next poll');
  await d.locator('label.auto input').uncheck();
  const b = loads();
  await new Promise((r) => setTimeout(r, 3500));
  assert.equal(loads(), b, 'no poll without auto');
  await d.locator('button:has-text("Refresh")').click();
  await until(() => loads() === b + 1, 'the refresh');
  await d.locator('footer button:has-text("Close")').click();
});

test('Top queries sorts, resets after asking, and explains a missing extension', async () => {
  await page.click('button[title^="Top queries:"]');
  const d = dialog('Top queries');
  await d.locator('tbody tr').first().waitFor();
  assert.match(await d.locator('header').textContent(), /4 statements/);
  const first = await d.locator('tbody tr').first().locator('td').allTextContents();
  assert.deepEqual(first.slice(1), ['128,734', '98.23 s', '0.76 ms', '128,734', '100%']);
  assert.equal(await d.locator('tbody tr').nth(3).locator('td').last().textContent(), '—');
  assert.equal(await d.locator('td.low').count(), 2);
  await shot('top-queries');
  await d.locator('select[aria-label="sort"]').selectOption('mean');
  await until(async () => (await d.locator('tbody tr').first().textContent()).includes('date_trunc'), 'the mean order');
  await d.locator('button:has-text("Reset stats")').click();
  assert.match(await confirmBox().textContent(), /Clear all collected pg_stat_statements data for the server\. Counting starts fresh\./);
  await confirmBox().locator('button:has-text("Reset")').click();
  await d.locator('text=No statements recorded yet. Run some queries, then refresh.').waitFor();
  await d.locator('footer button:has-text("Close")').click();

  api.state.svc.statements = { available: false, note: 'pg_stat_statements must be loaded via shared_preload_libraries', statements: null };
  await page.evaluate(() => window.__queltOpenTopQueries());
  await d.locator('text=which is not enabled on this server').waitFor();
  assert.match(await d.textContent(), /pg_stat_statements must be loaded via shared_preload_libraries/);
  assert.equal(await d.locator('select').count(), 0);
  assert.equal(await d.locator('button:has-text("Reset stats")').count(), 0);
  await page.keyboard.press('Escape');
});

test('the plan dialog draws the tree with self times and marks', async () => {
  await setTabText('select * from orders join customers using (customer_id)');
  await page.click('button:has-text("Explain")');
  const d = dialog('Query plan');
  await d.locator('[data-plan-node]').first().waitFor();
  assert.match(await d.locator('header').textContent(), /exec 42\.3 ms · plan 0\.2 ms/);
  const nodes = await d.locator('[data-plan-node]').allTextContents();
  assert.equal(nodes.length, 4);
  assert.match(nodes[0], /Hash Join\s+8\.6 ms\s+1,200 rows \(est 1,180\)/);
  assert.match(nodes[1], /Seq Scan on orders/);
  // Three loops: the rows of one loop stand beside the estimate for one loop,
  // the total of the three after them.
  assert.match(nodes[3], /Index Scan using customers_pkey on customers\s+2\.1 ms\s+200 rows\/loop \(est 10\)\s+×3\s+≈ 600 rows/);
  assert.equal(await d.locator('.rows.off').count(), 2);
  assert.equal(await d.locator('.node.heavy').count(), 1);
  assert.equal(await d.locator('text=AI interpretation unavailable').count(), 0, 'no AI note without an assistant');
  await shot('plan');
  await d.locator('button:has-text("Raw JSON")').click();
  assert.match(await d.locator('pre.raw').textContent(), /"Execution Time":42\.26/);
  await page.keyboard.press('Escape');
});

test('the AI settings send the key once and keep it nowhere', async () => {
  await page.click('.header button:has-text("AI")');
  const d = dialog('AI settings');
  await d.waitFor();
  const save = d.locator('button:has-text("Save")');
  assert.ok(await save.isDisabled(), 'nothing to save yet');
  assert.equal(await d.locator('input[type=password]').getAttribute('placeholder'), 'sk-ant-…');
  assert.deepEqual(await d.locator('option').allTextContents(), ['Claude Haiku 4.5 (fast, cheapest)', 'Claude Sonnet 5 (smarter)', 'Claude Opus 4.8 (most capable)']);
  await d.locator('input[type=password]').fill(KEY);
  await d.locator('select').selectOption('claude-sonnet-5');
  await save.click();
  await d.locator('text=Saved. AI features are on.').waitFor();
  assert.deepEqual(reqs('POST', '/api/ai/settings').at(-1).body, { apiKey: KEY, model: 'claude-sonnet-5', clearKey: false });
  assert.equal(await d.locator('input[type=password]').inputValue(), '');
  assert.equal(await d.locator('input[type=password]').getAttribute('placeholder'), 'unchanged');
  assert.equal(await d.locator('.pill').textContent(), 'on');
  await shot('ai-settings');
  await d.locator('footer button:has-text("Close")').click();
});

test('Ctrl+K opens the generate bar, which appends after one blank line', async () => {
  await setTabText('select 1;\n\n\n   ');
  await page.click('.editor-host .monaco-editor');
  await page.keyboard.press('Control+K');
  const bar = page.locator('[data-generate-bar]');
  await bar.waitFor();
  assert.ok(await bar.locator('button:has-text("Generate")').isDisabled());
  await page.keyboard.type('daily order totals');
  await shot('assistant');
  await page.keyboard.press('Enter');
  await until(async () => (await bar.count()) === 0, 'the bar closes');
  assert.deepEqual(reqs('POST', '/api/ai/generate').at(-1).body, { connectionId: 'env', prompt: 'daily order totals' });
  const text = await page.evaluate(() => window.__queltStore.tabs.active.sql);
  assert.match(text, /^select 1;\n\nselect date_trunc\('day', created\)/);

  await page.click('button:has-text("Ask AI")');
  await bar.locator('input').fill('please fail');
  await bar.locator('button:has-text("Generate")').click();
  await bar.locator('text=anthropic: overloaded').waitFor();
  await bar.locator('input').press('Escape');
  await until(async () => (await bar.count()) === 0, 'Escape closes the bar');
});

test('the MCP dialog shows sessions, switches HTTP and gives exact snippets', async () => {
  api.state.svc.history.push({ sql: 'select count(*) from customers', connectionId: 'env', at: new Date().toISOString(), durationMs: 4, source: 'mcp' });
  await page.click('.header button:has-text("MCP")');
  const d = dialog('MCP server');
  await d.locator('text=pid 31337').waitFor();
  assert.equal(await d.locator('header .pill').textContent(), '1 active agent session');
  assert.match(await d.textContent(), /pid 31337 read only/);
  assert.match(await d.textContent(), /claude mcp add quelt -- \/opt\/quelt\/quelt mcp/);
  assert.equal(
    await d.locator('.snippet.block pre').textContent(),
    '{\n  "mcpServers": {\n    "quelt": {\n      "command": "/opt/quelt/quelt",\n      "args": [\n        "mcp"\n      ]\n    }\n  }\n}',
  );
  assert.match(await d.textContent(), /select count\(\*\) from customers/);
  await d.locator('button:has-text("Start")').click();
  await d.locator(`text=running at ${api.url}/mcp`).waitFor();
  assert.deepEqual(reqs('POST', '/api/mcp/http').at(-1).body, { enabled: true });
  assert.match(await d.textContent(), new RegExp(`claude mcp add --transport http quelt ${api.url.replace(/[.]/g, '\\.')}/mcp`));
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await d.locator('.snippet.block button').click();
  await d.locator('.snippet.block button:has-text("Copied")').waitFor();
  await shot('mcp');
  await d.locator('footer button:has-text("Close")').click();
});

test('sign-in reports a failure, signs in, and keeps the password nowhere', async () => {
  await page.click('.header button:has-text("Sign in")');
  await page.locator('.account form').waitFor();
  await page.fill('.account input[type=email]', '  ada@example.com ');
  await page.fill('.account input[type=password]', 'wrong');
  await page.click('.account button:has-text("Sign in")');
  await until(() => page.evaluate(() => window.__queltStore.notify.log.entries.some((e) => e.action === 'Signing in' && e.source === 'account')), 'the logged failure');
  assert.equal(reqs('POST', '/api/cloud/login').at(-1).body.email, 'ada@example.com');
  await page.fill('.account input[type=password]', PASSWORD);
  await page.click('.account button:has-text("Sign in")');
  await page.locator('.account .badge').waitFor();
  assert.equal(await page.textContent('.account .badge'), 'A');
  assert.match(await page.textContent('.account'), /Acme Data/);
  assert.equal(await page.getAttribute('.header button:has-text("ada@example.com")', 'title'), 'Signed in as ada@example.com');
  await page.click('.account button:has-text("Team & shared connections")');
  await until(() => reqs('POST', '/api/cloud/open').some((r) => r.body.path === '/team'), 'the team page');
  await shot('account');
});

test('the share dialog asks for a new group name before sending', async () => {
  await page.evaluate(() => window.__queltStore.connections.openEditor('0123456789abcdef'));
  await page.click('form.editor button:has-text("Share with team…")');
  const d = dialog('Share with team');
  await d.locator('input[type=radio]').first().waitFor();
  assert.match(await d.textContent(), /"shop \(production\)" becomes visible to every member of Acme Data in Quelt, credentials included\./);
  assert.ok(await d.locator('input[type=radio]').first().isChecked(), 'the first group is chosen');
  await d.locator('label:has-text("New group…") input').check();
  await until(() => page.evaluate(() => document.activeElement?.placeholder === 'Group name (e.g. Production)'), 'the focused name field');
  await page.keyboard.press('Enter');
  await d.locator('text=Name the new group first.').waitFor();
  assert.equal(reqs('POST', '/api/cloud/share').length, 0);
  await page.keyboard.type('  Analytics ');
  await page.keyboard.press('Enter');
  await until(async () => (await d.count()) === 0, 'the dialog closes');
  assert.deepEqual(reqs('POST', '/api/cloud/share')[0].body, { connectionId: '0123456789abcdef', group: 'Analytics' });
  await page.locator('.toast:has-text("Shared \\"shop (production)\\" with your team")').waitFor();
});

test('the terminal attaches, echoes input, restarts after exit and survives a reload', async () => {
  await page.evaluate(() => window.__queltStore.layout.toggleTerminal());
  const rows = page.locator('.xterm-rows');
  await until(async () => (await rows.count()) > 0 && (await rows.textContent()).includes('dev@quelt:~/shop$'), 'the prompt');
  assert.equal(reqs('POST', '/api/term').length, 1);
  assert.match(await page.textContent('.bottom .bar'), /— \/bin\/bash/);
  await page.click('.xterm');
  await page.keyboard.type('echo hello from quelt');
  await page.keyboard.press('Enter');
  await until(async () => (await rows.textContent()).includes('hello from quelt$'.slice(0, -1) + '') && (await rows.textContent()).split('hello from quelt').length >= 3, 'the echo');
  const inputs = reqs('POST', '/api/term/t1/input').map((r) => Buffer.from(r.body.data, 'base64').toString('utf8')).join('');
  assert.equal(inputs, 'echo hello from quelt\r');
  assert.ok(reqs('POST', '/api/term/t1/input').length < inputs.length, 'keys typed during a request travel together');
  assert.ok(reqs('POST', '/api/term/t1/resize').length >= 1);
  await shot('terminal');

  // The workspace folder becomes the shell's directory; a name with control characters does not.
  await page.evaluate(() => window.__queltStore.layout.openInIntegratedTerminal("/home/dev/it's"));
  await until(() => api.state.svc.terms.get('t1').buffer.includes("cd '/home/dev/it'\\''s'"), 'the cd line');
  const before = reqs('POST', '/api/term/t1/input').length;
  await page.evaluate(() => window.__queltStore.layout.openInIntegratedTerminal('/tmp/x\u0003touch /tmp/pwned\r'));
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(reqs('POST', '/api/term/t1/input').length, before);
  await page.evaluate(() => (window.__queltStore.layout.panelTab = 'terminal'));

  // A reload attaches to the same shell and replays its screen.
  await page.reload();
  await page.waitForFunction(() => window.__queltStore?.sessionLoaded, null, { timeout: WAIT });
  await page.evaluate(() => {
    const s = window.__queltStore;
    if (!s.layout.panelOpen || s.layout.panelTab !== 'terminal') s.layout.toggleTerminal();
  });
  await until(async () => (await rows.count()) > 0 && (await rows.textContent()).includes('hello from quelt'), 'the replay');
  assert.equal(reqs('POST', '/api/term').length, 1, 'no second shell');

  await page.click('.xterm');
  await page.keyboard.type('exit 3');
  await page.keyboard.press('Enter');
  await page.locator('text=Shell exited (code 3).').waitFor();
  // Keys typed while the new shell is still starting reach it once it is there.
  api.state.svc.termCreateDelay = 1500;
  await page.click('.pane button:has-text("Restart")');
  await page.keyboard.type('echo typed at once');
  await page.keyboard.press('Enter');
  await until(() => reqs('POST', '/api/term').length === 2, 'a new shell');
  await until(() => reqs('DELETE', '/api/term/t1').length === 1, 'the old shell killed');
  await until(() => api.state.svc.terms.get('t2')?.buffer.includes('typed at once\r\n'), 'the early keys in the new shell');
  api.state.svc.termCreateDelay = 0;
});

test('a second page takes the terminal over without a tug of war', async () => {
  const id = [...api.state.svc.terms.keys()].at(-1);
  const streams = () => reqs('GET', `/api/term/${id}/stream`).length;
  // Headless pages all count as focused: make the first one a window in the background.
  await page.evaluate(() => (document.hasFocus = () => false));
  const page2 = await browser.context.newPage();
  try {
    await page2.goto(api.url);
    await page2.waitForFunction(() => window.__queltStore?.sessionLoaded, null, { timeout: WAIT });
    await page2.evaluate(() => {
      const s = window.__queltStore;
      if (!s.layout.panelOpen || s.layout.panelTab !== 'terminal') s.layout.toggleTerminal();
    });
    await page2.locator('.xterm-rows').waitFor();
    await page.locator('text=This terminal is open in another window.').waitFor({ timeout: WAIT });
    const n = streams();
    await new Promise((r) => setTimeout(r, 2000));
    assert.equal(streams(), n, 'neither page keeps taking the stream back');
    await page.evaluate(() => (document.hasFocus = () => true));
    await page.click('.pane button:has-text("Reattach")');
    await until(() => streams() === n + 1, 'the reattach');
    await page.locator('text=This terminal is open in another window.').waitFor({ state: 'detached' });
  } finally {
    await page2.close();
  }
});

test('no typed secret reached the session document or the log', async () => {
  await page.evaluate(() => window.__queltStore.notify.log.flush());
  await new Promise((r) => setTimeout(r, 1500));
  const stored = JSON.stringify(api.state.session) + JSON.stringify(api.state.log);
  for (const secret of [KEY, PASSWORD]) assert.ok(!stored.includes(secret), `${secret} was stored`);
  const own = api.state.requests.filter((r) => JSON.stringify(r.body ?? '').includes(KEY));
  assert.deepEqual(own.map((r) => r.path), ['/api/ai/settings'], 'the key went out exactly once');
  // The failures the tests asked for show as failed loads; nothing else may.
  assert.deepEqual(errors.filter((e) => !/Failed to load resource: the server responded with a status of (502|401)/.test(e)), []);
});
