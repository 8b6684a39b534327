// The core views against the scripted API: the Connections panel and the
// connection editor (a changed target asks for the password before a test,
// a stored password can be cleared), the Settings page in both scopes with
// its refusals, the global settings template (and that a broken file is
// never rewritten), the Log panel with its persistence, the key bindings, and
// the tabs coming back after a reload. Screenshots go to QUELT_SCREENSHOTS.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { requireChromium, screenshotsDir, launch, watchErrors, until, WAIT } from './browser.mjs';
import { DIST, startFakeApi } from './fake-api.mjs';

requireChromium();
const shots = screenshotsDir();

let api, browser, page, errors;

before(async () => {
  assert.ok(existsSync(join(DIST, 'index.html')), 'build the web app first (npm run build in web/)');
  api = await startFakeApi();
  browser = await launch();
  page = await browser.context.newPage();
  errors = watchErrors(page);
});

after(async () => {
  await browser?.close();
  await api?.close();
});

const shot = async (name) => shots && (await page.screenshot({ path: join(shots, `${name}.png`) }));
const posts = (path) => api.state.requests.filter((r) => r.method === 'POST' && r.path === path);

test('the page documents the global settings file once', async () => {
  await page.goto(api.url);
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await until(() => api.state.globalFile.includes('Quelt global settings (JSONC)'), 'the template');
  assert.match(api.state.globalFile, /\n  "run\.wholeScript": "on",\n/);
  assert.match(api.state.globalFile, /\n  \/\/ "editor\.fontSize": 13,\n/);
});

test('the Connections panel groups, searches and badges', async () => {
  await page.keyboard.press('F2');
  await page.waitForSelector('[data-conn-row]');
  const groups = await page.$$eval('[data-group-row]', (els) => els.map((e) => e.textContent.replace(/\d+$/, '').replace(/[▾▸]/g, '').trim()));
  assert.deepEqual(groups, ['Saved', 'This session', 'Discovered']);
  const found = await page.textContent('[data-conn-row="disc:.env#DATABASE_URL"]');
  assert.match(found, /shop/);
  assert.match(found, /app@localhost:5433\/shop/);
  assert.match(found, /dotenv/);
  await page.fill('input[placeholder="Search connections"]', 'DOTENV');
  assert.equal(await page.locator('[data-conn-row]').count(), 1);
  await page.fill('input[placeholder="Search connections"]', '');
  await shot('connections-panel');
});

test('a locked keyring lists the connections the page has without it and asks again on request', async () => {
  api.state.keyringLocked = true;
  await page.reload();
  await page.waitForSelector('.editor-host .monaco-editor', { timeout: WAIT });
  await page.keyboard.press('F2');
  await page.waitForSelector('[data-saved-unavailable]');
  assert.match(await page.textContent('[data-saved-unavailable]'), /Saved connections wait for the keyring.*not unlocked/s);
  const rows = await page.$$eval('[data-conn-row]', (els) => els.map((e) => e.getAttribute('data-conn-row')));
  assert.deepEqual(rows.sort(), ['disc:.env#DATABASE_URL', 'env']);
  await shot('connections-keyring-locked');
  // Unlocked now: asked again, the saved ones are back and the notice goes.
  api.state.keyringLocked = false;
  await page.click('[data-saved-unavailable] button:has-text("Ask the keyring again")');
  await page.waitForSelector('[data-conn-row="0123456789abcdef"]');
  assert.equal(await page.locator('[data-saved-unavailable]').count(), 0);
  // The browser's own line for the locked listing's answer is the one error.
  const unexpected = errors.filter((e) => !/status of 500 .*\/api\/connections$/.test(e));
  errors.length = 0;
  assert.deepEqual(unexpected, []);
});

