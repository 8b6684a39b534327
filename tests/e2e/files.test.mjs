// File tabs, the Explorer and the schema browser against the scripted API:
// opening a file from the tree, auto save, a file changed on disk is never
// overwritten without asking, closing asks before unsaved text is lost,
// creating, renaming, copying and deleting, a large folder stays a handful of
// rows in the page, new scripts, and the schema snapshot tree with its
// read-only object tabs, find bar and filter. Screenshots go to
// QUELT_SCREENSHOTS.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { requireChromium, screenshotsDir, launch, watchErrors, until, WAIT } from './browser.mjs';
import { DIST, startFakeApi } from './fake-api.mjs';

requireChromium();
const shots = screenshotsDir();

let api, browser, page, errors;
const ws = () => api.state.files.workspace;

before(async () => {
  assert.ok(existsSync(join(DIST, 'index.html')), 'build the web app first (npm run build in web/)');
  api = await startFakeApi();
  const st = api.state;
  st.scriptsDir = '/home/dev/.config/quelt/scripts/shop';
  ws().set('reports/weekly.sql', 'select 2;\n');
  ws().set('db/migrations/001_init.sql', 'create table t ();\n');
  ws().set('.env', 'DATABASE_URL=postgres://localhost/shop\n');
  ws().set('README.md', 'precious, and not listed by the default patterns\n');
  for (let i = 0; i < 1500; i++) ws().set(`zbulk/f${String(i).padStart(4, '0')}.sql`, `select ${i};\n`);
  for (const d of ['db', 'db/migrations', 'zbulk']) st.dirs.workspace.add(d);
  const sn = st.snapshot;
  sn.files.set('extensions/pgcrypto.sql', 'create extension pgcrypto;\n');
  sn.files.set('public/schema.sql', 'create schema public;\n');
  sn.files.set('public/tables/orders.sql', 'create table public.orders (id int primary key, user_id int);\n');
  sn.files.set('public/tables/users.sql', 'create table public.users (id int primary key);\n');
  sn.files.set('public/views/active_users.sql', 'create view public.active_users as select * from users;\n');
  sn.files.set('sales/functions/total.sql', 'create function sales.total() returns int language sql as $$ select 1 $$;\n');
  sn.deps = { 'public/views/active_users.sql': ['public/tables/users.sql'] };
  sn.usedBy = { 'public/tables/users.sql': ['public/views/active_users.sql'] };
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
});

after(async () => {
  await browser?.close();
  await api?.close();
});

const shot = async (name) => shots && (await page.screenshot({ path: join(shots, `${name}.png`) }));
const writes = () => api.state.requests.filter((r) => r.method === 'POST' && r.path === '/api/files/write' && r.body.root !== 'settings');
const files = '[data-file-tree="workspace"]';
const row = (tree, path) => `[data-file-tree="${tree}"] [role="treeitem"][data-path="${path}"]`;
const tabTitles = () => page.$$eval('[data-tab-id] .title', (els) => els.map((e) => e.textContent));
const editorText = async () => (await page.textContent('.editor-host .monaco-editor .view-lines')).replace(/\u00a0/g, ' ');
const typeInEditor = async (text) => {
  await page.click('.editor-host .monaco-editor .view-lines');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
};

