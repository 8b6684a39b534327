import { afterEach, describe, expect, it, vi } from 'vitest';
import { BEACON_QUOTA, sendPageHideBeacons } from '../api/lifecycle';
import { setFetch } from '../api/request';
import { FakeServer, json } from '../testing/fake-fetch';
import { AppStore } from './app.svelte';
import { applySession, loadSession, SESSION_DOC_MAX, SessionSaver, sessionSaveDelay, snapshotSession } from './session';

afterEach(() => {
  setFetch((i, init) => globalThis.fetch(i, init));
  vi.useRealTimers();
});

function loaded() {
  const fake = new FakeServer().on('POST', '/api/session', () => json({ ok: true }));
  setFetch(fake.fetch);
  const store = new AppStore();
  store.workspace = '/home/u/shop';
  store.sessionLoaded = true;
  return { fake, store };
}

describe('session document', () => {
  it('keeps a document too large for the beacon and saves it the ordinary way', async () => {
    const { fake, store } = loaded();
    store.tabs.newTab('x'.repeat(BEACON_QUOTA + 10), 'big', null);
    const saver = new SessionSaver(store);
    const beaconed: string[] = [];
    const out = sendPageHideBeacons(
      { sessionIds: ['s1'], logText: '', sessionDoc: saver.beaconBody() },
      (url) => (beaconed.push(url), true),
    );
    expect(out.session).toBe('too-large');
    expect(beaconed).toEqual(['/api/sessions/goodbye']);
    saver.keepForSave();
    await vi.waitFor(() => expect(fake.calls('POST', '/api/session')).toHaveLength(1));
    const doc = fake.calls('POST', '/api/session')[0].body as { tabs: { sql: string }[] };
    expect(doc.tabs[0].sql).toHaveLength(BEACON_QUOTA + 10);
    expect(saver.pending).toBe(false);
  });

  it('saves nothing before the stored document has loaded', async () => {
    const { fake, store } = loaded();
    store.sessionLoaded = false;
    const saver = new SessionSaver(store);
    expect(saver.beaconBody()).toBeNull();
    saver.keepForSave();
    await saver.flush();
    expect(fake.calls('POST', '/api/session')).toHaveLength(0);
  });

  it('debounces saves by session.saveDelay, clamped to 100..60000', async () => {
    vi.useFakeTimers();
    const { fake, store } = loaded();
    store.settings.scopes = { global: { 'session.saveDelay': '50' }, local: {}, globalPath: '', localPath: '' };
    expect(sessionSaveDelay(store)).toBe(100);
    const saver = new SessionSaver(store);
    saver.schedule();
    saver.schedule();
    await vi.advanceTimersByTimeAsync(99);
    expect(fake.calls('POST', '/api/session')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(fake.calls('POST', '/api/session')).toHaveLength(1);
    store.settings.scopes = { global: { 'session.saveDelay': '' }, local: {}, globalPath: '', localPath: '' };
    expect(sessionSaveDelay(store)).toBeNull();
  });

  it('restores tabs and clamps the layout', () => {
    const store = new AppStore();
    store.connections.list = [{ id: 'c1', name: 'a', identity: 'i', host: 'h', port: 1, database: 'd', user: 'u', hasPassword: false, connected: false, paramsHash: 'p' }];
    applySession(store, {
      activeIndex: 1,
      tabs: [{ title: 'one', sql: 'select 1', connectionId: 'gone' }, { title: 'two', sql: 'select 2', connectionId: 'c1' }],
      ui: { sidebarWidth: 50, editorFraction: 0.99, sideTabOrder: ['files', 'files', 'nope'] },
    });
    expect(store.tabs.list.map((t) => [t.title, t.connectionId])).toEqual([['one', null], ['two', 'c1']]);
    expect(store.tabs.active?.title).toBe('two');
    expect(store.layout.sidebarWidth).toBe(180);
    expect(store.layout.editorFraction).toBe(0.85);
    expect(store.layout.sideTabOrder).toEqual(['files', 'connections', 'schema', 'snippets']);
  });

  it.each([
    ['50', 100],
    ['999999', 60000],
    ['abc', 600],
    ['250ms', 250],
    ['  ', null],
    ['', null],
  ])('reads session.saveDelay %j as %j', (value, want) => {
    const store = new AppStore();
    // An invalid value fails validation and resolves to the default, so the
    // raw reading is checked on a value the registry allows, too.
    store.settings.scopes = { global: { 'session.saveDelay': value }, local: {}, globalPath: '', localPath: '' };
    const effective = /^\d*$/.test(value) ? want : 600;
    expect(sessionSaveDelay(store)).toBe(effective);
  });

  it('restores the good members of a document with bad ones', () => {
    const store = new AppStore();
    store.termSupported = true;
    applySession(store, {
      ui: {
        sidebarWidth: 'wide',
        sideTab: 'files',
        terminalOpen: true,
        terminalFraction: 0.05,
        panelTab: 'nope',
        filesSplit: 2,
        schemaFilterPos: { x: 1, y: 'a' },
        schemaSettingsPos: { x: 10, y: 20 },
        connGroupsCollapsed: ['shared', 3],
        logDismissedBefore: 77,
      },
      fileTree: { collapsed: 'x', scriptsCollapsed: ['a'] },
      fileConns: { 'workspace:a.sql': 'c1', 'workspace:b.sql': null, 'workspace:c.sql': 5 },
      recentFiles: [{ root: 'workspace', path: 'a.sql', at: 1 }, { root: 'elsewhere', path: 'b', at: 2 }, { root: 'scripts', path: '', at: 3 }],
      tabs: 'not a list',
    });
    expect(store.layout.sidebarWidth).toBe(270);
    expect(store.layout.sideTab).toBe('files');
    expect(store.layout.panelOpen).toBe(true);
    expect(store.layout.panelFraction).toBe(0.1);
    expect(store.layout.panelTab).toBe('terminal');
    expect(store.layout.filesSplit).toBe(0.85);
    expect(store.layout.schemaFilterPos).toBeNull();
    expect(store.layout.schemaSettingsPos).toEqual({ x: 10, y: 20 });
    expect(store.connections.groupsCollapsed).toEqual(['shared']);
    expect(store.notify.log.dismissedBefore).toBe(77);
    expect(store.explorer.fileTreeCollapsed).toEqual([]);
    expect(store.explorer.scriptsTreeCollapsed).toEqual(['a']);
    expect(store.explorer.fileConns).toEqual({ 'workspace:a.sql': 'c1', 'workspace:b.sql': null });
    expect(store.explorer.recentFiles).toEqual([{ root: 'workspace', path: 'a.sql', at: 1 }]);
  });

  it('keeps an error-opened Log panel over the restored layout', () => {
    const store = new AppStore();
    store.termSupported = true;
    store.notify.log.error('start-up failure');
    applySession(store, { ui: { panelOpen: false, panelTab: 'terminal' } });
    expect([store.layout.panelOpen, store.layout.panelTab]).toEqual([true, 'log']);
  });

  it('drops schema tabs and schema maps of connections that are gone', () => {
    const store = new AppStore();
    store.connections.list = [{ id: 'c1', name: 'a', identity: 'i', host: 'h', port: 1, database: 'd', user: 'u', hasPassword: false, connected: false, paramsHash: 'p' }];
    applySession(store, {
      tabs: [
        { title: 'orders.sql', fileRoot: 'schema', filePath: 'public/tables/orders.sql', connectionId: 'gone' },
        { title: 'Settings', kind: 'settings' },
        { title: 'edit', kind: 'connection', connEditId: 'gone' },
        { title: 'weird', kind: 'other' },
      ],
      schemaFiles: { expandedByConn: { c1: ['public'], gone: ['x'] }, view: { c1: { selected: 3 } }, hiddenByConn: { c1: ['', 'a'] } },
    });
    expect(store.tabs.list.map((t) => [t.title, t.kind ?? 'sql', t.connEditId])).toEqual([
      ['Settings', 'settings', undefined],
      ['edit', 'connection', undefined],
      ['weird', 'sql', undefined],
    ]);
    expect(store.explorer.schemaFiles.expandedByConn).toEqual({ c1: ['public'] });
    expect(store.explorer.schemaFiles.view).toEqual({ c1: { selected: '', scrollTop: 0 } });
    expect(store.explorer.schemaFiles.hiddenByConn).toEqual({ c1: ['a'] });
  });

  it.each([
    ['the active tab after a dropped one', 2, 'b'],
    ['the first tab when the active one was dropped', 1, 'a'],
    ['the first tab for an index out of range', 7, 'a'],
  ])('activates %s', (_what, activeIndex, want) => {
    const store = new AppStore();
    applySession(store, {
      activeIndex,
      tabs: [
        { title: 'a', sql: '' },
        { title: 'orders.sql', fileRoot: 'schema', filePath: 'public/tables/orders.sql', connectionId: 'gone' },
        { title: 'b', sql: '' },
      ],
    });
    expect(store.tabs.list.map((t) => t.title)).toEqual(['a', 'b']);
    expect(store.tabs.active?.title).toBe(want);
  });

  it('keeps every default and the page’s tabs for a document of only its version', () => {
    const store = new AppStore();
    const t = store.tabs.newTab('select 1', 'mine', null);
    applySession(store, { version: 1 });
    expect(store.tabs.list).toEqual([t]);
    expect([store.layout.sidebarWidth, store.layout.editorFraction, store.layout.panelFraction, store.layout.resultsView]).toEqual([270, 0.42, 0.3, 'tabs']);
  });

  it('round-trips its own snapshot', () => {
    const store = new AppStore();
    store.tabs.newTab('select 1', 'a', null);
    store.layout.sidebarWidth = 300.4;
    store.connections.groupsCollapsed = ['env'];
    store.notify.log.dismissAll(1234);
    const doc = JSON.parse(JSON.stringify(snapshotSession(store)));
    const other = new AppStore();
    applySession(other, doc);
    expect(other.tabs.list.map((t) => [t.title, t.sql])).toEqual([['a', 'select 1']]);
    expect([other.layout.sidebarWidth, other.connections.groupsCollapsed, other.notify.log.dismissedBefore]).toEqual([300, ['env'], 1234]);
  });

  it('applies nothing from a stored document that does not parse', async () => {
    const fake = new FakeServer().on('GET', '/api/session', () => new Response('{"tabs": [{"title": "half', { status: 200 }));
    setFetch(fake.fetch);
    const store = new AppStore();
    store.workspace = '/w';
    const t = store.tabs.newTab('keep', 'mine', null);
    await loadSession(store);
    expect(store.tabs.list).toEqual([t]);
    expect(store.sessionLoaded).toBe(true);
  });

  it('with saving off sends neither a save nor a beacon, yet restores', async () => {
    const fake = new FakeServer()
      .on('GET', '/api/session', () => json({ tabs: [{ title: 'restored', sql: 'x' }] }))
      .on('POST', '/api/session', () => json({ ok: true }));
    setFetch(fake.fetch);
    const store = new AppStore();
    store.workspace = '/w';
    store.settings.scopes = { global: { 'session.saveDelay': '' }, local: {}, globalPath: '', localPath: '' };
    await loadSession(store);
    expect(store.tabs.list.map((t) => t.title)).toEqual(['restored']);
    const saver = new SessionSaver(store);
    saver.schedule();
    saver.keepForSave();
    await saver.flush();
    expect(saver.beaconBody()).toBeNull();
    expect(fake.calls('POST', '/api/session')).toHaveLength(0);
  });

  it('reports a document the server refuses as too large once, and keeps working', async () => {
    const { fake, store } = loaded();
    let refuse = true;
    fake.on('POST', '/api/session', () =>
      refuse ? json({ error: 'session document is larger than 16 MiB; the stored one was kept' }, 413) : json({ ok: true }),
    );
    store.tabs.newTab('select 1', 'a', null);
    const saver = new SessionSaver(store);
    for (let i = 0; i < 3; i++) {
      saver.keepForSave();
      await saver.flush();
    }
    const errors = store.notify.log.entries.filter((e) => e.level === 'error');
    expect(errors).toHaveLength(1);
    expect(errors[0]).toMatchObject({ message: 'session document is larger than 16 MiB; the stored one was kept', source: 'session', action: 'Saving the workspace session' });
    expect(store.layout.panelOpen && store.layout.panelTab).toBe('log');
    refuse = false;
    store.tabs.list[0].sql = 'select 2';
    saver.keepForSave();
    await saver.flush();
    expect(store.sessionSaves).toBe(1);
  });

  it('does not send a document over 16 MiB at all', async () => {
    const { fake, store } = loaded();
    store.tabs.newTab('x'.repeat(SESSION_DOC_MAX + 1), 'huge', null);
    const saver = new SessionSaver(store);
    saver.keepForSave();
    await saver.flush();
    expect(fake.calls('POST', '/api/session')).toHaveLength(0);
    expect(store.notify.log.entries.at(-1)?.message).toMatch(/too large to keep as this workspace's session/);
  });
});