test('the side bar labels run whole and the row badges keep to one line, also in a narrow side bar', async () => {
  // The same checks the desktop smoke test runs in WebKitGTK.
  await page.addScriptTag({ path: fileURLToPath(new URL('./layout-probe.js', import.meta.url)) });
  const before = await page.evaluate(() => document.querySelector('.sidebar').style.width);
  for (const width of [null, 200]) {
    if (width) await page.evaluate((w) => (document.querySelector('.sidebar').style.width = `${w}px`), width);
    const r = await page.waitForFunction(() => window.queltLayoutCheck(), null, { timeout: WAIT }).then((h) => h.jsonValue());
    assert.deepEqual(r.problems, [], JSON.stringify(r));
    assert.deepEqual(r.tabs.map((t) => t.text), ['Connections', 'Schema', 'Explorer', 'Snippets']);
    assert.ok(r.feet.some((f) => f.kind === 'badge' && f.text === 'dotenv'), JSON.stringify(r.feet));
  }
  await shot('side-bar-narrow');
  await page.evaluate((w) => (document.querySelector('.sidebar').style.width = w), before);
});

test('a test after the host changed asks for the password and lends nothing', async () => {
  await page.click('[data-conn-row="0123456789abcdef"]');
  await page.waitForSelector('form.editor');
  assert.equal(await page.getAttribute('form.editor button.primary', 'title'), 'No changes to save');
  await page.fill('form.editor input[placeholder="localhost"]', 'evil.example.com');
  const before = posts('/api/connections/test').length;
  await page.click('form.editor .foot button:has-text("Test")');
  await page.waitForSelector('form.editor .ask');
  assert.equal(posts('/api/connections/test').length, before, 'nothing is sent before the password is typed');
  await page.fill('form.editor .ask input[type=password]', 'typed-secret');
  await shot('connection-editor-ask');
  await page.click('form.editor .ask button:has-text("Test")');
  await until(() => posts('/api/connections/test').length > before, 'the test request');
  const body = posts('/api/connections/test').at(-1).body;
  assert.equal(body.id, '');
  assert.equal(body.host, 'evil.example.com');
  assert.equal(body.password, 'typed-secret');
  // The refused test lands in the Log panel with its action.
  await page.waitForSelector('.bottom .entry.error');
  assert.match(await page.textContent('.bottom .log'), /Testing shop \(production\)/);
});

test('the unchanged target is tested by id, and a stored password can be cleared', async () => {
  await page.fill('form.editor input[placeholder="localhost"]', '127.0.0.1');
  const before = posts('/api/connections/test').length;
  await page.click('form.editor .foot button:has-text("Test")');
  await until(() => posts('/api/connections/test').length > before, 'the test request');
  const body = posts('/api/connections/test').at(-1).body;
  assert.equal(body.id, '0123456789abcdef');
  assert.ok(!('password' in body));
  await page.waitForSelector('form.editor .result.ok');
  assert.match(await page.textContent('form.editor .result'), /^Connected: PostgreSQL 16\.2$/);

  await page.click('form.editor button:has-text("Clear stored")');
  assert.equal(await page.getAttribute('form.editor button.primary', 'title'), 'Save the connection');
  await shot('connection-editor');
  await page.click('form.editor button.primary');
  await until(() => posts('/api/connections').length > 0, 'the save');
  const saved = posts('/api/connections').at(-1).body;
  assert.equal(saved.clearPassword, true);
  assert.ok(!('password' in saved));
});

test('a new connection is saved and listed', async () => {
  await page.click('button[title="New connection"]');
  await page.waitForSelector('form.editor input[placeholder="Local dev"]');
  await page.fill('form.editor input[placeholder="Local dev"]', 'reports');
  await page.fill('form.editor input[placeholder="postgres"]', 'reports');
  await page.keyboard.press('Enter');
  await page.waitForSelector('[data-conn-row]:has-text("reports")');
  assert.equal(await page.textContent('.tab-strip .tab.active .title'), 'reports');
});