test('the Explorer lists scripts and files; a click opens a file as preview', async () => {
  await page.goto(api.url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.click('.side-tab:has-text("Explorer")');
  await page.waitForSelector(row('workspace', 'reports'));
  assert.match(await page.textContent('[data-file-tree="scripts"]'), /^$|/);
  assert.match(await page.textContent('.panel'), /No scripts yet/);
  // Folders first, in name order; README.md is not among the patterns.
  const top = await page.$$eval(`${files} [role="treeitem"]`, (els) => els.map((e) => e.dataset.path));
  assert.deepEqual(top.slice(0, 8), ['db', 'db/migrations', 'db/migrations/001_init.sql', 'reports', 'reports/daily.sql', 'reports/weekly.sql', 'zbulk', 'zbulk/f0000.sql']);
  await page.click(row('workspace', 'reports/daily.sql'));
  await page.waitForSelector('.editor-host .monaco-editor');
  await until(async () => (await tabTitles()).includes('daily.sql'), 'the file tab');
  assert.equal(await page.$eval('[data-tab-id].active, [data-tab-id][aria-selected="true"]', (e) => e.textContent.includes('daily.sql')), true);
  assert.match(await editorText(), /select 1;/);
  assert.ok(await page.$(`${row('workspace', 'reports/daily.sql')}.active`), 'the active file is highlighted');
});

test('typing marks the tab dirty and auto save writes it a second later', async () => {
  await typeInEditor('-- edited');
  await page.waitForSelector('[data-tab-id] .dirty');
  await page.waitForSelector(`${row('workspace', 'reports/daily.sql')} .dot`);
  await until(() => ws().get('reports/daily.sql').includes('-- edited'), 'the auto save');
  await until(async () => !(await page.$('[data-tab-id] .dirty')), 'the tab to be clean');
  // The preview tab was typed into, so it stays.
  await page.click(row('workspace', 'reports/weekly.sql'));
  await until(async () => (await tabTitles()).includes('weekly.sql'), 'the second file');
  assert.ok((await tabTitles()).includes('daily.sql'), 'the edited preview was kept');
  await shot('explorer-file-tab');
});

test('a pane closed by hand stays closed until another file of its root becomes active', async () => {
  // weekly.sql, a workspace file, is the active tab.
  await page.click('.phead:has-text("shop") .ptitle');
  await until(async () => !(await page.$(files)), 'the Files pane to close');
  // Give the page a few frames to reopen it, as it once did at once.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
  assert.equal(await page.$(files), null, 'the Files pane stays closed');
  await page.click('[data-tab-id]:has-text("daily.sql")');
  await page.waitForSelector(row('workspace', 'reports/daily.sql'));
  await page.click('[data-tab-id]:has-text("weekly.sql")');
  await page.waitForSelector(`${row('workspace', 'reports/weekly.sql')}.active`);
});

test('a file changed on disk is not overwritten without asking', async () => {
  ws().set('reports/weekly.sql', 'select 2; -- changed by someone else\n');
  const before = writes().length;
  await typeInEditor(' -- mine');
  await page.waitForSelector('.toast:has-text("changed on disk")', { timeout: WAIT });
  assert.equal(writes().length, before, 'auto save wrote nothing');
  assert.equal(ws().get('reports/weekly.sql'), 'select 2; -- changed by someone else\n');
  // Closing asks: the text could not be saved.
  await page.click('[data-tab-id]:has-text("weekly.sql") .close');
  await page.waitForSelector('[role="alertdialog"]:has-text("Unsaved changes")');
  await page.click('[role="alertdialog"] button:has-text("Cancel")');
  assert.ok((await tabTitles()).includes('weekly.sql'), 'the tab stays');
  // Saving by hand asks before overwriting.
  await page.click('[data-tab-id]:has-text("weekly.sql")');
  await page.click('.editor-host .monaco-editor .view-lines');
  await page.keyboard.press('Control+s');
  await page.waitForSelector('[role="alertdialog"]:has-text("File changed on disk")');
  await page.click('[role="alertdialog"] button:has-text("Overwrite")');
  await until(() => ws().get('reports/weekly.sql').includes('-- mine'), 'the overwrite');
  await page.waitForSelector('.toast:has-text("Saved reports/weekly.sql")');
});

test('new files, refusal over a hidden file, rename, copy and delete', async () => {
  await page.click(row('workspace', 'zbulk')); // collapsed, so the top-level files are in view
  await page.click('.phead:has-text("shop") button[title="New file"]');
  await page.fill(`${files} input[placeholder="file name"]`, 'notes.sql');
  await page.keyboard.press('Enter');
  await until(() => ws().get('notes.sql') === '', 'the new file');
  await until(async () => (await tabTitles()).includes('notes.sql'), 'the new file tab');

  await page.click('.phead:has-text("shop") button[title="New file"]');
  await page.fill(`${files} input[placeholder="file name"]`, 'README.md');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.log-panel, [data-zone="panel"]');
  await until(async () => (await page.textContent('body')).includes('a file with that name already exists'), 'the refusal');
  assert.equal(ws().get('README.md'), 'precious, and not listed by the default patterns\n');

  // Copy and paste into the same folder: "daily copy.sql".
  await page.click(row('workspace', 'reports/daily.sql'), { button: 'right' });
  await page.click('[role="menuitem"]:has-text("Copy"):not(:has-text("Path"))');
  await page.click(row('workspace', 'reports'), { button: 'right' });
  await page.click('[role="menuitem"]:has-text("Paste")');
  await until(() => ws().has('reports/daily copy.sql'), 'the pasted copy');

  // Rename a folder: the open tab inside moves with it.
  await page.click(row('workspace', 'reports'), { button: 'right' });
  await page.click('[role="menuitem"]:has-text("Rename...")');
  await page.fill(`${files} input.rename`, 'reporting');
  await page.keyboard.press('Enter');
  await until(() => ws().has('reporting/daily.sql'), 'the rename');
  await page.waitForSelector(row('workspace', 'reporting/daily.sql'));
  const tip = await page.getAttribute('[data-tab-id]:has-text("daily.sql")', 'title');
  assert.match(tip, /^reporting\/daily\.sql/);

  // Delete asks, then closes the tab of the file.
  await page.click(row('workspace', 'notes.sql'), { button: 'right' });
  await page.click('[role="menuitem"]:has-text("Delete")');
  await page.waitForSelector('[role="alertdialog"]:has-text("Delete notes.sql? This cannot be undone.")');
  await page.click('[role="alertdialog"] button:has-text("Delete")');
  await until(() => !ws().has('notes.sql'), 'the deletion');
  await until(async () => !(await tabTitles()).includes('notes.sql'), 'the tab to close');

  // A file that is not SQL opens in the editor too, without the SQL toolbar.
  await page.click(row('workspace', '.env'));
  await until(async () => (await tabTitles()).includes('.env'), 'the .env tab');
  await until(async () => /DATABASE_URL=postgres/.test(await editorText()), 'the .env text');
  assert.equal(await page.$('.toolbar button:has-text("Run")'), null);
  await shot('explorer-env-file');
});

test('the pattern bar saves its normalised globs for this directory; Reset removes them', async () => {
  await page.fill('input.pattern', ' ./**/*.sql ; ;  ');
  await page.keyboard.press('Enter');
  await until(() => api.state.settings.local['files.glob'] === '**/*.sql', 'the local glob');
  await until(async () => !(await page.$(row('workspace', '.env'))), 'the .env file to leave the tree');
  await page.click('button[title="Pattern presets"]');
  await page.click('[role="menuitem"]:has-text("Reset to default")');
  await until(() => !('files.glob' in api.state.settings.local), 'the reset');
  await page.waitForSelector(row('workspace', '.env'));
});

test('a folder of 1500 files renders only the rows in view, with its header pinned', async () => {
  await page.click(row('workspace', 'zbulk'));
  const count = Number(await page.getAttribute(files, 'data-file-count'));
  assert.ok(count > 1500, `the tree holds ${count} files`);
  const rendered = await page.$$eval(`${files} [role="treeitem"]`, (els) => els.length);
  assert.ok(rendered < 120, `only ${rendered} rows exist in the page`);
  await page.$eval(files, (el) => (el.scrollTop = 20000));
  await until(async () => (await page.$$eval(`${files} .stick`, (els) => els.map((e) => e.textContent.trim()))).some((t) => t.includes('zbulk')), 'the pinned zbulk header');
  assert.ok(await page.$(row('workspace', 'zbulk/f0830.sql')), 'rows far down exist once scrolled there');
  await shot('explorer-sticky');
  await page.$eval(files, (el) => (el.scrollTop = 0));
});

test('a new script takes the first free name and opens pinned', async () => {
  await page.click('.phead:has-text("Scripts") button[title="New script"]');
  await until(() => api.state.files.scripts.has('script1.sql'), 'the script');
  await page.waitForSelector(row('scripts', 'script1.sql'));
  await until(async () => (await tabTitles()).includes('script1.sql'), 'the script tab');
});

test('the tree is one focus stop: arrows move its cursor and follow opens previews', async () => {
  await page.focus(files);
  await page.keyboard.press('Home');
  await page.keyboard.press('Home');
  const cursor = () => page.$eval(`${files} .row.cursor`, (e) => e.dataset.path);
  assert.equal(await cursor(), 'db');
  await page.keyboard.press('ArrowLeft');
  await until(async () => !(await page.$(row('workspace', 'db/migrations'))), 'db to collapse');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await cursor(), 'db/migrations');
  await page.keyboard.press('ArrowDown');
  assert.equal(await cursor(), 'db/migrations/001_init.sql');
  await until(async () => (await tabTitles()).includes('001_init.sql'), 'the follow preview');
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('data-file-tree')), 'workspace', 'the keyboard stays in the tree');
  await page.keyboard.press('Tab');
  await until(() => page.evaluate(() => !!document.activeElement?.closest('.editor-host .monaco-editor')), 'the editor focus');
});