test('the Settings page changes a value in each scope and refuses bad ones', async () => {
  await page.evaluate(() => window.__queltOpenSettings());
  await page.waitForSelector('.settings-page');
  await page.fill('.settings-page input[type=search]', 'font size');
  await page.fill('.entry[data-key="editor.fontSize"] input', '15');
  await page.press('.entry[data-key="editor.fontSize"] input', 'Tab');
  await until(() => api.state.settings.global['editor.fontSize'] === 15, 'the global font size');
  // The page re-renders after the server's answer, a moment after it stored the value.
  await until(async () => /modified/.test(await page.textContent('.entry[data-key="editor.fontSize"]')), 'the modified mark');

  await page.click('.settings-page .scope:has-text("Local")');
  await page.fill('.settings-page input[type=search]', 'columns');
  await page.fill('.entry[data-key="messages.columns"] input', 'time,severity');
  await page.press('.entry[data-key="messages.columns"] input', 'Tab');
  await page.waitForSelector('.entry[data-key="messages.columns"] .err');
  assert.match(await page.textContent('.entry[data-key="messages.columns"] .err'), /^must match /);
  assert.ok(!('messages.columns' in api.state.settings.local));
  await page.fill('.entry[data-key="messages.columns"] input', 'time,message');
  await page.press('.entry[data-key="messages.columns"] input', 'Tab');
  await until(() => api.state.settings.local['messages.columns'] === 'time,message', 'the local columns');

  // The terminal shell is global only: the local scope does not offer it.
  await page.fill('.settings-page input[type=search]', 'shell');
  assert.equal(await page.locator('.entry[data-key="terminal.shell"]').count(), 0);

  await page.click('.settings-page .scope:has-text("Global")');
  await page.fill('.settings-page input[type=search]', 'run keybinding');
  await page.click('.entry[data-key="run.keybinding"] button.binding');
  await page.keyboard.press('Control+K');
  assert.match(await page.textContent('.entry[data-key="run.keybinding"]'), /Ctrl\+K is reserved by Quelt/);
  await page.keyboard.press('Control+Shift+R');
  await until(() => api.state.settings.global['run.keybinding'] === 'Ctrl+Shift+R', 'the new run binding');
  await page.fill('.settings-page input[type=search]', '');
  await shot('settings');
});

test('the Log panel keeps its entries through a reload, and the tabs come back', async () => {
  await page.evaluate(() => window.__queltStore.notify.log.error('a failure for the log', { source: 'quelt', action: 'Checking the log' }));
  await until(() => api.state.log.some((r) => r.message === 'a failure for the log'), 'the stored log line');
  await page.evaluate(() => window.__queltStore.notify.log.error('a failure for the log', { source: 'quelt', action: 'Checking the log' }));
  await until(() => api.state.log.some((r) => r.r === 1), 'the repeat marker');
  await shot('log-panel');
  const tabs = await page.$$eval('.tab-strip .tab .title', (els) => els.map((e) => e.textContent));
  await page.reload();
  await page.waitForSelector('.tab-strip .tab');
  await until(async () => (await page.$$eval('.tab-strip .tab .title', (els) => els.map((e) => e.textContent))).join() === tabs.join(), 'the restored tabs');
  await page.evaluate(() => {
    const s = window.__queltStore;
    s.layout.panelTab = 'log';
    s.layout.panelOpen = true;
  });
  await page.waitForSelector('.bottom .entry');
  const text = await page.textContent('.bottom .log');
  assert.match(text, /a failure for the log/);
  assert.match(text, /×2/);
});

test('F6 cycles the focus through the zones and Ctrl+B toggles the sidebar', async () => {
  await page.click('.tab-strip .tab:has-text("query")');
  await page.click('.editor-host .monaco-editor .view-lines');
  const zone = () => page.evaluate(() => document.activeElement?.closest('[data-zone]')?.getAttribute('data-zone'));
  assert.equal(await zone(), 'editor');
  await page.keyboard.press('F6');
  await until(async () => (await zone()) === 'panel', 'the panel zone');
  await page.keyboard.press('F6');
  await until(async () => (await zone()) === 'sidebar', 'the sidebar zone');
  await page.keyboard.press('Shift+F6');
  await until(async () => (await zone()) === 'panel', 'back to the panel');
  await page.keyboard.press('Control+B');
  await until(() => page.evaluate(() => window.__queltStore.layout.sidebarCollapsed), 'the collapsed sidebar');
  await page.keyboard.press('F2');
  await until(() => page.evaluate(() => !window.__queltStore.layout.sidebarCollapsed && window.__queltStore.layout.sideTab === 'connections'), 'the Connections panel');
});

test('the shortcuts dialog tells the tree keys as the trees take them', async () => {
  await page.evaluate(() => window.dispatchEvent(new Event('quelt-open-shortcuts')));
  const dialog = page.locator('[role="dialog"][aria-label="Keyboard shortcuts"]');
  await dialog.waitFor();
  const row = async (keys) => (await dialog.locator('tr', { has: page.locator(`td.keys:text-is("${keys}")`) }).first().textContent()) ?? '';
  assert.match(await row('Tab'), /editor/);
  assert.match(await row('Space'), /pinned/);
  assert.match(await row('Ctrl+Shift+F'), /Filter the schema tree/);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
});

test('the run key on a file tab is taken by the page, not the browser', async () => {
  // The Settings test above bound the run key to Ctrl+Shift+R, the browser's hard reload.
  assert.equal(await page.evaluate(() => window.__queltStore.settings.runKeybinding), 'Ctrl+Shift+R');
  await page.evaluate(() => window.__queltStore.settings.openFile('global'));
  await page.waitForSelector('.tab-strip .tab.active:has-text("settings.json")');
  await page.click('.editor-host .monaco-editor .view-lines');
  // Registered after the page's own capture handler, so it sees what that did.
  await page.evaluate(() =>
    window.addEventListener('keydown', (e) => e.code === 'KeyR' && e.ctrlKey && (window.__runKeyPrevented = e.defaultPrevented), true),
  );
  await page.keyboard.press('Control+Shift+KeyR');
  assert.equal(await page.evaluate(() => window.__runKeyPrevented), true, 'the run key was consumed');
});

const quickRows = () =>
  page.evaluate(() => {
    const w = [...document.querySelectorAll('.quick-input-widget')].find((x) => x.style.display !== 'none' && x.offsetHeight > 0);
    return w ? [...w.querySelectorAll('.monaco-list-row')].map((r) => r.querySelector('.label-name')?.textContent ?? r.textContent) : null;
  });

test('the page menu opens the palette, which carries the shell commands', async () => {
  await page.click('.header', { button: 'right', position: { x: 300, y: 10 } });
  const items = await page.$$eval('.menu [role="menuitem"]', (els) => els.map((e) => e.textContent.trim()));
  assert.equal(items[0], 'Command Palette…');
  await page.click('.menu [role="menuitem"]:has-text("Command Palette…")');
  await until(async () => (await quickRows())?.includes('Quelt: Open Recent'), 'the palette with the shell entries');
  const rows = await quickRows();
  for (const label of ['Quelt: Go to File', 'Quelt: Editor settings (for this dir)', 'Quelt: Color theme: Light', 'Quelt: Focus Results', 'Quelt: Keyboard Shortcuts'])
    assert.ok(rows.includes(label), label);
  assert.ok(rows.some((r) => /^Quelt: Toggle Bottom Panel \(.+\)$/.test(r)), rows.join());
  await page.keyboard.press('Escape');
});

test('Open Recent saves the session before switching and keeps saving after a failed switch', async () => {
  api.state.recentDirs = [{ path: '/home/dev/other', name: 'other', lastOpenedAt: Date.now() - 7200_000 }];
  api.state.switchError = 'stat /home/dev/other: no such file or directory';
  const from = api.state.requests.length;
  await page.click('.status .path');
  await until(async () => (await quickRows())?.includes('other'), 'the recent directories');
  await page.keyboard.press('Enter');
  // Earlier tests left error entries in the Log: wait for this one's text.
  await until(async () => /no such file or directory/.test(await page.textContent('.bottom .log')), 'the failed switch in the Log');
  const seen = api.state.requests.slice(from).filter((r) => r.method === 'POST').map((r) => r.path);
  const save = seen.indexOf('/api/session');
  assert.ok(save >= 0 && save < seen.indexOf('/api/workspace'), seen.join());
  assert.equal(await page.evaluate(() => window.__queltStore.sessionLoaded), true);
  api.state.switchError = '';
  // The refused switch answered 400 on purpose.
  await until(() => errors.some((e) => /status of 400/.test(e)), 'the 400 of the refused switch');
  for (let i = errors.length - 1; i >= 0; i--) if (/status of 400/.test(errors[i])) errors.splice(i, 1);
});