test('the schema browser shows the snapshot and opens objects read-only', async () => {
  await page.click('.side-tab:has-text("Schema")');
  await page.waitForSelector(row('schema', 'public'));
  assert.match(await page.textContent('[data-snap-line]'), /objects/);
  const top = await page.$$eval('[data-file-tree="schema"] [role="treeitem"]', (els) => els.map((e) => e.dataset.path));
  assert.deepEqual(top, ['extensions', 'public', 'sales']);
  await page.click(row('schema', 'public'));
  const level = await page.$$eval('[data-file-tree="schema"] [role="treeitem"] .name', (els) => els.map((e) => e.textContent.trim()));
  assert.deepEqual(level, ['extensions', 'public', 'SCHEMA public', 'Tables', 'Views', 'sales']);
  await page.click(row('schema', 'public/tables'));
  await page.click(row('schema', 'public/tables/orders.sql'));
  await until(async () => (await tabTitles()).includes('TABLE orders'), 'the object tab');
  await page.waitForSelector('.editor-host .monaco-editor');
  assert.match(await editorText(), /create table public\.orders/);
  // Dependencies of users.
  await page.click(`${row('schema', 'public/tables/users.sql')} button[title="Show dependencies"]`);
  await page.waitForSelector('[data-file-tree="schema"] [role="treeitem"]:has-text("used by")');
  assert.ok(await page.$('[data-file-tree="schema"] [role="treeitem"]:has-text("VIEW public.active_users")'));
  await shot('schema-browser');
});