test('the side tab menu turns a side panel off and on in the local scope', async () => {
  await page.click('.sidebar .strip', { button: 'right', position: { x: 10, y: 200 } });
  // A checked item shows the check icon.
  const items = await page.$$eval('.menu [role="menuitem"]', (els) =>
    els.map((e) => (e.querySelector('.check [data-icon="check"]') ? '✓' : '') + e.textContent.trim()),
  );
  assert.deepEqual(items, ['✓Connections', '✓Explorer', '✓Snippets']);
  await page.click('.menu [role="menuitem"]:has-text("Explorer")');
  await until(() => api.state.settings.local['sidebar.files'] === 'off', 'sidebar.files off');
  await until(async () => (await page.locator('.side-tab[data-tab="files"]').count()) === 0, 'the Explorer tab gone');
  await page.click('.sidebar .strip', { button: 'right', position: { x: 10, y: 200 } });
  await page.click('.menu [role="menuitem"]:has-text("Explorer")');
  await until(() => api.state.settings.local['sidebar.files'] === 'on', 'sidebar.files on');
  await page.waitForSelector('.side-tab[data-tab="files"]');
});

test('About lists the directories with their buttons and closes on Escape', async () => {
  await page.click('.sidebar button[title="Account, settings and theme"]');
  await page.click('.menu [role="menuitem"]:has-text("About Quelt")');
  const d = page.locator('[role="dialog"][aria-label="About Quelt"]');
  await d.waitFor();
  const rows = await d.locator('.row').evaluateAll((els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
  assert.deepEqual(rows, [
    'Version v0.1.0',
    'Runtime Browser',
    'Program /opt/quelt Show in file browser Open in terminal',
    'Config /home/dev/.config/quelt Show in file browser Open in terminal',
    'Workspace /home/dev/shop Show in file browser Open in terminal',
    'Website Open',
  ]);
  const from = api.state.requests.length;
  await d.locator('.row:has-text("Config") button:has-text("Show in file browser")').click();
  await until(() => api.state.requests.slice(from).some((r) => r.path === '/api/reveal' && r.body.path === '/home/dev/.config/quelt'), 'the reveal');
  await page.keyboard.press('Escape');
  await until(async () => (await d.count()) === 0, 'the closed dialog');
});

test('unhandled failures reach the Log, the editor\'s cancellations and the resize observer notice do not', async () => {
  await page.evaluate(() => {
    const canceled = new Error('Canceled');
    canceled.name = 'Canceled';
    void Promise.reject(canceled);
    // As the engines raise it: an error event without an error object.
    window.dispatchEvent(new ErrorEvent('error', { message: 'ResizeObserver loop completed with undelivered notifications.' }));
    void Promise.reject(new Error(''));
  });
  await until(async () => /Uncaught error/.test(await page.textContent('.bottom .log')), 'the uncaught entry');
  assert.doesNotMatch(await page.textContent('.bottom .log'), /Canceled|ResizeObserver/);
  for (let i = errors.length - 1; i >= 0; i--) if (/pageerror/.test(errors[i])) errors.splice(i, 1);
});

test('a settings file that does not parse is reported and never rewritten', async () => {
  api.state.settingsError = 'settings.json: syntax error at line 3';
  api.state.globalFile = '{\n  "theme": "light",,\n  "aiModel": "m"\n}\n';
  const broken = api.state.globalFile;
  await page.reload();
  await page.waitForSelector('.bottom .entry.error');
  assert.match(await page.textContent('.bottom .log'), /settings\.json could not be parsed; the last good settings stay in effect/);
  await new Promise((r) => setTimeout(r, 800));
  assert.equal(api.state.globalFile, broken);
  api.state.settingsError = '';
  // The refused connection test above answered 502 on purpose.
  assert.deepEqual(errors.filter((e) => !/status of 502/.test(e)), []);
});