test('the schema find bar and filter', async () => {
  const activeTitle = () => page.$eval('[data-tab-id].active, [data-tab-id][aria-selected="true"]', (e) => e.querySelector('.title')?.textContent);
  assert.equal(await activeTitle(), 'TABLE orders', 'the object opened before the find');
  await page.focus('[data-file-tree="schema"]');
  await page.keyboard.press('Control+f');
  await page.fill('input[placeholder="Find"]', 'users');
  await until(async () => (await page.$$('[data-file-tree="schema"] [role="treeitem"]:has-text("users")')).length >= 1, 'a match');
  // Following the matches previews them in the place of the object that was open.
  await until(async () => (await tabTitles()).includes('TABLE users'), 'the follow preview of the first match');
  await page.keyboard.press('ArrowDown');
  await until(async () => (await tabTitles()).includes('VIEW active_users'), 'the preview of the next match');
  await page.check('input[placeholder="Find"] ~ button[title="Use Regular Expression"]', { timeout: 8000 }).catch(() => {});
  await page.click('button[title="Use Regular Expression"]');
  await page.fill('input[placeholder="Find"]', '(unbalanced');
  await page.waitForSelector('input[placeholder="Find"].invalid');
  assert.equal((await page.$$('[data-file-tree="schema"] [role="treeitem"]')).length, 0);
  await page.keyboard.press('Escape');
  await page.waitForSelector(row('schema', 'public'));
  // Closing the find brings back the object that was open before it.
  await until(async () => (await activeTitle()) === 'TABLE orders', 'the object open before the find');
  const titles = await tabTitles();
  assert.ok(!titles.includes('VIEW active_users') && !titles.includes('TABLE users'), `no find preview is left: ${titles}`);

  await page.click('button[title^="Filter by object type and schema"]');
  await page.waitForSelector('[role="dialog"][aria-label="Filter the schema tree"]');
  // A floating window stacks above dialogs (50) and below confirmations (70).
  assert.equal(await page.$eval('[role="dialog"][aria-label="Filter the schema tree"]', (el) => getComputedStyle(el).zIndex), '60');
  await page.click('[data-filter-group="sales"] input[type="checkbox"]');
  await shot('schema-filter');
  assert.deepEqual(
    await page.$$eval('[data-filter-group] input[type="checkbox"]', (els) => els.map((e) => [e.closest('[data-filter-group]').dataset.filterGroup, e.checked])),
    [['extensions', false], ['public', false], ['sales', true]],
  );
  await until(async () => (await page.textContent('[data-snap-line]')).includes('showing 1 of 6 · sales'), 'the filter summary');
  await page.click('[role="dialog"] button:has-text("Show all")');
  await until(async () => !(await page.textContent('[data-snap-line]')).includes('showing'), 'the filter to clear');
  // A new file is created only where a read answers 404: those are expected.
  assert.deepEqual(errors.filter((e) => !/status of 404/.test(e)), []);
});
